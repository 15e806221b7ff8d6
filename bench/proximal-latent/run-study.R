# The study of the latent-factor treatment at two sizes, both growing
# together: per round, one registry of each design at n = 10,000 and two or
# three at n = 2000 (so 40 and 100 come together). Resumable: run the same
# command again and it continues where the files end.
#   nice -n 19 Rscript bench/proximal-latent/run-study.R [rounds] [designs]
source("bench/proximal-censoring.R")
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 40L
designs <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("C", "D")
methods <- c("de_km", "km", "outcome", "latent_free", "oracle")
large <- "bench/proximal-censoring-latent-10000.rds"
small <- "bench/proximal-censoring-latent-2000.rds"
for (k in seq_len(rounds)) {
  run_study(2000L, ceiling(2.5 * k), designs, methods, small)
  run_study(10000L, k, designs, methods, large)
}
