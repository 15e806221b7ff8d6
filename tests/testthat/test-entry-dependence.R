# qbridge_entry_test(): whether the event time depends on entry given the
# fit's covariates, by the entry time's coefficient in the delayed-entry Cox
# model; and its lines in summary(fit). Its size and power over simulated
# data sets are in bench/entry-dependence.R.

# The same Wald z from survival::coxph() by hand, with the covariates the
# test should take for each kind of fit.
test_that("the test is the entry time's Wald z in the delayed-entry Cox model of the fit's covariates", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_proximal(600, "A", seed = 3)
  d$a <- rbinom(nrow(d), 1, 0.5)
  cox_z <- function(f, data = d) {
    m <- survival::coxph(f, data = data, control = survival::coxph.control(timefix = FALSE))
    unname(coef(m)["Q"] / sqrt(vcov(m)["Q", "Q"]))
  }
  cases <- list(
    list(label = "W the columns of Z", covariates = "a, z",
         fit = quietly(qbridge(survival::Surv(Q, TT, status) ~ a + z | a + z, data = d, ipcw = "km")),
         z = cox_z(survival::Surv(Q, TT, status) ~ a + z + Q)),
    list(label = "proxies: a once, z and w", covariates = "a, z, w",
         fit = quietly(qbridge(survival::Surv(Q, TT, status) ~ a + z | a + w, data = d, ipcw = "km")),
         z = cox_z(survival::Surv(Q, TT, status) ~ a + z + w + Q)),
    list(label = "the outcome model's covariates", covariates = "a",
         fit = quietly(qbridge(survival::Surv(Q, TT, status) ~ a + z | a + w, data = d,
                               ipcw = "outcome", outcome = ~ a)),
         z = cox_z(survival::Surv(Q, TT, status) ~ a + Q)),
    list(label = "no covariates, censored", covariates = "",
         fit = quietly(qbridge(survival::Surv(Q, TT, status) ~ 1 | 1, data = d, ipcw = "km")),
         z = cox_z(survival::Surv(Q, TT, status) ~ Q))
  )
  for (case in cases) {
    test <- qbridge_entry_test(case$fit)
    expect_s3_class(test, c("qbridge_entry_test", "htest"))
    expect_equal(unname(test$statistic), case$z, tolerance = 1e-8, label = case$label)
    expect_equal(test$p.value, 2 * pnorm(-abs(case$z)), tolerance = 1e-8, label = case$label)
    expect_identical(paste(test$covariates, collapse = ", "), case$covariates, label = case$label)
    expect_identical(test$n, nrow(d))
  }
})

# A hazard that rises with the entry time given the covariate is found, and
# the sentence says what it means for each kind of fit; a covariate that is
# the entry time itself leaves nothing to test.
test_that("a dependence on entry is found and explained; a collinear entry is said to be", {
  skip_if_not_installed("survival")
  set.seed(5)
  n <- 800
  x <- rbinom(n, 1, 0.5)
  Q <- runif(n, 0, 2)
  d <- data.frame(Q = Q, TT = Q + rexp(n, 0.5 * exp(0.5 * x + 0.8 * Q)), x = x, w = x + rnorm(n))
  same <- qbridge_entry_test(quietly(qbridge(cbind(Q, TT) ~ x | x, data = d)))
  expect_lt(same$p.value, 1e-4)
  expect_gt(same$estimate[[1]], 0)
  expect_match(same$meaning, "^The event time depends on entry given x")
  expect_match(same$meaning, "assumes entry independent of the event given Z")
  proxy <- qbridge_entry_test(quietly(qbridge(cbind(Q, TT) ~ x | w, data = d)))
  expect_match(proxy$meaning, "only the conditions of ?qbridge, section Proxies", fixed = TRUE)
  d$entry <- d$Q
  collinear <- qbridge_entry_test(quietly(qbridge(cbind(Q, TT) ~ entry | entry, data = d)))
  expect_true(is.na(collinear$p.value))
  expect_match(collinear$meaning, "linear combination of the covariates")
})

test_that("above max_n a random subset is used, leaving the session's random numbers alone", {
  skip_if_not_installed("survival")
  fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
  set.seed(1)
  before <- .Random.seed
  test <- qbridge_entry_test(fit, max_n = 500)
  expect_identical(.Random.seed, before)
  expect_identical(test$n, 500L)
  expect_identical(qbridge_entry_test(fit, max_n = 500), test)
  err <- expect_error(qbridge_entry_test(fit, max_n = 0), class = "qbridge_error")
  expect_identical(err$arg, "max_n")
  clustered <- qbridge(cbind(Q, TT) ~ a + z1 + cluster(id) | a + w1,
                       data = transform(proxy_sim, id = rep(1:100, each = 4)))
  expect_match(qbridge_entry_test(clustered)$method, "robust variance")
})

test_that("summary() prints the test for fits with covariates or censoring", {
  skip_if_not_installed("survival")
  with_covariates <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
  s <- summary(with_covariates)
  expect_s3_class(s$entry_test, "qbridge_entry_test")
  out <- utils::capture.output(print(s))
  expect_true(any(out == "Entry and the event:"))
  expect_true(any(grepl("given a, z1, w1", out, fixed = TRUE)))
  expect_null(summary(qbridge(cbind(Q, TT) ~ 1 | 1, data = trunc_sim))$entry_test)
  censored <- quietly(qbridge(survival::Surv(Q, TT, status) ~ 1 | 1, data = registry_sim,
                              ipcw = "km"))
  expect_match(summary(censored)$entry_test$data.name, "without covariates")
})
