# Censoring through the outcome model (ipcw = "outcome"): the Cox model and
# its Breslow baseline, the weight matrix, the censored subjects' mass in the
# curve, and the bootstrap's rebuild of all of it.

# Continuous times (no ties), residual follow-up uniform on (0, 1.5): about
# half the subjects are censored.
outcome_fixture <- function(n = 300, seed = 1) {
  d <- Selvarin:::simulate_truncated(n, "additive", seed = seed)
  withr::with_seed(seed, C <- stats::runif(n, 0, 1.5))
  d$status <- as.numeric(d$TT <= d$Q + C)
  d$X <- pmin(d$TT, d$Q + C)
  d$w <- withr::with_seed(seed + 1, stats::runif(n, 0.5, 2))
  d
}

test_that("the outcome model is survival's delayed-entry Cox model with Breslow's baseline", {
  skip_if_not_installed("survival")
  d <- outcome_fixture()
  x <- cbind(z = d$z, x = d$x)
  model <- Selvarin:::outcome_model(d$Q, d$X, d$status, d$w, x)
  cox <- survival::coxph(survival::Surv(Q, X, status) ~ z + x, data = d, weights = w)
  expect_equal(model$coef, stats::coef(cox), tolerance = 1e-9)
  # without ties Breslow's and Efron's baselines agree; S_i(t) from survfit
  times <- c(0.3, 0.8, 1.6)
  sf <- survival::survfit(cox, newdata = d[1:4, ])
  ref <- t(summary(sf, times = times)$surv)
  ours <- exp(-outer(exp(model$lp[1:4]), Selvarin:::cumhaz_at(model, times)))
  expect_equal(ours, unname(ref), tolerance = 1e-7)

  # intercept-only: the weighted Nelson-Aalen estimate with delayed entry
  none <- Selvarin:::outcome_model(d$Q, d$X, d$status, d$w, x[, 0])
  na <- survival::survfit(survival::Surv(Q, X, status) ~ 1, data = d, weights = w)
  expect_equal(Selvarin:::cumhaz_at(none, times),
               summary(na, times = times)$cumhaz, tolerance = 1e-10)
})

test_that("the outcome model's coefficients are coxph()'s to the bit, and its refusals stay", {
  skip_if_not_installed("survival")
  d <- outcome_fixture(200, seed = 3)
  d$tied <- round(d$X, 1) + 0.05 * (d$X > round(d$X, 1))  # ties among the exits
  d$g <- factor(rep(c("b", "a", "c"), length.out = 200), levels = c("c", "a", "b", "none"))
  d$x3 <- round(3 * d$x) - 1  # values in -1, 0, 1, 2: centred
  d$sign <- sign(d$x - 0.5)   # values in -1, 1: not centred
  d$twice <- 2 * d$z          # no coefficient of its own
  resample <- withr::with_seed(4, sample.int(200, 200, replace = TRUE))
  cases <- list(
    list(rows = 1:200, x = c("z", "x"), w = "w", exit = "X", strata = NULL),
    list(rows = 1:200, x = c("z", "x3", "sign"), w = NULL, exit = "tied", strata = NULL),
    list(rows = resample, x = c("z", "x"), w = "w", exit = "X", strata = "g"),
    list(rows = 1:200, x = c("z", "twice", "x"), w = "w", exit = "X", strata = NULL))
  for (case in cases) {
    e <- d[case$rows, ]
    e <- e[e$Q < e[[case$exit]], ]
    w <- if (is.null(case$w)) rep(1, nrow(e)) else e[[case$w]]
    x <- as.matrix(e[case$x])
    strata <- if (!is.null(case$strata)) e[[case$strata]]
    ours <- quietly(Selvarin:::outcome_coef(e$Q, e[[case$exit]], e$status, w, x, strata))
    rhs <- paste(c(case$x, if (!is.null(strata)) "strata(g)"), collapse = " + ")
    cox <- quietly(survival::coxph(
      stats::as.formula(paste0("Surv(Q, ", case$exit, ", status) ~ ", rhs),
                        env = new.env(parent = asNamespace("survival"))),
      data = cbind(e, .w = w), weights = .w,
      control = survival::coxph.control(timefix = FALSE)))
    ref <- stats::coef(cox)
    expect_identical(attr(ours, "dropped"), names(ref)[is.na(ref)])
    ref[is.na(ref)] <- 0
    expect_identical(as.vector(ours), unname(ref), label = rhs)
  }
  x <- cbind(z = d$z, x = d$x)
  x[5, 2] <- Inf
  expect_error(Selvarin:::outcome_coef(d$Q, d$X, d$status, d$w, x),
               "could not be fitted: data contains an infinite predictor", class = "qbridge_error")
})

