# Coarse grids: entries binned to the next grid time, ngrid, the numbers at
# risk, and agreement with the full grid on data with a known truth.

test_that("entries are binned to the first grid time at or after Q", {
  TT <- c(2, 3, 4, 5, 6, 7)
  Q <- c(0.1, 0.5, 1, 1.2, 2.5, 3.5)
  Z <- cbind(one = rep(1, 6))
  qtime <- c(0.5, 1.5, 3)
  expect_message(fit <- quietly(qbridge_fit(TT, Q, Z, Z, qtime = qtime)),
                 "^1 subject has a truncation time after the last grid time",
                 class = "qbridge_after_grid")
  expect_identical(fit$inputs$Q, c(0.5, 0.5, 1.5, 1.5, 3, 3.5))
  expect_identical(fit$subjects$entry, Q)
  expect_identical(fit$grid$n_after, 1L)
  # Entries and risk sets as the estimator counted them.
  expect_identical(fit$n_entry, as.integer(-colSums(fit$dN)))
  expect_identical(fit$n_risk, as.integer(colSums(fit$risk_q)))
  expect_identical(fit$n_entry, c(2L, 2L, 1L))
  expect_identical(fit$n_risk, c(2L, 4L, 3L))
  # The risk set at each grid time is that of the original Q.
  original <- outer(Q, qtime, "<=") & outer(TT, qtime, ">")
  expect_identical(fit$risk_q, original + 0)
  # A refit from the stored inputs reproduces the fit.
  refit <- suppressMessages(quietly(with(fit$inputs, qbridge_fit(TT, Q, Z, W, qtime = fit$qtime))))
  expect_identical(unclass(refit)[1:9], unclass(fit)[1:9])
})

test_that("a grid that holds every Q gives exactly the full-grid result", {
  d <- trunc_sim
  Z <- cbind(one = 1, a = d$a, z1 = d$z1)
  W <- cbind(one = 1, a = d$a, w1 = d$w1)
  full <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt)
  explicit <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt, qtime = sort(unique(d$Q)))
  expect_identical(unclass(explicit)[1:9], unclass(full)[1:9])
  # Extra grid times between the entries move no entry: Q is handed on as it is.
  finer <- sort(unique(c(d$Q, seq(0.01, 2.99, by = 0.1))))
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt, qtime = finer))
  expect_identical(fit$inputs$Q, d$Q)
  expect_identical(fit$B[match(full$qtime, finer), ], full$B[seq_along(full$qtime), ])
})

test_that("ngrid picks at most K distinct truncation times, the largest among them", {
  d <- trunc_sim
  distinct <- sort(unique(d$Q))
  for (K in c(1, 2, 10, 60, 61, 500)) {
    fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, ngrid = K))
    label <- paste("ngrid =", K)
    expect_lte(length(fit$qtime), K)
    expect_true(all(fit$qtime %in% distinct), label = label)
    expect_identical(max(fit$qtime), max(distinct), label = label)
    expect_identical(fit$grid$n_after, 0L, label = label)
    expect_identical(fit$grid$ngrid, as.integer(K), label = label)
  }
  expect_identical(length(quietly(qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$w1),
                                              ngrid = 10))$qtime), 10L)
  expect_identical(quietly(qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$w1),
                                       ngrid = 1000))$qtime, distinct)
})

test_that("coarse grids estimate the full-grid B on continuous entry times", {
  # Additive design with a known truth, n = 2000, continuous Q (about 1070
  # distinct entry times). Over 20 seeds (measured once), the largest
  # difference between a coarse and the full-grid fit at shared grid times in
  # (0.2, 1.8) was 0.17 for 40 grid times and 0.062 for 200, while the
  # full-grid fit itself was off the truth by up to 0.43 at s = 0.5, 1, 1.5
  # (median 0.21). The tolerances below, 0.25 and 0.1, are thus a fraction of
  # the estimator's own sampling error. (Without binning, only the entries
  # lying exactly on a grid time would count.)
  d <- simulate_truncated(2000, "additive", seed = 7)
  truth <- attr(d, "truth")
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  full <- quietly(qbridge_fit(d$TT, d$Q, Z, Z))
  s <- c(0.5, 1, 1.5)
  at <- function(fit, s) fit$B[findInterval(s, fit$qtime, left.open = TRUE) + 1L, ]
  for (case in list(list(K = 40, tol = 0.25), list(K = 200, tol = 0.1))) {
    coarse <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, ngrid = case$K))
    shared <- match(coarse$qtime, full$qtime)
    expect_false(anyNA(shared))
    inner <- which(coarse$qtime > 0.2 & coarse$qtime < 1.8)
    gap <- max(abs(coarse$B[inner, ] - full$B[shared[inner], ]))
    expect_lt(gap, case$tol, label = paste("K =", case$K))
    expect_lt(max(abs(at(coarse, s) - truth$B(s))), 0.45, label = paste("K =", case$K))
  }
})

