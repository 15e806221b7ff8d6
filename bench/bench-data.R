# Simulated left-truncated data for the benchmark, in the manner of
# data-raw/trunc_sim.R: an unmeasured factor u drives the hazard and the
# proxies in Z and W; truncation times are uniform on (0, 3) and sit on the
# grid qtime of J equally spaced points, so each grid point carries about
# n / J tied entries; a subject is kept only if it enters before its event.
# Few subjects have entered near the start of the grid and few are still
# without an event near its end, so the risk sets shrink towards both ends.
bench_data <- function(n, J, p, seed = 1) {
  set.seed(seed)
  qtime <- seq(0, 3, length.out = J)
  got <- NULL
  while (is.null(got) || nrow(got) < n) {
    m <- 2 * n
    u <- rnorm(m)
    a <- rbinom(m, 1, 0.5)
    TT <- rexp(m, rate = 0.8 * exp(0.5 * a + 0.3 * u))
    Q <- qtime[sample.int(J, m, replace = TRUE)]
    x <- matrix(u + rnorm(m * 4, sd = 0.5), m)  # proxies of u
    keep <- Q < TT
    got <- rbind(got, cbind(Q, TT, a, x)[keep, , drop = FALSE])
  }
  got <- got[seq_len(n), , drop = FALSE]
  one <- rep(1, n)
  Zall <- cbind(one, got[, "a"], got[, 4], got[, 5], got[, 4] * got[, "a"], got[, 4]^2)
  Wall <- cbind(one, got[, "a"], got[, 6], got[, 7], got[, 6] * got[, "a"], got[, 6]^2)
  list(TT = unname(got[, "TT"]), Q = unname(got[, "Q"]), qtime = qtime,
       Z = unname(Zall[, seq_len(p), drop = FALSE]), W = unname(Wall[, seq_len(p), drop = FALSE]),
       weights = runif(n, 0.5, 1.5), ipcw = matrix(runif(n * J, 1, 2), n, J))
}
