# The research variants of the latent-factor treatment
# (censoring-proximal.R), whose model is the package's (its gradient and
# search are tested in tests/testthat/test-ipcw-latent.R), on the
# simulator's proximal design. Run with the study's functions loaded:
#   Rscript -e 'source("bench/proximal-censoring.R");
#     testthat::test_file("bench/proximal-latent/test-censoring-proximal.R")'

proximal_inputs <- function(d) {
  has_a <- "a" %in% names(d)
  Z <- cbind("(Intercept)" = 1, a = if (has_a) d$a, z = d$z)
  W <- cbind("(Intercept)" = 1, a = if (has_a) d$a, w = d$w)
  list(Z = Z, W = W)
}

test_that("a fit whose proxies cannot identify the factor is refused", {
  d <- simulate_truncated(200, "proximal", followup_max = 2, seed = 3)
  x <- proximal_inputs(d)
  err <- expect_error(latent_factor_fit(d$Q, d$TT, d$status, x$Z, x$Z),
                      class = "qbridge_error")
  expect_match(conditionMessage(err), "ipcw = \"outcome\"", fixed = TRUE)
  # a proxy in W only is not enough: the factor's scale is set by Z
  expect_error(latent_factor_fit(d$Q, d$TT, d$status, x$Z[, 1, drop = FALSE], x$W),
               class = "qbridge_error")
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
  model <- latent_factor_select(d$Q, d$TT, d$status, x$Z, x$W)
  fit <- suppressWarnings(qbridge_fit(exit, d$Q, x$Z, x$W, qtime = qtime,
                                      ipcw = latent_factor_weights(model, qtime)))
  curve <- latent_factor_curve(model, fit$B, x$Z, fit$qtime, times)
  expect_lt(max(abs(curve - truth)), 0.05)
  km <- summary(survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d),
                times = times)$surv
  expect_gt(max(abs(km - truth)), 0.06)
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
