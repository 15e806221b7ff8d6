# The terms of the two Cox models a user writes, `outcome = ~ ...` of
# ipcw = "outcome" and the formula of qbridge_coxph(): fitted as coxph() fits
# them (strata() a baseline per stratum, every other term as model.matrix()
# expands it, a dropped column named), or refused by name.

registry_outcome <- function(...) {
  quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = registry_sim,
                  ipcw = "outcome", ngrid = 50, ...))
}

test_that("qbridge_coxph() with strata(), factors, interactions and splines is coxph() of the weighted sample", {
  skip_if_not_installed("survival")
  # coxph() knows strata() when survival is attached, as a user has it
  withr::local_package("survival")
  # small samples, whose sample keeps every event time however its rows are
  # summed (see the section Coarsening of qbridge_sample())
  d_out <- sample_registry()
  d_km <- km_registry()
  fits <- list(outcome = list(fit = fit_registry(d_out), d = d_out, g = "group"),
               km = list(fit = fit_km(d_km), d = d_km, g = "g"))
  for (name in names(fits)) {
    fit <- fits[[name]]$fit
    d <- fits[[name]]$d
    d$g <- d[[fits[[name]]$g]]
    s <- quietly(qbridge_sample(fit, data = d))
    # the spline's knots are those of all the subjects, as coxph() would have
    # them from data of one row per subject
    knots <- attributes(splines::ns(d$x, df = 2))[c("knots", "Boundary.knots")]
    cases <- list(
      strata = list(f = ~ x + strata(z), ref = ~ x + strata(z)),
      factor_interaction = list(f = ~ g * z, ref = ~ g * z),
      spline = list(f = ~ splines::ns(x, df = 2) + strata(z),
                    ref = ~ splines::ns(x, knots = knots$knots,
                                        Boundary.knots = knots$Boundary.knots) + strata(z)))
    for (case in names(cases)) {
      label <- paste(name, case)
      cx <- quietly(qbridge_coxph(fit, cases[[case]]$f, data = d))
      ref <- survival::coxph(stats::update(cases[[case]]$ref, survival::Surv(time, event) ~ .),
                             data = s, weights = mass, ties = "breslow")
      expect_equal(unname(coef(cx)), unname(coef(ref)), tolerance = 1e-8, label = label)
    }
  }
  fit <- fits$outcome$fit
  # the strata are named, and the term strata(z)z=1 is gone
  cx <- quietly(qbridge_coxph(fit, ~ x + strata(z)))
  expect_identical(cx$table$term, "x")
  expect_identical(cx$strata, c("z=0", "z=1"))
  expect_match(paste(utils::capture.output(print(cx)), collapse = "\n"),
               "a baseline hazard for each of 2 strata (z=0; z=1)", fixed = TRUE)
  expect_error(quietly(qbridge_coxph(fit, ~ strata(z))), "no term besides strata()",
               class = "qbridge_error")
})

test_that("a column that coxph() drops is reported by name, not as 0, in both models", {
  skip_if_not_installed("survival")
  # 47% of the entries of registry_sim are 0: two of the spline's knots coincide
  d <- registry_sim
  w <- expect_warning(fit <- quietly(qbridge(
    survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "outcome", ngrid = 200,
    outcome = ~ x + splines::ns(Q, 3)), except = "qbridge_dropped_column"),
    class = "qbridge_dropped_column")
  cox <- survival::coxph(survival::Surv(Q, TT, status) ~ x + splines::ns(Q, 3), data = d,
                         control = survival::coxph.control(timefix = FALSE))
  dropped <- names(coef(cox))[is.na(coef(cox))]
  expect_length(dropped, 1L)
  expect_match(conditionMessage(w), sprintf("outcome model.*drops 1 column \\(`%s`\\)",
                                            gsub("([().])", "\\\\\\1", dropped)))
  expect_identical(w$arg, "outcome")
  expect_equal(fit$censoring$model$coef[!is.na(coef(cox))], coef(cox)[!is.na(coef(cox))],
               tolerance = 1e-8)
  # the Cox model of the weighted sample: NA, as coxph() has it
  w <- expect_warning(cx <- boot_muffle_fit(qbridge_coxph(fit, ~ z + splines::ns(Q, 3), data = d)),
                      class = "qbridge_dropped_column")
  expect_identical(w$arg, "formula")
  expect_identical(sum(is.na(coef(cx))), 1L)
  expect_match(conditionMessage(w), names(coef(cx))[is.na(coef(cx))], fixed = TRUE)
  expect_true(is.na(cx$table$estimate[is.na(coef(cx))]))
})

