# The doubly robust curve: right when either model is right, its
# refusals, and the weights' curve left as it was.

test_that("with closed-form nuisances the curve is right when one model is, and the wrong single model is not", {
  d <- closed_form_sample(6e4, seed = 11)
  theta <- d$theta(1)
  cases <- list(
    list(truncation = TRUE, event = FALSE, single = "weights"),
    list(truncation = FALSE, event = TRUE, single = "outcome"),
    list(truncation = FALSE, event = FALSE, single = NULL))
  for (case in cases) {
    e <- closed_form_estimates(d, case$truncation, case$event, 1)
    if (is.null(case$single)) {
      # both wrong: no protection left, and the fixture shows it
      expect_gt(abs(e$dr - theta), 10 * e$se)
      next
    }
    expect_lt(abs(e$dr - theta), 3 * e$se)
    # the model that is right alone gets it too; the wrong one alone does not
    expect_lt(abs(e[[case$single]] - theta), 3 * e$se)
    other <- setdiff(c("weights", "outcome"), case$single)
    expect_gt(abs(e[[other]] - theta), 3 * e$se)
  }
})

test_that("a fit whose truncation model drops a covariate gets the truth back from a right event model", {
  # the additive design, with x weighing on entry and on the event: entry
  # depends on z and x, the fit's Z on z alone; the event model (the
  # outcome model) holds both
  cases <- list(list(followup = NULL, seed = 5), list(followup = 1.5, seed = 6))
  times <- c(0.5, 1)
  for (case in cases) {
    d <- Selvarin:::simulate_truncated(3000, "additive", followup_max = case$followup,
                                       beta_x = 3, gamma_x = 1.5, seed = case$seed)
    truth <- attr(d, "truth")$surv(times)
    fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d,
                           ipcw = "outcome", outcome = ~ z + x))
    dr <- quietly(qbridge_survival(fit, times = times, method = "dr"))
    weights <- quietly(qbridge_survival(fit, times = times))
    expect_true(all(abs(dr$surv - truth) < 3 * dr$std.err))
    # the weights alone are off, outside the doubly robust curve's 95%
    # interval (whose std.err carries both models' estimation)
    expect_true(all(abs(weights$surv - dr$surv) > 1.96 * dr$std.err))
  }
})

test_that("a conditional curve is the ratio of the curve's values, and blocks of times change nothing", {
  d <- Selvarin:::simulate_truncated(600, "additive", followup_max = 1.5, seed = 3)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome"))
  times <- c(0.3, 0.6, 1, 1.5)
  whole <- quietly(qbridge_survival(fit, times = times, method = "dr"))
  after <- quietly(qbridge_survival(fit, times = times[-1], start = times[1], method = "dr"))
  expect_equal(after$surv, whole$surv[-1] / whole$surv[1], tolerance = 1e-12)
  blocked <- withr::with_options(list(Selvarin.replay_cells = 2 * nrow(d)),
                                 quietly(qbridge_survival(fit, times = times, method = "dr")))
  expect_equal(blocked$surv, whole$surv, tolerance = 1e-12)
  expect_equal(blocked$std.err, whole$std.err, tolerance = 1e-12)
  # by group: every stratum's curve from its own subjects' terms
  by_z <- quietly(qbridge_survival(fit, times = times, by = ~ z, method = "dr"))
  expect_identical(levels(by_z$strata), c("z=0", "z=1"))
  expect_true(all(by_z$surv[by_z$strata == "z=0"] > by_z$surv[by_z$strata == "z=1"]))
})

