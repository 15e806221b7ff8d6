# The comparisons built from one fit's weighted sample: curves by group and
# conditional curves, their quantiles, survival's tools on the curve,
# restricted means and Cox coefficients. Their bands are in test-compare-boot.R,
# their recovery of a known truth in test-compare-truth.R.

# S(t) of the rows of a weighted sample (qbridge_sample()): the share of the
# mass beyond t, the censored mass counting as beyond every time.
sample_curve <- function(s, times) {
  vapply(times, function(t) sum(s$mass[s$time > t | !s$event]) / sum(s$mass), 0)
}

test_that("curves by group are the curves of each group's part of the one fit's sample", {
  skip_if_not_installed("survival")
  d_km <- km_registry()
  d_out <- sample_registry()
  cases <- list(km = list(fit = fit_km(d_km), d = d_km),
                outcome = list(fit = fit_registry(d_out), d = d_out))
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    d <- cases[[name]]$d
    s <- quietly(qbridge_sample(fit))
    by <- quietly(qbridge_survival(fit, by = ~ z))
    expect_identical(levels(by$strata), c("z=0", "z=1"))
    expect_identical(names(by)[ncol(by)], "strata")
    expect_identical(attr(by, "n"), c("z=0" = sum(d$z == 0), "z=1" = sum(d$z == 1)))
    # the outcome fit has case weights, and its counts are sums of them
    case_w <- if (is.null(d$w)) rep(1L, nrow(d)) else d$w
    expect_equal(attr(by, "n_events"), c("z=0" = sum(case_w[d$z == 0 & d$status == 1]),
                                         "z=1" = sum(case_w[d$z == 1 & d$status == 1])))
    for (level in 0:1) {
      rows <- by[by$strata == paste0("z=", level), ]
      # a group's curve falls at its own events; under outcome, at everyone's
      events <- d$status == 1 & (d$z == level | name == "outcome")
      expect_identical(rows$time, sort(unique(d$TT[events])), label = name)
      expect_equal(rows$surv, sample_curve(s[s$z == level, ], rows$time), tolerance = 1e-12,
                   label = name)
      # the counts of each group as summary.survfit() gives them
      km <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d[d$z == level, ],
                              weights = case_w[d$z == level])
      by_survfit <- summary(km, times = rows$time, extend = TRUE)
      expect_equal(rows$n.risk, by_survfit$n.risk, tolerance = 1e-12, label = name)
      expect_equal(rows$n.event, by_survfit$n.event, tolerance = 1e-12, label = name)
    }
    expect_identical(quietly(qbridge_survival(fit, by = "z")), by)
  }
  # a variable the fit does not hold, from `data`; the masses are those of
  # the one fit, w d q
  fit <- cases$km$fit
  by_g <- quietly(qbridge_survival(fit, times = c(0.2, 0.6, 1.4), by = ~ g, data = d_km))
  mass <- fit$censoring$event_weight * fitted(fit)
  for (level in c("a", "b")) {
    in_g <- d_km$g == level
    expect_equal(by_g$surv[by_g$strata == paste0("g=", level)],
                 vapply(c(0.2, 0.6, 1.4), function(t) sum(mass[in_g & d_km$TT > t]) / sum(mass[in_g]), 0),
                 tolerance = 1e-13)
  }
  expect_error(qbridge_survival(fit, by = ~ g), "`by` uses `g`, which the fit does not keep",
               class = "qbridge_error")
})

test_that("start = t0 gives S(t) / S(t0), with the events after t0", {
  skip_if_not_installed("survival")
  d <- km_registry()
  fit <- fit_km(d)
  t0 <- 0.5
  times <- c(0.5, 0.8, 1.5)
  pooled <- quietly(qbridge_survival(fit, times = times))
  cond <- quietly(qbridge_survival(fit, times = times, start = t0))
  expect_equal(cond$surv, pooled$surv / pooled$surv[1], tolerance = 1e-13)
  expect_identical(cond$cum.event, pooled$cum.event - pooled$cum.event[1])
  expect_identical(cond$n.event, c(0L, diff(cond$cum.event)))
  expect_identical(attr(cond, "n_events"), sum(d$status == 1 & d$TT > t0))
  # the header counts, as survfit(start.time =) does, those followed past t0
  # and those at risk at t0; its effective sample size is that of the mass
  # beyond t0
  expect_identical(attr(cond, "records"), sum(d$TT > t0))
  expect_identical(attr(cond, "n"), sum(d$Q <= t0 & d$TT > t0))
  mass <- fit$censoring$event_weight * fitted(fit) * (d$TT > t0)
  expect_equal(attr(cond, "ess"), sum(mass)^2 / sum(mass^2), tolerance = 1e-12)
  expect_match(capture.output(print(cond)),
               sprintf("%d subjects followed past 0.5, %d of them at risk at 0.5",
                       sum(d$TT > t0), sum(d$Q <= t0 & d$TT > t0)), all = FALSE)
  # under outcome, a subject censored before t0 has part of its spread beyond it
  d_out <- sample_registry()
  out <- fit_registry(d_out)
  t1 <- sort(d_out$TT[d_out$status == 1])[40]
  s <- quietly(qbridge_sample(out))
  beyond <- tapply(s$mass * (s$time > t1), s$subject, sum)
  early <- rownames(d_out)[d_out$status == 0 & d_out$TT <= t1]
  expect_true(all(beyond[early] > 0))
  expect_equal(attr(quietly(qbridge_survival(out, start = t1)), "ess"),
               sum(beyond)^2 / sum(beyond^2), tolerance = 1e-10)
  by <- quietly(qbridge_survival(fit, by = ~ z, start = t0))
  expect_true(all(by$time > t0))
  z1 <- quietly(qbridge_survival(fit, times = c(t0, by$time[by$strata == "z=1"]), by = ~ z))
  z1 <- z1[z1$strata == "z=1", ]
  expect_equal(by$surv[by$strata == "z=1"], z1$surv[-1] / z1$surv[1], tolerance = 1e-13)
  expect_error(qbridge_survival(fit, times = c(0.2, 1), start = t0), "`times` must be at or after `start`",
               class = "qbridge_error")
  expect_error(qbridge_survival(fit, start = c(1, 2)), "`start` must be", class = "qbridge_error")
})

