# The answers of the doubly robust curve: its bootstrap bands, rebuilt from
# the replicates a fit keeps with each replicate's event model refitted;
# intervals that stay in [0, 1]; its quantiles and restricted means; the
# hazard ratio it does not give.

# The q-bridge of the resample drawn for replicate r of a bootstrap with
# `seed` and R replicates, refitted from scratch on the fit's grid: what a
# replicate computes, by the user's own route.
dr_refit_replicate <- function(d, fit, formula, seed, R, r, censored) {
  withr::local_preserve_seed()
  Selvarin:::boot_enter_stream(Selvarin:::boot_streams(as.integer(seed), as.integer(R))[[r]])
  e <- d[sample.int(nrow(d), nrow(d), replace = TRUE), ]
  list(fit = quietly(qbridge(formula, data = e, qtime = fit$qtime,
                             ipcw = if (censored) "outcome")),
       data = e)
}

test_that("bands are those of the curve and the restricted means recomputed on every replicate's refit", {
  d <- Selvarin:::simulate_truncated(250, "additive", followup_max = 1.5, seed = 3)
  d$g <- factor(ifelse(d$x > 0.5, "b", "a"))
  R <- 5L
  seed <- 4L
  times <- c(0.3, 0.6, 1)
  cases <- list(
    list(censored = TRUE, formula = survival::Surv(Q, TT, status) ~ z + x | z + x,
         start = NULL),
    list(censored = FALSE, formula = cbind(Q, TT) ~ z + x | z + x, start = 0.2))
  for (case in cases) {
    fit <- quietly(qbridge(case$formula, data = d, ipcw = if (case$censored) "outcome"))
    b <- suppressMessages(quietly(qbridge_boot(fit, R = R, seed = seed, type = "percentile")))
    s <- quietly(qbridge_survival(b, times = times, by = ~ g, data = d, start = case$start,
                                  method = "dr"))
    r <- quietly(qbridge_rmst(b, tau = 1, by = ~ g, data = d, method = "dr"))
    # every replicate's curves and means, from a fit of its resample
    direct <- lapply(seq_len(R), function(i) {
      refit <- dr_refit_replicate(d, fit, case$formula, seed, R, i, case$censored)
      list(surv = quietly(qbridge_survival(refit$fit, times = times, by = ~ g,
                                           data = refit$data, start = case$start,
                                           method = "dr"))$surv,
           rmst = quietly(qbridge_rmst(refit$fit, tau = 1, by = ~ g, data = refit$data,
                                       method = "dr"))$estimate)
    })
    bands <- function(values, estimate) {
      Selvarin:::replay_bands(array(values, c(length(estimate), 1L, R)), estimate,
                              0.95, "percentile")
    }
    curve <- bands(unlist(lapply(direct, `[[`, "surv")), s$surv)
    expect_identical(s$std.err, curve$se)
    expect_identical(s$lower, pmax(0, pmin(1, curve$lower)))
    expect_identical(s$upper, pmax(0, pmin(1, curve$upper)))
    # a refit integrates its curve over its own times of change, which the
    # replay's, the fit's, hold with others: the same sums but for rounding
    means <- bands(unlist(lapply(direct, `[[`, "rmst")), r$estimate)
    expect_equal(r$std.err, means$se, tolerance = 1e-12)
    expect_equal(r$lower, means$lower, tolerance = 1e-12)
    expect_equal(attr(r, "replicates")[, 1L, ], matrix(unlist(lapply(direct, `[[`, "rmst")), 4L),
                 tolerance = 1e-12)
    expect_identical(attr(s, "bands")$R_used, R)
  }
  # replayed in blocks of rows, and every curve summed over chunks of one
  # subject: the same numbers but for rounding
  blocked <- withr::with_options(list(Selvarin.replay_cells = 2 * R),
    quietly(qbridge_survival(b, times = times, by = ~ g, data = d, start = 0.2,
                             method = "dr")))
  expect_equal(blocked, s, tolerance = 1e-12)
})

