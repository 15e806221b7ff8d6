# The latent-factor treatment of censoring for proxy fits (Z != W),
# R/censoring-proximal.R, on the simulator's proximal design.

proximal_inputs <- function(d) {
  has_a <- "a" %in% names(d)
  Z <- cbind("(Intercept)" = 1, a = if (has_a) d$a, z = d$z)
  W <- cbind("(Intercept)" = 1, a = if (has_a) d$a, w = d$w)
  list(Z = Z, W = W)
}

test_that("the proxies and the shared covariates are told apart, and Z = W is refused", {
  d <- simulate_truncated(200, "proximal", p_a = 0.5, beta_a = 0.05, gamma_a = 0.3,
                          followup_max = 2, seed = 3)
  x <- proximal_inputs(d)
  cols <- latent_columns(x$Z, x$W)
  expect_equal(unname(cols$proxies), unname(cbind(d$z, d$w)))
  expect_equal(unname(cols$covariates[, 1]), d$a)
  err <- expect_error(latent_columns(x$Z, x$Z), class = "qbridge_error")
  expect_match(conditionMessage(err), "ipcw = \"outcome\"", fixed = TRUE)
  expect_identical(err$arg, "Z")
  # a proxy in W only is not enough: the factor's scale is set by Z
  expect_error(latent_columns(x$Z[, 1:2], x$W), class = "qbridge_error")
})

test_that("the likelihood's gradient is the derivative of the likelihood", {
  # with a shared covariate and an entry value held by many subjects, so that
  # every block of parameters is used; for each law of the factor, with the
  # factor's effect on the hazard proportional or free by groups of pieces
  d <- simulate_truncated(300, "proximal", p_a = 0.5, beta_a = 0.05, gamma_a = 0.3,
                          followup_max = 2, seed = 4)
  x <- proximal_inputs(d)
  cols <- latent_columns(x$Z, x$W)
  case_weights <- runif(nrow(d), 0.5, 1.5)
  cases <- data.frame(base_df = c(0, 3, Inf, Inf), groups = c(4L, 1L, 1L, 3L))
  for (k in seq_len(nrow(cases))) {
    des <- latent_design(d$Q, d$TT, d$status, cols$proxies, cols$covariates,
                         case_weights, support = 8L, pieces = 4L, spline_df = 3L,
                         base_df = cases$base_df[k], effect_groups = cases$groups[k])
    layout <- latent_layout(des)
    expect_true(all(layout[c("nu2", "theta", "gx")] > 0))
    expect_identical(unname(layout["gamma"]), cases$groups[k])
    set.seed(5)
    theta <- latent_start(des) + rnorm(sum(layout), sd = 0.1)
    analytic <- latent_evaluate(theta, des)$gradient
    numeric_gradient <- vapply(seq_along(theta), function(j) {
      h <- 1e-6
      up <- theta
      down <- theta
      up[j] <- up[j] + h
      down[j] <- down[j] - h
      (latent_evaluate(up, des, FALSE)$value - latent_evaluate(down, des, FALSE)$value) / (2 * h)
    }, 0)
    expect_equal(analytic, numeric_gradient, tolerance = 1e-5,
                 label = sprintf("gradient (base_df %s, %d groups)", cases$base_df[k],
                                 cases$groups[k]))
  }
})

test_that("the fitted model recovers the design, and its weights are conditional survival", {
  d <- simulate_proximal(2500, "A", seed = 6)
  x <- proximal_inputs(d)
  model <- latent_factor_fit(d$Q, d$TT, d$status, x$Z, x$W)
  expect_equal(model$convergence, 0L)
  expect_equal(rowSums(model$posterior), rep(1, nrow(d)))
  # proxies' noise 0.5 each; the factor's effect on the event 0.8
  expect_equal(unname(model$sd), c(0.5, 0.5), tolerance = 0.15)
  expect_equal(model$gamma, 0.8, tolerance = 0.25)
  # the posterior follows the factor
  expect_gt(cor(drop(model$posterior %*% model$u), d$u), 0.7)

  qtime <- quantile(d$Q, seq(0.05, 1, by = 0.05), names = FALSE)
  ipcw <- latent_factor_weights(model, qtime)
  censored <- d$status == 0
  after <- outer(d$TT, qtime, `<=`) & censored
  expect_true(all(ipcw[!after] == 1))
  expect_true(all(ipcw[after] > 0 & ipcw[after] <= 1))
  # non-increasing along the grid for each censored subject
  steps <- t(apply(ipcw[censored, , drop = FALSE], 1, diff))
  expect_true(all(steps <= 1e-12))
})

