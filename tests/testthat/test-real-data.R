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
    expect_lt(abs(ratio(qbridge_survival(outcome, times = case$times)$surv) - km), 0.02)
    expect_warning(by_km <- quietly_except_support(qbridge(f, data = d, ipcw = "km", ngrid = 200)),
                   class = "qbridge_censoring_support")
    expect_lt(ratio(quietly(qbridge_survival(by_km, times = case$times))$surv), 0.6 * km)
  })
}