test_that("terms that cannot be honoured are refused by name in both models", {
  skip_if_not_installed("survival")
  fit <- registry_outcome()
  terms <- c(cluster = "cluster(z)", tt = "tt(x)", frailty = "frailty(z)",
             ridge = "ridge(x)", pspline = "pspline(x)", offset = "offset(x)",
             interaction = "strata(z):x")
  for (name in names(terms)) {
    rhs <- stats::as.formula(paste("~ x +", terms[[name]]))
    shown <- if (name == "interaction") "strata() inside an interaction" else sprintf("a %s() term", name)
    err <- expect_error(quietly(qbridge_coxph(fit, rhs)), shown, fixed = TRUE,
                        class = "qbridge_error", label = name)
    expect_identical(err$arg, "formula")
    err <- expect_error(registry_outcome(outcome = rhs), shown, fixed = TRUE,
                        class = "qbridge_error", label = name)
    expect_identical(err$arg, "outcome")
  }
})

test_that("strata() in `outcome` gives each stratum its own Breslow baseline (flchain)", {
  skip_if_not_installed("survival")
  withr::local_package("survival")
  d <- survival::flchain
  d$entry <- d$age
  d$exit <- d$age + d$futime / 365.25
  d <- d[d$exit > d$entry, ]
  qtime <- seq(50, 101, by = 1)
  fit <- quietly(qbridge(survival::Surv(entry, exit, death) ~ sex | sex, data = d,
                         ipcw = "outcome", qtime = qtime, outcome = ~ kappa + strata(sex)))
  cox <- survival::coxph(survival::Surv(entry, exit, death) ~ kappa + strata(sex), data = d,
                         control = survival::coxph.control(timefix = FALSE))
  expect_equal(fit$censoring$model$coef, coef(cox), tolerance = 1e-9)
  # S_i(t) of a censored woman and a censored man, against survfit() of the
  # stratified model with Breslow's baseline
  model <- fit$censoring$model
  for (who in c(which(d$sex == "F" & d$death == 0)[1], which(d$sex == "M" & d$death == 0)[1])) {
    sf <- suppressWarnings(survival::survfit(cox, newdata = d[who, ], ctype = 1))
    at <- c(80, 90)
    g <- model$strata[who]
    ours <- exp(-Selvarin:::cumhaz_at(model$baselines[[g]], at) * exp(model$lp[who]))
    expect_equal(ours, summary(sf, times = at)$surv, tolerance = 1e-8, ignore_attr = TRUE)
    # and the censoring weight at each grid time from its exit on
    later <- qtime >= d$exit[who]
    S <- function(t) exp(-Selvarin:::cumhaz_at(model$baselines[[g]], t) * exp(model$lp[who]))
    expect_equal(fit$inputs$ipcw[who, later], S(qtime[later]) / S(d$exit[who]),
                 tolerance = 1e-14, ignore_attr = TRUE)
  }
  # without covariates, a stratum's weights are those of a fit to its
  # subjects alone: no other stratum enters its baseline
  strat <- quietly(qbridge(survival::Surv(entry, exit, death) ~ sex | sex, data = d,
                           ipcw = "outcome", qtime = qtime, outcome = ~ strata(sex)))
  women <- d$sex == "F"
  alone <- quietly(qbridge(survival::Surv(entry, exit, death) ~ 1 | 1, data = d[women, ],
                           ipcw = "outcome", qtime = qtime, outcome = ~ 1))
  expect_equal(strat$inputs$ipcw[women, ], alone$inputs$ipcw, tolerance = 1e-14,
               ignore_attr = TRUE)
  # the bootstrap refits and replays the strata
  b <- suppressWarnings(suppressMessages(qbridge_boot(strat, R = 4, seed = 1)))
  by_sex <- quietly(qbridge_survival(b, times = c(80, 90), by = ~ sex))
  expect_false(anyNA(by_sex$lower))
})

test_that("a stratum of the outcome model without an event is refused by name", {
  skip_if_not_installed("survival")
  d <- registry_sim
  d$site <- ifelse(seq_len(nrow(d)) <= 5, "small", "large")
  d$status[d$site == "small"] <- 0
  err <- expect_error(quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                      ipcw = "outcome", ngrid = 50,
                                      outcome = ~ x + strata(site))),
                      "stratum site=small of the outcome model has no event", fixed = TRUE,
                      class = "qbridge_error")
  expect_identical(err$arg, "outcome")
})
