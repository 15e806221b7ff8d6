# Generates data/trunc_sim.rda, the simulated left-truncated data set bundled
# with the package.  Run from the package root: Rscript data-raw/trunc_sim.R
#
# An unmeasured factor u drives both the hazard and two proxies of it, z1 and
# w1.  Event times are exponential given (a, u); truncation times are uniform
# on (0, 3), and a subject enters the sample only if its truncation time lies
# before its event time.  Times are rounded to 0.05 so that the grid has ties.
set.seed(20261216)
n <- 400
keep <- list()
got <- 0
while (got < n) {
  m <- 2 * n
  u <- rnorm(m)
  a <- rbinom(m, 1, 0.5)
  z1 <- u + rnorm(m, sd = 0.5)
  w1 <- u + rnorm(m, sd = 0.5)
  TT <- round(rexp(m, rate = 0.3 * exp(0.5 * a + 0.3 * u)), 2)
  Q <- round(runif(m, 0, 3) / 0.05) * 0.05
  TT <- pmax(TT, 0.01)
  obs <- Q < TT
  keep[[length(keep) + 1]] <- data.frame(Q = Q, TT = TT, a = a,
                                         z1 = z1, w1 = w1)[obs, ]
  got <- got + sum(obs)
}
trunc_sim <- do.call(rbind, keep)[seq_len(n), ]
trunc_sim$z1 <- round(trunc_sim$z1, 3)
trunc_sim$w1 <- round(trunc_sim$w1, 3)
trunc_sim$wt <- round(runif(n, 0.5, 1.5), 2)
rownames(trunc_sim) <- NULL
save(trunc_sim, file = "data/trunc_sim.rda", compress = "xz")