test_that("the influence function holds the bridge's estimation: derivatives in B and in a subject's weight", {
  # Each subject's influence on the curve is the derivative of the curve in
  # its case weight, with the bridge refitted and the event model held; the
  # curve's derivative in B is its finite difference. Under censoring the
  # bridge's weight matrix is held too, by refitting with it as a matrix.
  cases <- list(list(followup = NULL, by_z = TRUE, start = NULL),
                list(followup = 1.5, by_z = FALSE, start = 0.3))
  times <- c(0.5, 1, 2)
  for (case in cases) {
    d <- Selvarin:::simulate_truncated(150, "additive", followup_max = case$followup, seed = 3)
    n <- nrow(d)
    Z <- cbind(1, d$z, d$x)
    ipcw <- if (!is.null(case$followup)) "outcome"
    fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, status = d$status, ipcw = ipcw, ngrid = 15))
    inputs <- Selvarin:::fit_curve_inputs(fit)
    inputs$W <- fit$inputs$W
    model <- Selvarin:::dr_event_model(fit$censoring, inputs)
    event <- d$status == 1
    code <- if (case$by_z) d$z + 1L else rep(1L, n)
    n_strata <- max(code)
    w <- rep(1, n)
    curve <- function(B, w) {
      inputs$B <- B
      Selvarin:::dr_curve_moments(inputs, model, event, times, case$start, w, code, n_strata)
    }
    estimate <- curve(fit$B, w)
    bridge <- Selvarin:::dr_bridge_derivatives(inputs, model, event, times, case$start, w,
                                               code, n_strata, estimate)
    gamma <- Selvarin:::dr_bridge_gamma(bridge$A, bridge$M, bridge$derivative)
    J <- length(fit$qtime)
    h <- 1e-5
    for (k in c(2L, 6L, 9L, 14L)) for (l in 1:3) {
      up <- down <- fit$B
      up[k, l] <- up[k, l] + h
      down[k, l] <- down[k, l] - h
      fd <- as.vector(curve(up, w)$surv - curve(down, w)$surv) / (2 * h)
      expect_equal(bridge$derivative[k + (l - 1L) * J, ], fd, tolerance = 1e-6)
    }
    influence <- Selvarin:::dr_curve_influence(inputs, model, event, seq_len(n), times,
                                               case$start, w, code, n_strata, estimate,
                                               gamma)
    refit <- function(w) {
      quietly(qbridge_fit(pmin(fit$inputs$risk_exit, 1e6), d$Q, Z, Z, weights = w,
                          ipcw = if (!is.null(ipcw)) fit$inputs$ipcw, qtime = fit$qtime))$B
    }
    expect_identical(refit(w), fit$B)
    for (i in c(1L, which(!event)[1L], 40L)[c(TRUE, !is.null(ipcw), TRUE)]) {
      up <- down <- w
      up[i] <- 1 + h
      down[i] <- 1 - h
      fd <- as.vector(curve(refit(up), up)$surv - curve(refit(down), down)$surv) / (2 * h)
      expect_equal(influence[i, ], fd, tolerance = 1e-5)
    }
    # the bridge's share is not negligible on this design
    share <- Selvarin:::dr_bridge_share(inputs, model, event, seq_len(n), w, gamma)
    expect_gt(max(abs(share)), 0.1 * max(abs(influence - share)))
  }
})

test_that("the influence function holds the event model's estimation: a subject's weight with both models refitted", {
  # Each subject's influence, the bridge's share and the event model's
  # added to its terms, is the derivative of the curve in its case weight
  # with the event model (coefficients and Breslow's baseline, by stratum of
  # the model), the censoring weights it gives the bridge, and the bridge
  # all refitted. Heavy censoring (about half) makes the model's share large.
  cases <- list(
    list(followup = 1.5, by_z = TRUE, start = NULL, outcome = ~ z + x),
    list(followup = 1.5, by_z = FALSE, start = 0.3, outcome = ~ x + strata(z)),
    list(followup = NULL, by_z = FALSE, start = NULL, outcome = NULL))
  times <- c(0.5, 1, 2)
  for (case in cases) {
    d <- Selvarin:::simulate_truncated(150, "additive", followup_max = case$followup, seed = 3)
    n <- nrow(d)
    event <- d$status == 1
    code <- if (case$by_z) d$z + 1L else rep(1L, n)
    n_strata <- max(code)
    d$w <- 1
    refit <- function(w, qtime = NULL) {
      d$w <- w
      if (is.null(case$followup)) {
        quietly(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d, weights = w,
                        ngrid = if (is.null(qtime)) 15, qtime = qtime))
      } else {
        quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, weights = w,
                        ipcw = "outcome", outcome = case$outcome,
                        ngrid = if (is.null(qtime)) 15, qtime = qtime))
      }
    }
    parts <- function(fit, w) {
      inputs <- Selvarin:::fit_curve_inputs(fit)
      inputs$W <- fit$inputs$W
      model <- Selvarin:::dr_event_model(fit$censoring, inputs)
      list(inputs = inputs, model = model,
           estimate = Selvarin:::dr_curve_moments(inputs, model, event, times, case$start, w,
                                                  code, n_strata))
    }
    w <- d$w
    fit <- refit(w)
    p <- parts(fit, w)
    bridge <- Selvarin:::dr_bridge_derivatives(p$inputs, p$model, event, times, case$start, w,
                                               code, n_strata, p$estimate)
    gamma <- Selvarin:::dr_bridge_gamma(bridge$A, bridge$M, bridge$derivative)
    m <- length(times)
    own <- Selvarin:::dr_event_derivative(p$inputs, p$model, event, c(times, case$start), NULL,
                                          w, code, n_strata, t(p$estimate$surv),
                                          p$estimate$den, seq_len(m), m + 1L, gamma,
                                          bridge$chunks)
    held <- Selvarin:::dr_curve_influence(p$inputs, p$model, event, seq_len(n), times,
                                          case$start, w, code, n_strata, p$estimate, gamma)
    share <- Selvarin:::dr_event_share(own$pieces, own$gradient, seq_len(n))
    h <- 1e-5
    for (i in c(1L, which(!event)[1:2], 40L)) {
      if (is.na(i)) next
      up <- down <- w
      up[i] <- 1 + h
      down[i] <- 1 - h
      fd <- as.vector(parts(refit(up, fit$qtime), up)$estimate$surv -
                        parts(refit(down, fit$qtime), down)$estimate$surv) / (2 * h)
      expect_equal(held[i, ] + share[i, ], fd, tolerance = 1e-5)
    }
    expect_gt(max(abs(share)), 0.1 * max(abs(held)))
    # the answer's standard error is the influence function's
    curve <- quietly(qbridge_survival(fit, times = times, start = case$start, method = "dr",
                                      by = if (case$by_z) ~ z))
    expect_equal(curve$std.err, sqrt(colSums((held + share)^2)), tolerance = 1e-10)
  }
})

