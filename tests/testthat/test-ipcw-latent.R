# ipcw = "latent": the latent-factor model of the event for proxy fits with
# censoring (R/latent-factor-model.R, R/censoring-latent.R,
# R/latent-spread.R), on the simulator's proximal design with
# administrative censoring (follow-up at most 2 after entries spread over
# 10 years).

# A small model, for the tests of the mechanics rather than of the answer.
small_latent <- list(support = 8L, pieces = 4L, spline_df = 3L)

latent_sim <- function(n, seed, ...) {
  Selvarin:::simulate_proximal(n, "A", seed = seed, ...)
}

test_that("the likelihood's gradient is the derivative of the likelihood", {
  # a shared covariate and an entry value held by many subjects (the time
  # origin), so that every block of parameters is used; case weights
  d <- latent_sim(250, seed = 4, p_a = 0.5, beta_a = 0.05, gamma_a = 0.3)
  cols <- Selvarin:::latent_columns(cbind(1, a = d$a, z = d$z), cbind(1, a = d$a, w = d$w))
  expect_equal(unname(cols$proxies), unname(cbind(d$z, d$w)))
  expect_equal(unname(cols$covariates[, 1]), d$a)
  case_weights <- runif(nrow(d), 0.5, 1.5)
  cases <- list(
    list(base_df = Inf, atom_by_x = TRUE, effect_groups = 1L, cut_rule = "events"),
    list(base_df = 0, atom_by_x = FALSE, effect_groups = 2L, cut_rule = "spread"),
    list(base_df = 3, atom_by_x = TRUE, effect_groups = 1L, cut_rule = "events"))
  for (case in cases) {
    control <- Selvarin:::latent_factor_control(c(small_latent, case))
    des <- Selvarin:::latent_design(d$Q, d$TT, d$status, cols$proxies, cols$covariates,
                                    case_weights, control)
    layout <- Selvarin:::latent_layout(des)
    expect_true(all(layout[c("nu2", "theta", "gx")] > 0))
    set.seed(5)
    theta <- Selvarin:::latent_start(des) + rnorm(sum(layout), sd = 0.1)
    value <- function(t) Selvarin:::latent_evaluate(t, des, FALSE, ridge = 0.3)$value
    numeric_gradient <- vapply(seq_along(theta), function(j) {
      step <- replace(numeric(length(theta)), j, 1e-6)
      (value(theta + step) - value(theta - step)) / 2e-6
    }, 0)
    expect_equal(Selvarin:::latent_evaluate(theta, des, ridge = 0.3)$gradient,
                 numeric_gradient, tolerance = 1e-5,
                 label = sprintf("gradient (base_df %s, %d groups, %s cuts)", case$base_df,
                                 case$effect_groups, case$cut_rule))
  }
})

test_that("Z = W and unknown settings are refused, naming what to change", {
  d <- latent_sim(200, seed = 1)
  err <- expect_error(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d,
                              ipcw = "latent"),
                      class = "qbridge_error")
  expect_identical(err$arg, "ipcw")
  expect_match(conditionMessage(err), "ipcw = \"outcome\"", fixed = TRUE)
  # a proxy in W alone is not enough either: the factor's scale is set by Z
  err <- expect_error(qbridge(survival::Surv(Q, TT, status) ~ 1 | w, data = d,
                              ipcw = "latent"),
                      class = "qbridge_error")
  expect_identical(err$arg, "ipcw")
  withr::local_options(Selvarin.latent_control = list(maxitt = 10))
  err <- expect_error(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                              ipcw = "latent"),
                      "not maxitt", class = "qbridge_error")
  expect_identical(err$arg, "Selvarin.latent_control")
})

