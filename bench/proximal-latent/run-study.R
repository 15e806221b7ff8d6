# The study of the latent-factor treatment at two sizes, both growing
# together: per round, one registry of each design at n = 10,000 and two or
# three at n = 2000 (so 40 and 100 come together). Resumable: run the same
# command again and it continues where the files end.
# With a number of grid times other than 100 the files' names carry it;
# with `large` 0 only n = 2000 is run.
#   nice -n 19 Rscript bench/proximal-latent/run-study.R [rounds] [designs] [ngrid] [large]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 40L
designs <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("C", "D")
options(prox.ngrid = if (length(args) >= 3) as.integer(args[3]) else 100L)
with_large <- length(args) < 4 || args[4] != "0"
source("bench/proximal-censoring.R")
methods <- c("de_km", "km", "outcome", "latent_free", "oracle")
tag <- if (ngrid == 100L) "" else sprintf("grid%d-", ngrid)
large <- sprintf("bench/proximal-censoring-latent-%s10000.rds", tag)
small <- sprintf("bench/proximal-censoring-latent-%s2000.rds", tag)
for (k in seq_len(rounds)) {
  run_study(2000L, ceiling(2.5 * k), designs, methods, small)
  if (with_large) run_study(10000L, k, designs, methods, large)
}