test_that("a censored subject stays at risk with weight S_i(t) / S_i(X_i) from its exit on", {
  skip_if_not_installed("survival")
  d <- outcome_fixture(120, seed = 2)
  d$w[3] <- 0
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  fit <- quietly(qbridge_fit(d$X, d$Q, Z, Z, weights = d$w, status = d$status,
                             ipcw = "outcome", ngrid = 25))
  model <- fit$censoring$model
  S <- function(i, t) exp(-Selvarin:::cumhaz_at(model, t) * exp(model$lp[i]))
  expected <- matrix(1, nrow(d), length(fit$qtime))
  for (i in which(d$status == 0 & d$w > 0)) {
    later <- fit$qtime >= d$X[i]
    expected[i, later] <- S(i, fit$qtime[later]) / S(i, d$X[i])
  }
  expect_equal(fit$inputs$ipcw, expected, tolerance = 1e-14)
  expect_identical(fit$inputs$risk_exit, ifelse(d$status == 0, Inf, d$X))
  expect_identical(fit$subjects$exit, d$X)
  # the defaults: the outcome model's covariates are Z's non-constant columns
  expect_named(model$coef, c("z", "x"))
  # and the fit is the estimator's with those weights and exits (a user's
  # exits are finite: only the estimator gets Inf)
  by_hand <- Selvarin:::capture_console(Selvarin:::call_estimator(
    fit$inputs$risk_exit, fit$inputs$Q, fit$qtime, Z, Z, d$w, fit$inputs$ipcw, 0))$value
  expect_identical(by_hand$B, fit$B)
})

test_that("the censored subjects' mass is their q-weighted conditional distribution beyond the exit", {
  skip_if_not_installed("survival")
  d <- outcome_fixture(200, seed = 3)
  fit <- quietly(qbridge(survival::Surv(Q, X, status) ~ z + x | z + x, data = d,
                         weights = w, ipcw = "outcome", ngrid = 20))
  inputs <- Selvarin:::fit_curve_inputs(fit)
  times <- c(0.5, 1, 2.5)
  parts <- Selvarin:::sample_rows(inputs, times)
  # subject by subject, over the model's event times u_j > X_i, as defined
  model <- fit$censoring$model
  u <- model$time
  S <- function(i, t) exp(-Selvarin:::cumhaz_at(model, t) * exp(model$lp[i]))
  q <- function(i, t) exp(drop(fit$B[Selvarin:::grid_position(t, fit$qtime), ] %*%
                                 fit$inputs$Z[i, ]))
  m <- function(i, t) {
    later <- u[u > d$X[i]]
    fall <- S(i, c(d$X[i], later[-length(later)])) - S(i, later)
    tail <- if (length(later)) S(i, u[length(u)]) else S(i, d$X[i])
    (sum(q(i, later) * (later > t) * fall) + tail) / S(i, d$X[i])
  }
  censored <- which(d$status == 0)
  total <- vapply(censored, m, 0, t = -Inf)
  expect_equal(parts$subject_mass[censored], d$w[censored] * total, tolerance = 1e-10)
  events <- d$w * fitted(fit) * (d$status == 1)
  beyond <- vapply(times, function(t) {
    sum(events * (d$X > t)) + sum(d$w[censored] * vapply(censored, m, 0, t = t))
  }, 0)
  expect_equal(quietly(qbridge_survival(fit, times = times))$surv,
               beyond / (sum(events) + sum(d$w[censored] * total)), tolerance = 1e-10)
})

test_that("an intercept-only fit gives the delayed-entry Kaplan-Meier curve", {
  skip_if_not_installed("survival")
  d <- outcome_fixture(2000, seed = 4)
  fit <- quietly(qbridge(survival::Surv(Q, X, status) ~ 1 | 1, data = d,
                         ipcw = "outcome", outcome = ~ 1))
  expect_length(fit$censoring$model$coef, 0L)
  times <- c(0.25, 0.5, 1, 1.5, 2)
  km <- survival::survfit(survival::Surv(Q, X, status) ~ 1, data = d)
  expect_equal(quietly(qbridge_survival(fit, times = times))$surv,
               summary(km, times = times)$surv, tolerance = 1e-3)
})

test_that("outcome terms come from the formula, through subset and na.action", {
  skip_if_not_installed("survival")
  d <- outcome_fixture(150, seed = 5)
  d$x[4] <- NA
  fit <- quietly(qbridge(survival::Surv(Q, X, status) ~ z | z, data = d,
                         ipcw = "outcome", outcome = ~ z + x, subset = z < 2))
  expect_named(fit$censoring$model$coef, c("z", "x"))
  expect_length(fit$subjects$exit, 149L)
  cases <- list(
    list(args = list(outcome = ~ x), msg = "set `ipcw = \"outcome\"` too"),
    list(args = list(outcome = "x", ipcw = "outcome"), msg = "one-sided formula"),
    list(args = list(ipcw = "cox"), msg = "\"outcome\", \"km\", \"latent\" or a numeric")
  )
  for (case in cases) {
    expect_error(do.call(qbridge, c(list(survival::Surv(Q, X, status) ~ z | z, data = d),
                                    case$args)),
                 case$msg, fixed = TRUE, class = "qbridge_error")
  }
  expect_error(qbridge(cbind(Q, X) ~ z | z, data = d, ipcw = "outcome"),
               "needs the censoring indicator", class = "qbridge_error")
})
