# Fixtures for the bootstrap tests: data from the package's simulator (the
# design of the bundled trunc_sim) and fits made by qbridge_fit().

# Truncation times lie on a grid of step 0.05 in [0, 3], so any sample size
# shares the grid boot_grid.
boot_sim_data <- function(n, seed) {
  Selvarin:::simulate_truncated(n, "proxy", seed = seed)
}

# Same doubles as the simulator's round(.)/0.05 * 0.05, so Q == qtime holds.
boot_grid <- (0:60) * 0.05

# The fit of Z = (1, a, z1) on equations W = (1, a, w1), with the summary of
# the estimator's console lines (rank deficiency at the first grid times,
# failures where a fixture asks for them) muffled: the tests read them from
# the fit.
boot_sim_fit <- function(d, qtime = boot_grid, ipcw = NULL, tol = 0) {
  Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
  W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
  boot_muffle_fit(qbridge_fit(d$TT, d$Q, Z, W, qtime = qtime, weights = d$wt,
                              ipcw = ipcw, tol = tol))
}

boot_muffle_fit <- function(expr) {
  withCallingHandlers(expr, qbridge_diagnostics = function(c) {
    invokeRestart(if (inherits(c, "warning")) "muffleWarning" else "muffleMessage")
  })
}

# Subject `i` made to overflow the estimator's sums: a weight of 1e308 with
# covariates of 10 makes its terms infinite, so the pseudo-inverse fails at
# every grid time of every fit that holds it. All inputs stay finite and
# valid.
boot_overflow <- function(d, i) {
  d$wt[i] <- 1e308
  d$z1[i] <- 10
  d$w1[i] <- 10
  d
}

# Bootstrap bands with console messages muffled.
boot_quietly <- function(fit, ...) suppressMessages(qbridge_boot(fit, ...))

# Which of the R replicates drawn from `seed` hold subject `i` of `n`.
boot_drew <- function(seed, R, n, i) {
  vapply(Selvarin:::boot_streams(as.integer(seed), as.integer(R)), function(s) {
    withr::local_preserve_seed()
    Selvarin:::boot_enter_stream(s)
    i %in% sample.int(n, n, replace = TRUE)
  }, logical(1))
}

# A fit without censoring whose pseudo-inverse fails at grid position `k`
# only, in the fit and in every replicate that draws subject `i`, the subject
# with the smallest entry, at risk from the first grid time to late in the
# grid: its censoring weight of 1e308 at position k times its W of 10
# overflows there. The weights are given as a matrix (all 1 but that cell),
# and the fit's censoring is then made "none", whose replicates take the
# weights as given, so that it has a survival curve.
boot_failing_fit <- function(k, n = 120, seed = 3) {
  d <- Selvarin:::simulate_truncated(n, "proxy", seed = seed)
  i <- which.min(d$Q)
  qtime <- sort(unique(d$Q))
  d$TT[i] <- max(d$TT)
  W <- cbind(1, d$a, d$w1)
  W[i, 3] <- 10
  ipcw <- matrix(1, n, length(qtime))
  ipcw[i, k] <- 1e308
  fit <- boot_muffle_fit(qbridge_fit(d$TT, d$Q, cbind(1, d$a, d$z1), W, ipcw = ipcw))
  fit$censoring <- Selvarin:::new_censoring(Selvarin:::censoring_treatment("none"),
                                            list(status = NULL))
  list(fit = fit, i = i, n = n)
}