test_that("a start at or after the last event is refused under every censoring treatment", {
  skip_if_not_installed("survival")
  # registry_sim, whose follow-up ends at the study's close; trunc_sim has no
  # censoring
  fits <- list(
    outcome = quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                              data = registry_sim, ipcw = "outcome", ngrid = 50)),
    km = quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                         data = registry_sim, ipcw = "km", ngrid = 50)),
    none = quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)))
  last <- c(outcome = max(registry_sim$TT[registry_sim$status == 1]),
            km = max(registry_sim$TT[registry_sim$status == 1]), none = max(trunc_sim$TT))
  for (name in names(fits)) {
    fit <- fits[[name]]
    at <- format(last[[name]], digits = 6)
    lasts <- sprintf("\\(its last is at %s\\), so S\\(t\\) / S\\(t0\\) is not estimated there.*give a `start` before %s[.]$",
                     at, at)
    for (start in c(last[[name]], 40)) {
      err <- expect_error(quietly(qbridge_survival(fit, start = start)),
                          "no event of the weighted sample lies after `start`",
                          class = "qbridge_error", label = paste(name, start))
      expect_identical(err$arg, "start")
      expect_match(conditionMessage(err), lasts, label = paste(name, start))
      # the censored mass beyond the outcome model's last event is named as such
      expect_identical(grepl("outcome model's last event time", conditionMessage(err)),
                       name == "outcome", label = paste(name, start))
    }
    # just before the last event the curve falls once, to 0 or to the
    # censored mass
    before <- quietly(qbridge_survival(fit, start = last[[name]] - 1e-6))
    expect_identical(nrow(before), 1L, label = name)
    expect_lt(before$surv, 1)
  }
  # by group: the stratum whose events end first is named
  z_last <- tapply(registry_sim$TT[registry_sim$status == 1],
                   registry_sim$z[registry_sim$status == 1], max)
  err <- expect_error(quietly(qbridge_survival(fits$km, by = ~ z, start = min(z_last))),
                      sprintf("after `start` = %s in stratum z=%s", format(min(z_last), digits = 6),
                              names(which.min(z_last))), fixed = TRUE, class = "qbridge_error")
})

test_that("quantiles follow survfit's rules; the median has a data frame of its own", {
  skip_if_not_installed("survival")
  # entry at 0 for everyone: q = 1, and the curve is the empirical one
  d <- data.frame(Q = 0, TT = c(3, 1, 4, 15, 9, 2, 6, 5, 13, 12, 8, 7, 10, 11, 14, 20, 16, 19, 17, 18),
                  g = rep(c("a", "b"), 10))
  fit <- quietly(qbridge(cbind(Q, TT) ~ 1 | 1, data = d))
  expect_true(all(fitted(fit) == 1))
  probs <- c(0.1, 0.25, 0.5, 0.75, 0.9, 1)
  km <- survival::survfit(survival::Surv(TT) ~ 1, data = d)
  # survival pads the names (" 10", "100"); these are the percentages alone
  got <- quantile(qbridge_survival(fit), probs)
  expect_named(got, c("10", "25", "50", "75", "90", "100"))
  expect_equal(unname(got), unname(quantile(km, probs, conf.int = FALSE)))
  expect_identical(quantile(qbridge_survival(fit), 0.5), c("50" = 10.5))  # a flat stretch at 0.5
  by <- qbridge_survival(fit, by = ~ g, data = d)
  km_g <- survival::survfit(survival::Surv(TT) ~ g, data = d)
  expect_equal(unname(quantile(by, probs)), unname(quantile(km_g, probs, conf.int = FALSE)))
  expect_identical(rownames(quantile(by, probs)), c("g=a", "g=b"))
  expect_identical(median(by), data.frame(strata = factor(c("g=a", "g=b")),
                                          median = unname(quantile(km_g, 0.5, conf.int = FALSE)[, 1]),
                                          lower = NA_real_, upper = NA_real_))
  # a curve that stays above 1 - p (the mass beyond the outcome model's last
  # event time) has no p-quantile
  out <- quietly(qbridge_survival(fit_registry(sample_registry())))
  expect_identical(is.na(quietly(quantile(out, c(0.5, 1)))), c("50" = FALSE, "100" = TRUE))
  expect_error(quantile(out, 1.5), "`probs` must be probabilities", class = "qbridge_error")
})