test_that("the influence function's intervals stay in [0, 1] and hold the curve", {
  # registry_sim's design: the plain limits went past 1 early on
  d <- Selvarin:::simulate_registry(800, seed = 9)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome", ngrid = 40))
  s <- quietly(qbridge_survival(fit, method = "dr"))
  inside <- !is.na(s$surv) & s$surv > 0 & s$surv < 1
  expect_true(any(s$surv + 1.96 * s$std.err > 1))
  expect_true(all(s$lower >= 0 & s$upper <= 1, na.rm = TRUE))
  expect_true(all(s$lower[inside] <= s$surv[inside] & s$surv[inside] <= s$upper[inside]))
  # the cases: inside (0, 1) on the log(-log) scale; outside, the plain
  # limits cut to [0, 1]; no spread, the point
  limits <- Selvarin:::dr_interval_limits(c(0.5, 1.03, -0.02, 1, 0.4, NA),
                                          c(0.1, 0.05, 0.03, 0, 0, 0.1), 0.95)
  z <- stats::qnorm(0.975)
  expect_equal(limits$lower, c(0.5^exp(z * 0.1 / (0.5 * -log(0.5))), 1.03 - z * 0.05,
                               0, 1, 0.4, NA))
  expect_equal(limits$upper, c(0.5^exp(-z * 0.1 / (0.5 * -log(0.5))), 1, -0.02 + z * 0.03,
                               1, 0.4, NA))
})

test_that("the restricted mean is the area under the curve, taken at every time where it can change", {
  d <- Selvarin:::simulate_truncated(500, "additive", followup_max = 1.5, seed = 5)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome"))
  tau <- 1.2
  r <- quietly(qbridge_rmst(fit, tau = tau, method = "dr"))
  # the curve changes at the event times and the grid times
  points <- sort(unique(c(0, d$TT[d$status == 1], fit$qtime)))
  points <- points[points < tau]
  s <- quietly(qbridge_survival(fit, times = points, method = "dr"))
  expect_equal(r$estimate, sum(s$surv * diff(c(points, tau))), tolerance = 1e-12)
  expect_true(r$lower < r$estimate && r$estimate < r$upper)
  # past Selvarin.curve_times such times, a left sum at that many of them
  few <- withr::with_options(list(Selvarin.curve_times = 50L),
                             quietly(qbridge_rmst(fit, tau = tau, method = "dr")))
  kept <- c(0, Selvarin:::quantile_grid(points[-1], 49L))
  at <- s$surv[match(kept, points)]
  expect_equal(few$estimate, sum(at * diff(c(kept, tau))), tolerance = 1e-12)
  expect_lt(abs(few$estimate - r$estimate), 0.01)
})

test_that("groups' restricted means and their contrasts carry the influence function's errors", {
  d <- Selvarin:::simulate_truncated(600, "additive", followup_max = 1.5, seed = 3)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome"))
  r <- quietly(qbridge_rmst(fit, tau = 1, by = ~ z, method = "dr"))
  expect_identical(r$term, c("rmst", "rmst", "difference", "ratio"))
  expect_equal(r$estimate[3], r$estimate[2] - r$estimate[1])
  # the groups share the bridge, so the difference's std.err is not that of
  # independent means: see the restricted mean's influence functions below
  expect_equal(log(r$upper[4] / r$estimate[4]), log(r$estimate[4] / r$lower[4]))
  # without bootstrap replicates there are no bootstrap intervals to give
  expect_error(confint(r), "bootstrap", class = "qbridge_error")
})

test_that("quantiles are read at the curve's rows, with the band where its limits fall", {
  d <- Selvarin:::simulate_truncated(500, "additive", followup_max = 1.5, seed = 7)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome"))
  s <- quietly(qbridge_survival(fit, method = "dr", by = ~ z))
  m <- quietly(median(s))
  q <- quietly(quantile(s, c(0.25, 0.5)))
  for (level in levels(s$strata)) {
    rows <- s[s$strata == level, ]
    first <- function(column, p) rows$time[which(rows[[column]] <= 1 - p)[1L]]
    at <- m$strata == level
    expect_equal(m$median[at], first("surv", 0.5))
    expect_equal(m$lower[at], first("lower", 0.5))
    expect_equal(m$upper[at], first("upper", 0.5))
    expect_equal(unname(q$quantile[level, "25"]), first("surv", 0.25))
  }
  expect_true(all(m$lower <= m$median & m$median <= m$upper))
  # at times the user named the fall between rows is unknown
  named <- quietly(qbridge_survival(fit, method = "dr", times = c(0.5, 1)))
  expect_warning(m <- median(named), "without `times`", class = "qbridge_quantile_rows")
  expect_true(all(is.na(unlist(m))))
})