test_that("a censored proxy fit without `ipcw` gets the latent model, and says so", {
  withr::local_options(Selvarin.latent_control = small_latent)
  d <- latent_sim(200, seed = 1)
  d$one <- 1
  lines <- function(fit) {
    gsub("\\s+", " ", paste(capture.output(print(fit), summary(fit)), collapse = " "))
  }
  # formula, ipcw, the treatment and whether the fit chose it (NA: refused)
  cases <- list(
    list(survival::Surv(Q, TT, status) ~ z | w, NULL, "latent", TRUE),
    list(survival::Surv(Q, TT, status) ~ z | w, "outcome", "outcome", FALSE),
    list(survival::Surv(Q, TT, one) ~ z | w, NULL, "none", FALSE),
    list(survival::Surv(Q, TT, status) ~ z | z, NULL, NA, NA),
    # a proxy in W alone does not set the factor's scale
    list(survival::Surv(Q, TT, status) ~ 1 | w, NULL, NA, NA))
  for (case in cases) {
    label <- paste(deparse(case[[1]]), format(case[[2]]))
    call <- function() qbridge(case[[1]], data = d, ipcw = case[[2]], ngrid = 30)
    if (is.na(case[[3]])) {
      err <- expect_error(call(), "choose how to treat censoring", class = "qbridge_error",
                          label = label)
      expect_identical(err$arg, "ipcw", label = label)
      next
    }
    fit <- quietly(call())
    expect_identical(fit$censoring$method, case[[3]], label = label)
    expect_identical(fit$censoring$default, case[[4]], label = label)
    said <- lines(fit)
    expect_identical(grepl("treated by ipcw = \"latent\", the default", said), case[[4]],
                     label = label)
    expect_identical(grepl(sprintf("treated by ipcw = \"%s\"", case[[3]]), said),
                     case[[3]] != "none", label = label)
  }
  # the default is the explicit treatment, in qbridge_fit() as in qbridge()
  chosen <- quietly(qbridge_fit(d$TT, d$Q, cbind(1, d$z), cbind(1, d$w), status = d$status,
                                ngrid = 30))
  asked <- quietly(qbridge_fit(d$TT, d$Q, cbind(1, d$z), cbind(1, d$w), status = d$status,
                               ngrid = 30, ipcw = "latent"))
  expect_true(chosen$censoring$default)
  expect_false(asked$censoring$default)
  expect_identical(chosen$B, asked$B)
  expect_identical(chosen$censoring$model, asked$censoring$model)
})

test_that("censored subjects are weighted and spread by their conditional survival", {
  withr::local_options(Selvarin.latent_control = small_latent)
  d <- latent_sim(400, seed = 2)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                         ipcw = "latent", ngrid = 40))
  model <- fit$censoring$model
  expect_identical(fit$censoring$control$support, 8L)
  expect_equal(rowSums(model$posterior), rep(1, nrow(d)))
  # the censored subjects stay in the estimator's risk sets
  expect_identical(fit$inputs$risk_exit, ifelse(d$status == 1, d$TT, Inf))

  # P(T > t | seen, T > X) computed here from the model's parameters: H(t |
  # u) from the pieces of constant hazard, averaged over the posterior
  cumhaz <- function(t, u) {
    width <- pmax(pmin(t, c(model$cuts[-1], Inf)) - model$cuts, 0)
    sum(width * model$hazard) * exp(model$gamma * u)
  }
  cond_surv <- function(i, t) {
    sum(model$posterior[i, ] * vapply(model$u, function(u) {
      exp(-(cumhaz(t, u) - cumhaz(d$TT[i], u)))
    }, 0))
  }
  censored <- which(d$status == 0)
  k <- 30L
  at_k <- censored[d$TT[censored] <= fit$qtime[k]]
  expect_equal(fit$inputs$ipcw[at_k, k], vapply(at_k, cond_surv, 0, t = fit$qtime[k]))
  later <- censored[d$TT[censored] > fit$qtime[k]]
  expect_true(all(fit$inputs$ipcw[later, k] == 1))
  expect_true(all(fit$inputs$ipcw[d$status == 1, ] == 1))

  # The curve: each event at its exit with mass q_i(X_i); each censored
  # subject's mass q_i(u) dF_i(u) over its future up to the last event
  # time, q constant between grid times, and the rest kept beyond it.
  times <- c(0.5, 1.5, 3)
  last <- max(d$TT[d$status == 1])
  q_at <- function(i, t) {
    row <- findInterval(t, fit$qtime, left.open = TRUE) + 1L
    exp(sum(c(1, d$z[i]) * fit$B[row, ]))
  }
  beyond <- function(t) {
    events <- which(d$status == 1 & d$TT > t)
    mass <- sum(vapply(events, function(i) q_at(i, d$TT[i]), 0))
    for (i in censored) {
      if (d$TT[i] >= last) {
        mass <- mass + 1
        next
      }
      breaks <- sort(unique(c(d$TT[i], fit$qtime[fit$qtime > d$TT[i] & fit$qtime < last],
                              times[times > d$TT[i] & times < last], last)))
      surv <- vapply(breaks, function(b) cond_surv(i, b), 0)
      fall <- -diff(surv) * vapply(breaks[-1], function(b) q_at(i, b), 0)
      mass <- mass + sum(fall[breaks[-1] > t]) + surv[length(surv)]
    }
    mass
  }
  expect_equal(quietly(qbridge_survival(fit, times = times))$surv,
               vapply(times, beyond, 0) / beyond(0), tolerance = 1e-10)
})

