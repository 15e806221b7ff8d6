# Real registry-like data shipped with survival and boot, beside survival's
# own delayed-entry Kaplan-Meier. Follow-up in these studies ends at their
# close, so ipcw = "km" lacks support and must say so; ipcw = "outcome" with
# an outcome model that holds must agree with the delayed-entry Kaplan-Meier
# where that is the truth it estimates.

delayed_entry_km <- function(formula, data, times) {
  summary(survival::survfit(formula, data = data), times = times)$surv
}

test_that("Channing House: km warns about its support; outcome without covariates is the delayed-entry Kaplan-Meier", {
  skip_if_not_installed("survival")
  skip_if_not_installed("boot")
  ch <- subset(boot::channing, exit > entry)
  times <- c(800, 900, 1000, 1100)
  expect_warning(quietly(
    qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch, ipcw = "km"),
    except = "qbridge_censoring_support"),
    "longest residual follow-up \\(exit - entry\\) is 137", class = "qbridge_censoring_support")
  flat <- quietly(qbridge(survival::Surv(entry, exit, cens) ~ 1 | 1, data = ch,
                          ipcw = "outcome", outcome = ~ 1))
  km <- delayed_entry_km(survival::Surv(entry, exit, cens) ~ 1, ch, times)
  # ages in whole months tie entries with deaths; the estimator counts an
  # entry at t as at risk at t, the Kaplan-Meier does not
  expect_lt(max(abs(qbridge_survival(flat, times = times)$surv - km)), 0.02)

  # with sex, one man who died young carries a fifth of the curve: it says so
  by_sex <- quietly(qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch,
                            ipcw = "outcome", ngrid = 100))
  expect_warning(s <- qbridge_survival(by_sex, times = times), "row \"[0-9]+\" holds",
                 class = "qbridge_mass_concentration")
  expect_gt(attr(s, "max_share"), 0.1)
})

registry_cases <- list(
  list(name = "flchain", times = c(60, 80), data = function() {
    d <- subset(survival::flchain, futime > 0)
    data.frame(entry = d$age, exit = d$age + d$futime / 365.25, event = d$death,
               group = d$sex)
  }),
  list(name = "nafld1", times = c(40, 80), data = function() {
    d <- subset(survival::nafld1, futime > 0)
    data.frame(entry = d$age, exit = d$age + d$futime / 365.25, event = d$status,
               group = d$male)
  })
)

for (case in registry_cases) {
  test_that(sprintf("%s: outcome agrees with the delayed-entry Kaplan-Meier where km falls to half", case$name), {
    skip_if_not_installed("survival")
    d <- case$data()
    f <- survival::Surv(entry, exit, event) ~ group | group
    ratio <- function(s) s[2] / s[1]
    km <- ratio(delayed_entry_km(survival::Surv(entry, exit, event) ~ 1, d, case$times))
    outcome <- quietly(qbridge(f, data = d, ipcw = "outcome", ngrid = 200))
    expect_lt(abs(ratio(quietly(qbridge_survival(outcome, times = case$times))$surv) - km), 0.02)
    expect_warning(by_km <- quietly(qbridge(f, data = d, ipcw = "km", ngrid = 200),
                                    except = "qbridge_censoring_support"),
                   class = "qbridge_censoring_support")
    expect_lt(ratio(quietly(qbridge_survival(by_km, times = case$times))$surv), 0.6 * km)
  })
}

test_that("flchain by sex: survival's names count as survfit counts, tidy() binds to its tidier, km overlays each sex", {
  skip_if_not_installed("survival")
  skip_if_not_installed("broom")
  d <- registry_cases[[1]]$data()
  fit <- quietly(qbridge(survival::Surv(entry, exit, event) ~ group | group, data = d,
                         ipcw = "outcome", ngrid = 100))
  km <- survival::survfit(survival::Surv(entry, exit, event) ~ group, data = d)
  ages <- c(100, 70, 90, 80, 80)
  curves <- quietly(qbridge_survival(fit, times = ages, by = ~ group))
  expect_identical(curves$time, rep(c(70, 80, 90, 100), 2))
  by_survfit <- summary(km, times = c(70, 80, 90, 100), extend = TRUE)
  expect_identical(curves$n.risk, as.integer(by_survfit$n.risk))
  expect_identical(curves$n.event, as.integer(by_survfit$n.event))
  expect_identical(curves$n.event[curves$strata == "group=F" & curves$time == 80], 284L)
  tidied <- generics::tidy(curves)
  expect_identical(tidied$n.censor, as.integer(by_survfit$n.censor))
  bound <- rbind(tidied, as.data.frame(broom::tidy(km)))
  expect_identical(names(bound), names(tidied))
  # from age 80, those followed past it and those at risk at it, as
  # survfit(start.time = 80) counts them
  from80 <- quietly(qbridge_survival(fit, times = c(85, 90), by = ~ group, start = 80))
  km80 <- survival::survfit(survival::Surv(entry, exit, event) ~ group, data = d,
                            start.time = 80)
  table80 <- summary(km80)$table
  expect_identical(unname(attr(from80, "records")), as.integer(table80[, "records"]))
  expect_identical(unname(attr(from80, "n")), as.integer(table80[, "n.start"]))
  expect_identical(unname(attr(from80, "n_events")), as.integer(table80[, "events"]))
  # under integer case weights, the counts are survfit(weights =)'s
  d$w <- rep_len(1:3, nrow(d))
  weighted <- quietly(qbridge(survival::Surv(entry, exit, event) ~ group | group, data = d,
                              weights = w, ipcw = "outcome", ngrid = 100))
  curves_w <- qbridge_survival(weighted, times = ages, by = ~ group)
  km_w <- survival::survfit(survival::Surv(entry, exit, event) ~ group, data = d, weights = w)
  by_survfit_w <- summary(km_w, times = c(70, 80, 90, 100), extend = TRUE)
  expect_equal(curves_w$n.risk, by_survfit_w$n.risk)
  expect_equal(curves_w$n.event, by_survfit_w$n.event)
  expect_gt(curves_w$n.event[2], 1.5 * curves$n.event[2])
  expect_equal(generics::tidy(curves_w)$n.censor, by_survfit_w$n.censor)
  expect_equal(unname(attr(curves_w, "n_events")), unname(summary(km_w)$table[, "events"]))
  from80_w <- qbridge_survival(weighted, times = c(85, 90), by = ~ group, start = 80)
  table80_w <- summary(survival::survfit(survival::Surv(entry, exit, event) ~ group, data = d,
                                         weights = w, start.time = 80))$table
  expect_equal(unname(attr(from80_w, "records")), unname(table80_w[, "records"]))
  expect_equal(unname(attr(from80_w, "n")), unname(table80_w[, "n.start"]))
  expect_equal(unname(attr(from80_w, "n_events")), unname(table80_w[, "events"]))
  # the overlay of plot(km = fit): one delayed-entry curve per sex, from 80
  # for the conditional curves
  overlay <- Selvarin:::delayed_entry_km(fit, attr(from80, "stratum_of"), 2L, 80)
  expect_length(overlay, 2L)
  for (g in 1:2) {
    one <- survival::survfit(survival::Surv(entry, exit, event) ~ 1, start.time = 80,
                             data = d[d$group == levels(d$group)[g], ])
    expect_equal(overlay[[g]]$surv, c(1, one$surv))
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(from80, km = fit), from80)
  expect_error(plot(from80, km = quietly(qbridge(survival::Surv(entry, exit, event) ~ 1 | 1,
                                                  data = d[-1, ], ipcw = "km"))),
               "`km` must be the fit the curves were made from", class = "qbridge_error")
})