test_that("summary(times =) reads the curve between its rows as qbridge_survival(times =) gives it", {
  skip_if_not_installed("survival")
  d <- km_registry()
  fit <- fit_km(d)
  by <- quietly(qbridge_survival(fit, by = ~ z))
  expect_identical(summary(by), by)
  at <- c(0.01, 0.33, 0.9, 2.5)
  got <- summary(by, times = at)
  ref <- quietly(qbridge_survival(fit, times = at, by = ~ z))
  expect_equal(got$surv, ref$surv, tolerance = 1e-13)
  expect_identical(got[c("time", "n.risk", "n.event", "strata")], ref[c("time", "n.risk", "n.event", "strata")])
  expect_identical(attr(got, "strata"), attr(by, "strata"))
})

test_that("print shows n, events and the median; plot starts at the data; tidy and glance", {
  skip_if_not_installed("survival")
  d <- km_registry(80, seed = 32)
  d$Q <- d$Q + 60
  d$TT <- d$TT + 60
  fit <- fit_km(d)
  by <- quietly(qbridge_survival(fit, by = ~ z))
  expect_snapshot(print(by, max_rows = 4))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(by), by)
  first <- min(d$Q)
  expect_equal(graphics::par("usr")[1], first - 0.04 * (max(by$time) - first))
  skip_if_not_installed("generics")
  tidied <- generics::tidy(by)
  expect_named(tidied, c("time", "n.risk", "n.event", "n.censor", "estimate", "std.error",
                         "conf.low", "conf.high", "strata"))
  expect_identical(tidied$estimate, by$surv)
  glanced <- generics::glance(by)
  expect_identical(glanced$median, unname(quietly(quantile(by, 0.5))[, 1]))
  expect_identical(glanced$events, unname(attr(by, "n_events")))
  expect_identical(nrow(generics::glance(quietly(qbridge_survival(fit)))), 1L)
})

test_that("the restricted mean is the area under each group's curve, with differences and ratios against the first", {
  skip_if_not_installed("survival")
  d <- km_registry()
  fit <- fit_km(d)
  tau <- 1.5
  r <- quietly(qbridge_rmst(fit, tau = tau, by = ~ z))
  expect_s3_class(r, "qbridge_rmst")
  expect_identical(r$term, c("rmst", "rmst", "difference", "ratio"))
  expect_identical(r$strata, c("z=0", "z=1", "z=1 vs z=0", "z=1 vs z=0"))
  by <- quietly(qbridge_survival(fit, by = ~ z))
  area <- vapply(c("z=0", "z=1"), function(g) {
    rows <- by[by$strata == g & by$time <= tau, ]
    steps <- diff(c(0, rows$time, tau))
    sum(c(1, rows$surv) * steps)
  }, 0)
  expect_equal(r$estimate[1:2], unname(area), tolerance = 1e-12)
  expect_equal(r$estimate[3:4], c(area[2] - area[1], area[2] / area[1]), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(qbridge_rmst(fit, tau = tau)$strata, "all")
  out <- fit_registry(sample_registry())
  last <- max(out$censoring$model$time)
  expect_error(qbridge_rmst(out, tau = last + 1), "beyond the outcome model's last event time",
               class = "qbridge_error")
  expect_error(qbridge_rmst(fit, tau = c(1, 2)), "`tau` must be", class = "qbridge_error")
})

test_that("the Cox model is coxph() of the weighted sample, the same on rows summed within patterns", {
  skip_if_not_installed("survival")
  d_km <- km_registry()
  d_out <- sample_registry()
  for (fit in list(fit_km(d_km), fit_registry(d_out))) {
    s <- quietly(qbridge_sample(fit))
    for (f in list(~ z + x, ~ z)) {
      ref <- survival::coxph(stats::update(f, survival::Surv(time, event) ~ .), data = s,
                             weights = mass, ties = "breslow")
      expect_equal(coef(quietly(qbridge_coxph(fit, f))), coef(ref), tolerance = 1e-8)
    }
  }
  cx <- quietly(qbridge_coxph(fit_registry(d_out), ~ group, data = d_out))
  expect_identical(cx$table$term, "grouplow")
  expect_error(qbridge_coxph(fit_km(d_km), Surv(TT, status) ~ z), "one-sided formula",
               class = "qbridge_error")
  expect_error(qbridge_coxph(fit_km(d_km), ~ age), "`formula` uses `age`", class = "qbridge_error")
})