test_that("a grid coarse for short follow-up warns and counts the subjects", {
  # Subjects 1-3 enter and leave inside (0, 1]; their entries are counted at
  # grid time 1, where they are no longer at risk.
  d <- data.frame(Q = c(0.1, 0.2, 0.3, 0.5, 0.9, 1, 1.5, 2),
                  TT = c(0.4, 0.6, 0.8, 3, 3.5, 4, 4.5, 5))
  Z <- cbind(1, seq_len(8))
  expect_warning(fit <- suppressMessages(qbridge_fit(d$TT, d$Q, Z, Z, qtime = c(1, 2))),
                 "3 of 8 subjects (37.5%) enter and leave between two grid times",
                 fixed = TRUE, class = "qbridge_coarse_grid")
  expect_identical(fit$grid$n_between, 3L)
  # every truncation time on the grid: nobody is between grid times
  fit_full <- quietly(qbridge_fit(d$TT, d$Q, Z, Z))
  expect_identical(fit_full$grid$n_between, 0L)
})

# The warning is decided on how far those entries move the answer. For an
# intercept-only fit the first-order movement of log q is exact: each
# increment is -(entries) / (at risk) at its grid time, and the entries of
# the subjects no longer at risk are a share of it. A censoring weight of 0
# at a subject's binned entry removes exactly its entry term (the subject is
# not at risk there), so the refit is the fit without those entries.
test_that("the movement from entries counted after their subjects left is the refit's", {
  d <- Selvarin:::simulate_truncated(600, "additive", followup_max = 0.3, seed = 12)
  qtime <- sort(unique(d$Q))[seq(1, length(unique(d$Q)), by = 25)]
  qtime <- c(qtime, max(d$Q))
  ones <- matrix(1, nrow(d), length(qtime))
  Z <- cbind(one = rep(1, nrow(d)))
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, qtime = qtime, ipcw = ones))
  between <- fit$inputs$Q != d$Q & d$TT <= fit$inputs$Q
  expect_gt(sum(between), 10L)
  without <- ones
  without[cbind(which(between), match(fit$inputs$Q[between], qtime))] <- 0
  refit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, qtime = qtime, ipcw = without))
  expect_equal(Selvarin:::binning_shift(fit, between), log(fitted(refit)) - log(fitted(fit)),
               tolerance = 1e-10)
})

# registry_sim, the README's example: at 200 grid times 4 events enter and
# leave between grid times (censored subjects never leave the risk set under
# ipcw = "outcome") and move the curve by 0.003, no warning; at 30 grid
# times 51 do, and move it by 0.03.
test_that("registry_sim warns of a coarse grid at 30 grid times, not at 200", {
  skip_if_not_installed("survival")
  f <- survival::Surv(Q, TT, status) ~ z + x | z + x
  fit <- expect_no_warning(qbridge(f, data = registry_sim, ipcw = "outcome", ngrid = 200),
                           class = "qbridge_coarse_grid")
  expect_identical(fit$grid$n_between, 4L)
  w <- expect_warning(qbridge(f, data = registry_sim, ipcw = "outcome", ngrid = 30),
                      class = "qbridge_coarse_grid")
  expect_match(conditionMessage(w), "^51 of 1500 subjects \\(3.4%\\) enter and leave")
  expect_match(conditionMessage(w), "move the survival curve of the events by about 0.03 ")
})
