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
  expect_warning(quietly_except_support(
    qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch, ipcw = "km")),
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

test_that("flchain: outcome agrees with the delayed-entry Kaplan-Meier where km falls to half", {
  skip_if_not_installed("survival")
  fl <- subset(survival::flchain, futime > 0)
  fl$exit <- fl$age + fl$futime / 365.25
  f <- survival::Surv(age, exit, death) ~ sex | sex
  ratio <- function(s) s[2] / s[1]
  km <- ratio(delayed_entry_km(survival::Surv(age, exit, death) ~ 1, fl, c(60, 80)))
  outcome <- quietly(qbridge(f, data = fl, ipcw = "outcome", ngrid = 200))
  expect_lt(abs(ratio(qbridge_survival(outcome, times = c(60, 80))$surv) - km), 0.02)
  expect_warning(by_km <- quietly_except_support(qbridge(f, data = fl, ipcw = "km", ngrid = 200)),
                 class = "qbridge_censoring_support")
  expect_lt(ratio(qbridge_survival(by_km, times = c(60, 80))$surv), 0.6 * km)
})