test_that("the curve from the bridge and the latent-factor spread is near the truth", {
  # One registry of design A (73% censored, follow-up at most 2 after entries
  # over 10 years) at n = 4000: the delayed-entry KM misses by about 0.1 at
  # the median, the default "outcome" model by about 0.05; the latent-factor
  # treatment stays within 0.05 (its bias over 100 registries is in
  # bench/proximal-censoring.R).
  d <- simulate_proximal(4000, "A", seed = 7)
  x <- proximal_inputs(d)
  times <- c(0.75, 1.5, 2.8)
  truth <- attr(d, "truth")$surv(times)
  exit <- proximal_exit(d$TT, d$status)
  qtime <- qbridge_fit(exit, d$Q, x$Z, x$W, ngrid = 100, keep = "coef")$qtime
  built <- build_latent_censoring(d$Q, d$TT, d$status, rep(1, nrow(d)), qtime, x$Z, x$W)
  expect_identical(built$exit, exit)
  expect_equal(built$value$window, 2, tolerance = 0.01)
  fit <- suppressWarnings(qbridge_fit(built$exit, d$Q, x$Z, x$W, qtime = qtime,
                                      ipcw = built$ipcw))
  curve <- latent_factor_curve(built$value$model, fit$B, x$Z, fit$qtime, times)
  expect_lt(max(abs(curve - truth)), 0.05)
  km <- summary(survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d),
                times = times)$surv
  expect_gt(max(abs(km - truth)), 0.06)
})

test_that("the spread of candidate curves warns only beyond the window and above the noise", {
  times <- c(1, 2, 4)
  curves <- cbind(latent = c(0.9, 0.7, 0.4), outcome = c(0.91, 0.74, 0.5))
  se <- matrix(0.01, 3, 2)
  expect_warning(out <- proximal_spread(curves, times, window = 1.5, se = se),
                 class = "qbridge_beyond_followup")
  expect_equal(out$spread, c(0.01, 0.04, 0.1))
  expect_equal(out$beyond, c(FALSE, TRUE, TRUE))
  expect_equal(out$high_from, rep("outcome", 3))
  # within the noise, or inside the window, no warning
  expect_no_warning(proximal_spread(curves, times, window = 5, se = se))
  expect_no_warning(proximal_spread(curves, times, window = 1.5, se = se * 10))
  expect_error(proximal_spread(unname(curves), times, 1.5), class = "qbridge_error")
  d <- data.frame(Q = c(0.5, 1, 3), TT = c(1, 2.5, 3.2))
  expect_equal(proximal_window(d$Q, d$TT), 0.5 + 1.5)
})

test_that("a factor of two groups is read by the spline law, which BIC keeps, and by the free law", {
  # Two-point factor, precise Z: the Gaussian law makes the proxies seem to
  # depend on the shared covariate and understates the factor's effect on
  # the event (0.9); the spline law and the free law on the grid do neither.
  d <- simulate_truncated(3000, "proximal", tau = 8, alpha = 0.05, beta = 0.2,
                          u_law = "two_point", u_par = list(values = c(0, 1.5), prob = 0.4),
                          sd_z = 0.35, sd_w = 0.8, lambda = 0.15, gamma = 0.9, shape = 0.8,
                          p_a = 0.5, beta_a = 0.05, gamma_a = 0.4, followup_max = 1.5,
                          seed = 8)
  x <- proximal_inputs(d)
  model <- latent_factor_select(d$Q, d$TT, d$status, x$Z, x$W)
  expect_identical(model$choice, "spline")
  expect_equal(model$gamma, 0.9, tolerance = 0.15)
  expect_gt(abs(model$candidates$gaussian$gamma - 0.9), abs(model$gamma - 0.9))
  free <- latent_factor_fit(d$Q, d$TT, d$status, x$Z, x$W, support = 20L, base_df = Inf)
  for (m in list(model, free)) {
    # within about 2.5 standard errors of the factor's effect at this size
    expect_lt(abs(m$gamma - 0.9), 0.2)
    posterior_mean <- drop(m$posterior %*% m$u)
    expect_equal(as.vector(tapply(posterior_mean, d$u, mean)), c(0, 1.5), tolerance = 0.1)
  }
  # the free law also reads the proxies' noise (0.35, 0.8) and W's loading (1)
  expect_equal(unname(free$sd), c(0.35, 0.8), tolerance = 0.1)
  expect_equal(unname(free$loading), c(1, 1), tolerance = 0.05)
})

test_that("a search stopped short says so, and a finished one has a vanishing gradient", {
  d <- simulate_truncated(400, "proximal", followup_max = 2, seed = 9)
  x <- proximal_inputs(d)
  expect_warning(short <- latent_factor_fit(d$Q, d$TT, d$status, x$Z, x$W, base_df = Inf,
                                            support = 10L, maxit = 5L),
                 class = "qbridge_latent_convergence")
  expect_identical(short$convergence, 1L)
  expect_gt(short$max_gradient, 1e-5)
  full <- latent_factor_fit(d$Q, d$TT, d$status, x$Z, x$W, base_df = Inf, support = 10L)
  expect_identical(full$convergence, 0L)
  expect_lt(full$max_gradient, 1e-5)
  expect_gt(full$loglik, short$loglik)
})
