# The latent-factor treatment at small sizes, n = 1000 and 500, beside
# "outcome" and the delayed-entry Kaplan-Meier, on designs A, B and D at
# 400 grid times: per round one more registry of each design at each size,
# so that both sizes grow together. Resumable: the same command continues
# where the files end.
#   nice -n 19 Rscript bench/proximal-latent/run-small.R [rounds] [designs]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1) as.integer(args[1]) else 40L
designs <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("A", "B", "D")
options(prox.ngrid = 400L, prox.verbose = FALSE)
source("bench/proximal-censoring.R")
methods <- c("de_km", "outcome", "latent")
for (k in seq_len(rounds)) {
  for (n in c(1000L, 500L)) {
    run_study(n, k, designs, methods, sprintf("bench/proximal-censoring-latent-grid400-%d.rds", n))
  }
}
