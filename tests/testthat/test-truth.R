# Recovery of a known truth: the simulator's "additive" design, whose
# population survival S(t) of the event time and entry probabilities
# P(Q < s | z, x) are known (attr(d, "truth")).
#
# Noise, measured offline on 100 data sets of n = 1000 per setting: the
# standard deviation of the error of S(t) at t = 0.25, 0.5, 1, 2 is about
# 0.028, 0.028, 0.025, 0.013 (the same with 25% censoring and ipcw = "km"),
# and the mean error is within 0.006 of 0. The error of P(Q < s | z, x) at
# s = 0.5, 1, 1.5 for four covariate rows has standard deviations 0.026 to
# 0.063. The tests below average 4 data sets, which halves these: the
# tolerances are about 4 of those halved standard deviations. The curve of
# the observed exits without the weights q is off by more than that, so the
# tests tell the weighted estimator from the naive one.

truth_times <- c(0.25, 0.5, 1, 2)
truth_tolerance <- c(0.056, 0.056, 0.050, 0.028)
entry_times <- c(0.5, 1, 1.5)
entry_rows <- data.frame(z = c(0, 1, 0, 1), x = c(0.1, 0.1, 0.9, 0.9))

truth_errors <- function(censoring, seeds, n = 1000) {
  errs <- lapply(seeds, function(seed) {
    d <- Selvarin:::simulate_truncated(n, "additive", censoring = censoring, seed = seed)
    truth <- attr(d, "truth")
    fit <- if (censoring > 0) {
      qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km")
    } else {
      qbridge(cbind(Q, TT) ~ z + x | z + x, data = d)
    }
    naive <- vapply(truth_times, function(t) mean(d$TT[d$status == 1] > t), 0)
    list(surv = qbridge_survival(fit, times = truth_times)$surv - truth$surv(truth_times),
         naive = naive - truth$surv(truth_times),
         prob = predict(fit, newdata = entry_rows, times = entry_times, type = "prob") -
           truth$p_entry(entry_times, entry_rows$z, entry_rows$x))
  })
  mean_of <- function(name) Reduce(`+`, lapply(errs, `[[`, name)) / length(errs)
  list(surv = mean_of("surv"), naive = mean_of("naive"), prob = mean_of("prob"))
}

truth_cases <- list(
  list(label = "without censoring", censoring = 0, seeds = 301:304),
  list(label = "with residual censoring and ipcw = \"km\"", censoring = 0.3, seeds = 401:404)
)

for (case in truth_cases) {
  test_that(paste("the survival curve and entry probabilities recover the truth", case$label), {
    skip_if_not_installed("survival")
    e <- truth_errors(censoring = case$censoring, seeds = case$seeds)
    expect_true(all(abs(e$surv) < truth_tolerance), label = paste(signif(e$surv, 2), collapse = " "))
    expect_true(any(abs(e$naive) > 2 * truth_tolerance))
    expect_lt(max(abs(e$prob)), 0.12)
    expect_lt(mean(abs(e$prob)), 0.04)
  })
}

# A registry: entry that depends on the covariates and follow-up that ends
# at the study's close (Selvarin:::simulate_registry(): residual follow-up
# uniform on (0, 2) while entries spread over 10 years; about 65% censored).
# Noise, measured offline on 40 data sets of n = 2000: the error of
# ipcw = "outcome" at t = 0.5, 1, 2, 3 has mean 0.001, -0.003, -0.003,
# -0.004 and standard deviation 0.044, 0.045, 0.043, 0.032. The test
# averages 8 data sets (standard deviations about 0.016 and 0.011), and its
# tolerance is about 4 of them. ipcw = "km" has no support here: it must
# warn, and its curve is off by several times that tolerance (S(1) about
# 0.23 against 0.49).
registry_times <- c(0.5, 1, 2, 3)
registry_tolerance <- c(0.064, 0.064, 0.064, 0.045)

test_that("on a registry with follow-up that ends at the study's close, outcome recovers the truth and km warns", {
  skip_if_not_installed("survival")
  f <- survival::Surv(Q, TT, status) ~ z + x | z + x
  error_of <- function(fit, d) {
    suppressWarnings(qbridge_survival(fit, times = registry_times))$surv -
      attr(d, "truth")$surv(registry_times)
  }
  errors <- lapply(2001:2008, function(seed) {
    d <- Selvarin:::simulate_registry(2000, seed = seed)
    outcome <- quietly(qbridge(f, data = d, ipcw = "outcome", ngrid = 100))
    expect_warning(km <- quietly(qbridge(f, data = d, ipcw = "km", ngrid = 100),
                                 except = "qbridge_censoring_support"),
                   class = "qbridge_censoring_support")
    list(outcome = error_of(outcome, d), km = error_of(km, d))
  })
  mean_error <- function(method) rowMeans(sapply(errors, `[[`, method))
  e <- mean_error("outcome")
  expect_true(all(abs(e) < registry_tolerance), label = paste(signif(e, 2), collapse = " "))
  expect_true(any(abs(mean_error("km")) > registry_tolerance))
})
