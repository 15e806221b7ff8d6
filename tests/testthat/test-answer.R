# Every answer built from a fit says what the fit assumes: the fit's own
# diagnostics are raised again once per call and kept on the result, and so
# is the concentration of the weighted sample's mass in each stratum.

# The value of `expr` and how many warnings of each class it raised (all
# muffled).
count_warnings <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, class(w)[1L])
    invokeRestart("muffleWarning")
  })
  list(value = value, counts = table(seen))
}

# What an answer keeps: the attribute "diagnostics", or the element of a Cox
# model.
kept_classes <- function(x) {
  kept <- if (inherits(x, "qbridge_coxph")) x$diagnostics else attr(x, "diagnostics")
  vapply(kept, function(w) class(w)[1L], "")
}

# Every answer of a fit, called as a user calls it; `by` a variable of the
# fit, `t0` a time for a conditional curve, `tau` one for a restricted mean.
answer_calls <- function(by, t0, tau) {
  list(
    curve = function(f) qbridge_survival(f),
    by = function(f) qbridge_survival(f, by = by),
    start = function(f) qbridge_survival(f, start = t0),
    median = function(f) median(suppressWarnings(qbridge_survival(f, by = by))),
    quantile = function(f) quantile(suppressWarnings(qbridge_survival(f)), 0.5),
    rmst = function(f) qbridge_rmst(f, tau = tau, by = by),
    coxph = function(f) qbridge_coxph(f, by),
    sample = function(f) qbridge_sample(f),
    statistic = function(f) {
      suppressMessages(qbridge_boot(f, R = 2, seed = 1, statistic = function(s) {
        sum(s$mass * (s$time > tau)) / sum(s$mass)
      }))$boot$statistic
    })
}

# Every answer of `calls` on `fit` raises the fit's warning of class `cls`
# once and keeps it.
expect_raised_once_and_kept <- function(fit, calls, cls) {
  for (name in names(calls)) {
    got <- count_warnings(calls[[name]](fit))
    expect_identical(got$counts[[cls]], 1L, label = name)
    expect_true(cls %in% kept_classes(got$value), label = name)
  }
}

test_that("Channing House under km: the fit keeps its support warning, print and summary show tau and the share, every answer raises it once and keeps it", {
  skip_if_not_installed("survival")
  skip_if_not_installed("boot")
  ch <- subset(boot::channing, exit > entry)
  made <- count_warnings(suppressMessages(
    qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch, ipcw = "km")))
  fit <- made$value
  expect_identical(made$counts[["qbridge_censoring_support"]], 1L)
  expect_identical(vapply(fit$warnings, function(w) class(w)[1L], ""),
                   "qbridge_censoring_support")
  shown <- paste(utils::capture.output(print(fit)), collapse = " ")
  expect_match(shown, "not supported by these data.*tau = 137.*up to [0-9.]+%")
  expect_match(paste(utils::capture.output(summary(fit)), collapse = " "),
               "not supported by these data.*tau = 137")

  expect_raised_once_and_kept(fit, answer_calls(~ sex, 900, 1000), "qbridge_censoring_support")
})

test_that("Channing House under outcome: the mass one man carries is said by every answer of his stratum, the Cox model's and RMST's too", {
  skip_if_not_installed("survival")
  skip_if_not_installed("boot")
  ch <- subset(boot::channing, exit > entry)
  fit <- quietly(qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch,
                         ipcw = "outcome"))
  expect_length(fit$warnings, 0L)
  # he died at 777 months: a curve from 750 rests on him, one from 900 not
  for (name in names(calls <- answer_calls(~ sex, 750, 1000))) {
    got <- count_warnings(calls[[name]](fit))
    n <- got$counts[["qbridge_mass_concentration"]]
    # one per stratum that is concentrated, at most one per stratum
    expect_true(n >= 1L && n <= 2L, label = name)
    expect_identical(sum(kept_classes(got$value) == "qbridge_mass_concentration"), n,
                     label = name)
  }
  from900 <- count_warnings(qbridge_survival(fit, start = 900))
  expect_length(from900$counts, 0L)
  expect_gt(attr(from900$value, "ess"), 40 * attr(quietly(qbridge_survival(fit)), "ess"))
  # the hazard ratio that disagrees with the delayed-entry Cox model warns
  cox <- count_warnings(qbridge_coxph(fit, ~ sex))$value
  expect_gt(unname(coef(cox)), log(2))
  expect_match(conditionMessage(cox$diagnostics[[1L]]),
               "Cox model's weighted sample, the subject of row \"[0-9]+\" holds")
})

test_that("KMsurv psych under km: the hazard ratio whose sign flips says the mass rests on one subject", {
  skip_if_not_installed("survival")
  skip_if_not_installed("KMsurv")
  psych <- get(utils::data("psych", package = "KMsurv", envir = environment()))
  psych$exit <- psych$age + psych$time
  fit <- quietly(qbridge(survival::Surv(age, exit, death) ~ sex | sex, data = psych,
                         ipcw = "km"))
  got <- count_warnings(qbridge_coxph(fit, ~ sex))
  expect_identical(got$counts[["qbridge_mass_concentration"]], 1L)
  delayed <- survival::coxph(survival::Surv(age, exit, death) ~ sex, data = psych)
  expect_true(sign(coef(got$value)) != sign(stats::coef(delayed)))
  expect_identical(kept_classes(got$value), "qbridge_mass_concentration")
  rmst <- count_warnings(qbridge_rmst(fit, tau = 60, by = ~ sex))
  expect_gte(rmst$counts[["qbridge_mass_concentration"]], 1L)
})

test_that("an outcome model's dropped column is one of the fit's diagnostics: printed, raised once by every answer and kept", {
  skip_if_not_installed("survival")
  d <- sample_registry()
  d$x2 <- 2 * d$x
  made <- count_warnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                 weights = w, ipcw = "outcome", ngrid = 20,
                                 outcome = ~ x + x2))
  fit <- made$value
  expect_identical(made$counts[["qbridge_dropped_column"]], 1L)
  expect_true("qbridge_dropped_column" %in% vapply(fit$warnings, function(w) class(w)[1L], ""))
  expect_match(paste(utils::capture.output(print(fit)), collapse = " "),
               "The fit warned \\(qbridge_dropped_column\\): the outcome model .* drops 1 column \\(`x2`\\)")
  expect_raised_once_and_kept(fit, answer_calls(~ z, 1, 1.5), "qbridge_dropped_column")
})

test_that("an answer of a fit that warned about nothing raises and keeps nothing", {
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt))
  expect_length(fit$warnings, 0L)
  expect_no_warning(s <- qbridge_survival(fit, times = c(1, 2)))
  expect_null(attr(s, "diagnostics"))
  expect_no_warning(m <- median(s))
  expect_null(attr(m, "diagnostics"))
})
