# Simulated left-truncated data for the benchmarks, from the package's one
# simulator (Selvarin:::simulate_truncated(), design "proxy"): an unmeasured
# factor u drives the hazard and two proxies of it in each of Z and W.
# Truncation times are uniform on (0, 3) and sit on the grid qtime of J
# equally spaced points, so each grid point carries about n / J tied
# entries; a subject is kept only if it enters before its event.  Few
# subjects have entered near the start of the grid and few are still without
# an event near its end, so the risk sets shrink towards both ends.
#
# Z and W have p columns out of (1, a, first proxy, second proxy,
# first proxy x a, first proxy squared); ipcw is a random n x J matrix of
# censoring weights in (1, 2).
bench_data <- function(n, J, p, seed = 1) {
  step <- 3 / (J - 1)
  d <- Selvarin:::simulate_truncated(n, "proxy", rate = 0.8, entry_max = 3, entry_step = step,
                                     time_digits = NULL, proxies = 2L, seed = seed)
  qtime <- seq(0, 3, length.out = J)
  # The simulator's entry times are round(Q / step) * step; the grid's own
  # doubles are put in their place so that Q == qtime holds exactly.
  Q <- qtime[round(d$Q / step) + 1]
  one <- rep(1, n)
  Zall <- cbind(one, d$a, d$z1, d$z2, d$z1 * d$a, d$z1^2)
  Wall <- cbind(one, d$a, d$w1, d$w2, d$w1 * d$a, d$w1^2)
  withr::with_seed(seed, ipcw <- matrix(stats::runif(n * J, 1, 2), n, J))
  list(TT = d$TT, Q = Q, qtime = qtime,
       Z = unname(Zall[, seq_len(p), drop = FALSE]), W = unname(Wall[, seq_len(p), drop = FALSE]),
       weights = d$wt, ipcw = ipcw)
}
