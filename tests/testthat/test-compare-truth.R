# Recovery of a known truth by the comparisons, on registries whose entry
# depends on the covariates and whose follow-up ends at the study's close
# (Selvarin:::simulate_registry(): entries over 10 years, follow-up at most
# 2 after entry, about 65% censored; the event hazard 0.3 exp(0.7 z + x)),
# fitted with ipcw = "outcome" on 100 grid times.
#
# Noise, measured offline with bench/compare-truth.R on 40 data sets of
# n = 2000 (seeds 5001-5040): the standard deviation of the error of
#   the curves by z at t = 0.5, 1, 2    0.028 0.031 0.038 (z = 0), 0.042 0.041 0.033 (z = 1)
#   the medians by z                    0.148 0.078
#   the restricted means up to 2        0.054 0.069, their difference 0.055
#   the Cox coefficients of ~ z + x     0.074 0.154
#   S(t) / S(1) at t = 2, 3             0.056 0.046
# with mean errors within a third of these. The test averages 6 other data
# sets, and its tolerances are about 4 standard deviations of that average.
# The delayed-entry Kaplan-Meier curves by z are too high by 0.02 to 0.05
# there; the delayed-entry coxph() estimates the same coefficients as ours
# in this design (entry is independent of the event time given z and x),
# and its error has the same spread.

compare_truth <- local({
  rate <- function(z, x) 0.3 * exp(0.7 * z + x)
  surv_z <- function(z, t) {
    vapply(t, function(s) stats::integrate(function(x) exp(-rate(z, x) * s), 0, 1,
                                           rel.tol = 1e-10)$value, 0)
  }
  list(
    surv_z = surv_z,
    surv = function(t) (surv_z(0, t) + surv_z(1, t)) / 2,
    median = function(z) stats::uniroot(function(t) surv_z(z, t) - 0.5, c(0, 20),
                                        tol = 1e-10)$root,
    rmst = function(z, tau) {
      stats::integrate(function(x) (1 - exp(-rate(z, x) * tau)) / rate(z, x), 0, 1,
                       rel.tol = 1e-10)$value
    })
})

test_that("curves by group, medians, restricted means, hazard ratios and conditional curves recover the truth", {
  skip_if_not_installed("survival")
  truth <- compare_truth
  times <- c(0.5, 1, 2)
  tau <- 2
  after <- c(2, 3)
  expected <- list(
    surv = c(truth$surv_z(0, times), truth$surv_z(1, times)),
    median = c(truth$median(0), truth$median(1)),
    rmst = c(truth$rmst(0, tau), truth$rmst(1, tau), truth$rmst(1, tau) - truth$rmst(0, tau)),
    coef = c(z = 0.7, x = 1),
    start = truth$surv(after) / truth$surv(1))
  errors <- lapply(6001:6006, function(seed) {
    d <- Selvarin:::simulate_registry(2000, seed = seed)
    fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                           ipcw = "outcome", ngrid = 100))
    got <- quietly(list(
      surv = qbridge_survival(fit, times = times, by = ~ z)$surv,
      median = median(qbridge_survival(fit, by = ~ z))$median,
      rmst = qbridge_rmst(fit, tau = tau, by = ~ z)$estimate[1:3],
      coef = coef(qbridge_coxph(fit, ~ z + x)),
      start = qbridge_survival(fit, times = after, start = 1)$surv))
    Map(`-`, got, expected)
  })
  mean_error <- function(name) rowMeans(sapply(errors, `[[`, name))
  tolerance <- list(surv = c(0.046, 0.051, 0.062, 0.068, 0.068, 0.054),
                    median = c(0.24, 0.13), rmst = c(0.089, 0.11, 0.089),
                    coef = c(0.12, 0.25), start = c(0.092, 0.075))
  for (name in names(tolerance)) {
    e <- mean_error(name)
    expect_true(all(abs(e) < tolerance[[name]]),
                label = paste(name, paste(signif(e, 2), collapse = " ")))
  }
})