test_that("a fit's kept bridge pieces serve its later answers and no other fit's", {
  # two fits that differ in one subject's weight: each answer is the one
  # computed afresh, whatever was asked before it
  d <- Selvarin:::simulate_truncated(200, "additive", followup_max = 1.5, seed = 8)
  d$w <- 1
  fit_a <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                           weights = w, ipcw = "outcome", ngrid = 15))
  d$w[5] <- 2
  fit_b <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                           weights = w, ipcw = "outcome", qtime = fit_a$qtime))
  curve <- function(fit) quietly(qbridge_survival(fit, by = ~ z, method = "dr"))
  rmst <- function(fit) quietly(qbridge_rmst(fit, tau = 1.5, method = "dr"))
  fresh <- function(answer, fit) {
    Selvarin:::dr_bridge_forget()
    answer(fit)
  }
  Selvarin:::dr_bridge_forget()
  curve_a <- curve(fit_a)
  rmst_a <- rmst(fit_a)
  curve_b <- curve(fit_b)
  expect_identical(curve(fit_a), curve_a)
  expect_identical(rmst_a, fresh(rmst, fit_a))
  expect_identical(curve_b, fresh(curve, fit_b))
  expect_false(identical(curve_b$std.err, curve_a$std.err))
})

test_that("beyond the work allowed, the bridge's share is computed at some rows and its ratio interpolated", {
  d <- Selvarin:::simulate_truncated(400, "additive", followup_max = 1.5, seed = 6)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         ipcw = "outcome", ngrid = 30))
  times <- seq(0.05, 2, length.out = 60)
  exact <- withr::with_options(list(Selvarin.dr_se_work = Inf),
                               quietly(qbridge_survival(fit, times = times, method = "dr")))
  cheap <- withr::with_options(list(Selvarin.dr_se_work = 1),
                               quietly(qbridge_survival(fit, times = times, method = "dr")))
  expect_identical(cheap$surv, exact$surv)
  at <- Selvarin:::dr_bridge_rows(60L, 0)
  expect_length(at, 20L)
  expect_equal(cheap$std.err[at], exact$std.err[at], tolerance = 1e-10)
  expect_equal(cheap$std.err, exact$std.err, tolerance = 0.05)
})

test_that("method = \"dr\" is refused where the fit has no truncation or no event model", {
  registry <- Selvarin:::simulate_truncated(300, "additive", followup_max = 1.5, seed = 4)
  cases <- list(
    list(fit = function() qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim),
         arg = "method", says = "W"),
    list(fit = function() qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                                  data = registry, ipcw = "km"),
         arg = "method", says = "ipcw = \"outcome\""))
  for (case in cases) {
    fit <- quietly(case$fit())
    err <- expect_error(qbridge_survival(fit, method = "dr"), class = "qbridge_error")
    expect_identical(err$arg, case$arg)
    expect_match(conditionMessage(err), case$says, fixed = TRUE)
  }
  fit <- quietly(qbridge(cbind(Q, TT) ~ z + x | z + x, data = registry))
  err <- expect_error(qbridge_survival(fit, method = "aipw"), class = "qbridge_error")
  expect_identical(err$arg, "method")
})