test_that("the censored subjects' imputed status is closer to the truth than the default's", {
  # What the treatment adds is a censored subject's P(T > t | entry, z, w,
  # T > X), which the design gives in closed form up to an integral over U
  # (uniform on (0, 2)): its prior times the proxies' normal densities, the
  # entry's density given U (an atom at 0) and S(X | U). The default outcome
  # model, a Cox model in z, misses how entry and w inform U. A curve on one
  # registry of this size is not a fair judge: the bridge's own noise (a
  # standard deviation of about 0.05 at n = 1000) is larger than the gap
  # between the treatments (about 0.04), which bench/README.md measures over
  # many registries. The imputations are compared over every censored
  # subject at 8 grid times instead; on seeds 1, 2 and 8 at n = 500 and
  # 1000 the latent model's mean absolute error was 0.027-0.046 against
  # the default's 0.040-0.083, lower in all six.
  d <- latent_sim(1000, seed = 1)
  p <- attr(d, "truth")$parameters
  u <- (seq_len(400) - 0.5) / 200
  surv_u <- function(t) exp(-p$lambda * exp(p$gamma * u) * t^p$shape)
  truth <- function(i, t) {
    hazard <- p$alpha + p$beta * u
    entry <- if (d$Q[i] == 0) exp(-hazard * p$tau) else hazard * exp(-hazard * (p$tau - d$Q[i]))
    posterior <- dnorm(d$z[i], u, p$sd_z) * dnorm(d$w[i], u, p$sd_w) * entry * surv_u(d$TT[i])
    sum(posterior * surv_u(t) / surv_u(d$TT[i])) / sum(posterior)
  }
  fits <- lapply(c(latent = "latent", outcome = "outcome"), function(ipcw) {
    quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ipcw = ipcw,
                    ngrid = 40))
  })
  errors <- list(latent = numeric(), outcome = numeric())
  for (k in seq(5L, 40L, by = 5L)) {
    t <- fits$latent$qtime[k]
    i <- which(d$status == 0 & d$TT <= t)
    expected <- vapply(i, truth, 0, t = t)
    for (m in names(fits)) errors[[m]] <- c(errors[[m]], fits[[m]]$inputs$ipcw[i, k] - expected)
  }
  expect_gt(length(errors$latent), 1000L)
  expect_lt(mean(abs(errors$latent)), mean(abs(errors$outcome)))
})