test_that("the answers raise the fit's diagnostics once, and a hazard ratio is refused", {
  d <- Selvarin:::simulate_registry(1500, followup_max = NULL, seed = 20270314)
  fit <- quietly(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d))
  fit$warnings <- list(Selvarin:::qbridge_condition(
    "a fit's own diagnostic", c("qbridge_test_diagnostic", "qbridge_diagnostics"), "warning"))
  for (answer in list(function() qbridge_survival(fit, times = 1, method = "dr"),
                      function() qbridge_rmst(fit, tau = 1, method = "dr"))) {
    raised <- list()
    withCallingHandlers(answer(), warning = function(w) {
      raised[[length(raised) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    own <- vapply(raised, inherits, TRUE, "qbridge_test_diagnostic")
    expect_identical(sum(own), 1L)
    # and the curve's heavy tail, said once, as a diagnostic
    expect_length(raised[!own], 1L)
    expect_s3_class(raised[!own][[1L]], "qbridge_diagnostics")
  }
  err <- expect_error(qbridge_coxph(fit, ~ z, method = "dr"), class = "qbridge_error")
  expect_identical(err$arg, "method")
  expect_match(conditionMessage(err), "qbridge_rmst(fit, tau, by = , method = \"dr\")",
               fixed = TRUE)
  proxies <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim))
  err <- expect_error(qbridge_rmst(proxies, tau = 1, method = "dr"), class = "qbridge_error")
  expect_identical(err$arg, "method")
})

test_that("the restricted mean's standard errors integrate the curve's influence functions", {
  # the means are integrals of the curve, so their influence functions are
  # the curve's (the bridge's and the event model's shares included)
  # integrated over the same points; the strata share both models, which the
  # difference's must carry
  d <- Selvarin:::simulate_truncated(300, "additive", followup_max = 1.5, seed = 5)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome", ngrid = 20))
  tau <- 2
  rmst <- quietly(qbridge_rmst(fit, tau = tau, method = "dr", by = ~ z))
  n <- nrow(d)
  inputs <- Selvarin:::fit_curve_inputs(fit)
  inputs$W <- fit$inputs$W
  model <- Selvarin:::dr_event_model(fit$censoring, inputs)
  event <- d$status == 1
  code <- d$z + 1L
  w <- rep(1, n)
  points <- Selvarin:::dr_rmst_points(inputs, event, model, tau)
  m <- length(points)
  curve <- Selvarin:::dr_curve_moments(inputs, model, event, points, NULL, w, code, 2L)
  bridge <- Selvarin:::dr_bridge_derivatives(inputs, model, event, points, NULL, w, code, 2L,
                                             curve)
  gamma <- Selvarin:::dr_bridge_gamma(bridge$A, bridge$M, bridge$derivative)
  influence <- Selvarin:::dr_curve_influence(inputs, model, event, seq_len(n), points, NULL,
                                             w, code, 2L, curve, gamma)
  own <- Selvarin:::dr_event_derivative(inputs, model, event, points, NULL, w, code, 2L,
                                        t(curve$surv), curve$den, seq_len(m), m + 1L, gamma,
                                        bridge$chunks)
  influence <- influence + Selvarin:::dr_event_share(own$pieces, own$gradient, seq_len(n))
  widths <- diff(c(points, tau))
  means <- cbind(influence[, seq_len(m)] %*% widths, influence[, m + seq_len(m)] %*% widths)
  expect_equal(rmst$std.err[1:3],
               c(sqrt(colSums(means^2)), sqrt(sum((means[, 2] - means[, 1])^2))),
               tolerance = 1e-8)
})