test_that("method = \"weights\" is the weighted sample's curve, as without the argument", {
  d <- Selvarin:::simulate_truncated(400, "additive", seed = 8)
  fit <- quietly(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d))
  times <- c(0.2, 0.7, 1.4)
  s <- quietly(qbridge_survival(fit, times = times, method = "weights"))
  expect_identical(s, quietly(qbridge_survival(fit, times = times)))
  q <- unname(fitted(fit))
  expect_equal(s$surv, vapply(times, function(t) sum(q[d$TT > t]) / sum(q), 0),
               tolerance = 1e-12)
})

test_that("a design whose augmentation rests on entrants too rare to draw says so, and one that does not stays quiet", {
  # registry_sim's design without censoring: entries over ten years, events
  # within a few. A late entrant with a high hazard is so rarely seen that
  # the augmentation's variance lies almost wholly in subjects a sample of
  # 2000 seldom has (bench/dr-registry.R: 89% of it in 1 subject of 1284).
  # Seed 2 has none of them: the models imply a spread the terms do not
  # show; seed 20270314 has one, which holds most of the sum. The additive
  # design's entries and events share a scale.
  cases <- list(
    list(d = Selvarin:::simulate_registry(2000, followup_max = NULL, seed = 2),
         warns = TRUE, says = "spread"),
    list(d = Selvarin:::simulate_registry(1500, followup_max = NULL, seed = 20270314),
         warns = TRUE, says = "event-free at its entry"),
    list(d = Selvarin:::simulate_truncated(1500, "additive", seed = 2), warns = FALSE))
  for (case in cases) {
    fit <- quietly(qbridge(cbind(Q, TT) ~ z + x | z + x, data = case$d))
    got <- quietly(Selvarin:::collect_warnings(
      qbridge_survival(fit, times = 1, method = "dr")))
    tail <- Filter(function(w) inherits(w, "qbridge_dr_heavy_tail"), got$warnings)
    expect_length(tail, as.integer(case$warns))
    if (case$warns) {
      expect_match(conditionMessage(tail[[1]]), case$says, fixed = TRUE)
      expect_match(conditionMessage(tail[[1]]), "method = \"weights\"", fixed = TRUE)
      expect_s3_class(tail[[1]], "qbridge_diagnostics")
    }
  }
})

test_that("the spread of the augmentation that the models imply is the design's own", {
  # registry_sim's design with its true nuisances: entry hazard h = (1, z, x)
  # (0.2, 0.1, 0.2) in reverse time on (0, 10], event rate r = 0.3 exp(0.7 z + x).
  # Given z, a subject is seen entering at q with density h G(q) S(q), and
  # a_1(q)^2 = {F(q) / (S(q) G(q))}^2, so E[a_1(Q)^2 | z, seen] is
  # int h F^2 / (S G) dq / {G(0) + int h G S dq}, against the grid's sum.
  tau <- 10
  coefs <- c(0.2, 0.1, 0.2)
  grid <- seq(0, tau, length.out = 501L)
  J <- length(grid)
  B <- rbind(0, outer(tau - grid[-J], coefs), 0)
  for (zx in list(c(0, 0), c(1, 0.5), c(1, 1))) {
    h <- sum(c(1, zx) * coefs)
    r <- 0.3 * exp(0.7 * zx[1] + zx[2])
    got <- Selvarin:::dr_tail(matrix(c(1, zx), 1), B, grid, rep(TRUE, J + 1L), 1L, 0,
                              function(t) 0.3 * pmax(t, 0), r / 0.3)
    num <- stats::integrate(function(q) h * (1 - exp(-r * q))^2 * exp(r * q + (tau - q) * h),
                            0, tau, rel.tol = 1e-10)$value
    den <- exp(-tau * h) + stats::integrate(function(q) h * exp(-(tau - q) * h - r * q),
                                            0, tau, rel.tol = 1e-10)$value
    # the grid's step, 0.02, against rates up to 2.5: within 5%
    expect_equal(got$expected, num / den, tolerance = 0.05)
  }
})

test_that("without covariates the curve is the delayed-entry Kaplan-Meier", {
  # both models then say only that entry and death are independent, as the
  # Kaplan-Meier curve with delayed entry assumes
  skip_if_not_installed("boot")
  ch <- subset(boot::channing, exit > entry)
  fit <- quietly(qbridge(survival::Surv(entry, exit, cens) ~ 1 | 1, data = ch,
                         ipcw = "outcome", outcome = ~ 1))
  ages <- c(800, 900, 1000, 1100)
  km <- summary(survival::survfit(survival::Surv(entry, exit, cens) ~ 1, data = ch),
                times = ages)$surv
  dr <- quietly(qbridge_survival(fit, times = ages, method = "dr"))
  expect_lt(max(abs(dr$surv - km)), 0.003)
})