test_that("the factor's effect has the standard error of the information, and warns when lost", {
  withr::local_options(Selvarin.latent_control = small_latent)
  d <- latent_sim(200, seed = 1)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ngrid = 30))
  model <- fit$censoring$model
  # the information by second differences of the likelihood itself
  cols <- Selvarin:::latent_columns(cbind(1, z = d$z), cbind(1, w = d$w))
  control <- fit$censoring$control
  des <- Selvarin:::latent_design(d$Q, d$TT, d$status, cols$proxies, cols$covariates,
                                  rep(1, nrow(d)), control)
  value <- function(t) nrow(d) * Selvarin:::latent_evaluate(t, des, FALSE, control$ridge)$value
  h <- 1e-3
  p <- length(model$par)
  unit <- function(j) replace(numeric(p), j, h)
  H <- matrix(0, p, p)
  for (j in seq_len(p)) for (k in seq_len(j)) {
    H[j, k] <- H[k, j] <- (value(model$par + unit(j) + unit(k)) -
                             value(model$par + unit(j) - unit(k)) -
                             value(model$par - unit(j) + unit(k)) +
                             value(model$par - unit(j) - unit(k))) / (4 * h^2)
  }
  gi <- match("gamma", names(Selvarin:::latent_layout(des)))
  gi <- sum(Selvarin:::latent_layout(des)[seq_len(gi - 1L)]) + 1L
  expect_equal(model$gamma_se, sqrt(solve(-H)[gi, gi]), tolerance = 1e-3)
  expect_match(paste(capture.output(summary(fit)), collapse = " "),
               sprintf("standard error %s", format(model$gamma_se, digits = 2)), fixed = TRUE)
  # no effect of the factor on the event: the fit cannot tell it from none,
  # says so with the interval, and every answer says it again
  flat <- latent_sim(200, seed = 1, gamma = 0)
  warned <- expect_warning(
    lost <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = flat, ngrid = 30),
                    except = "qbridge_latent_weak"),
    class = "qbridge_latent_weak")
  expect_match(conditionMessage(warned),
               sprintf("standard error is %.2g", lost$censoring$model$gamma_se), fixed = TRUE)
  expect_warning(quietly(qbridge_survival(lost, times = 1), except = "qbridge_latent_weak"),
                 class = "qbridge_latent_weak")
  # the rule: a warning when the 95% interval reaches 0, or without a
  # standard error
  rule <- list(list(0.8, 0.4, FALSE), list(-0.8, 0.4, FALSE), list(0.8, 0.41, TRUE),
               list(-0.8, 0.41, TRUE), list(0.8, NA_real_, TRUE),
               list(c(0.8, 0.5), c(0.1, 0.3), TRUE))
  for (case in rule) {
    raised <- tryCatch({
      Selvarin:::warn_weak_effect(list(gamma = case[[1]], gamma_se = case[[2]]))
      FALSE
    }, qbridge_latent_weak = function(w) TRUE)
    expect_identical(raised, case[[3]], label = paste(case[[1]], case[[2]], collapse = " "))
  }
})

test_that("a model that does not converge warns, and every answer says it again", {
  withr::local_options(Selvarin.latent_control = c(small_latent, list(maxit = 1L)))
  d <- latent_sim(300, seed = 3)
  warned <- expect_warning(
    fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                           ipcw = "latent", ngrid = 30),
                   except = "qbridge_latent_convergence"),
    class = "qbridge_latent_convergence")
  expect_identical(warned$arg, "ipcw")
  expect_match(conditionMessage(warned), "Selvarin.latent_control = list(maxit = 4)",
               fixed = TRUE)
  expect_warning(quietly(qbridge_survival(fit, times = 1), except = "qbridge_latent_convergence"),
                 class = "qbridge_latent_convergence")
})

test_that("a bootstrap refits the model in each replicate and replays it for answers", {
  withr::local_options(Selvarin.latent_control = small_latent)
  d <- latent_sim(300, seed = 5)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                         ipcw = "latent", ngrid = 30))
  # the settings travel with the fit, not with the session's option
  withr::local_options(Selvarin.latent_control = list(support = 5L))
  times <- c(0.5, 1.5)
  booted <- quietly(boot_quietly(fit, R = 2, seed = 1, times = times))
  band <- booted$boot$bands$survival
  expect_true(all(is.finite(band$se) & band$se > 0))
  # the curve's bands recomputed from what the replicates kept (their
  # model's parameters, no refit) are those the refitted replicates gave
  recipe <- Selvarin:::sample_curve_recipe(booted, times, R = 2L)
  estimate <- quietly(qbridge_survival(booted, times = band$time))$surv
  replayed <- Selvarin:::boot_replay(booted, recipe, estimate)
  expect_equal(replayed$se, unname(band$se[, 1L]))
})
