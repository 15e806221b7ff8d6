# qbridge_rmst(method = "dr"): the restricted mean from the doubly robust
# curve (R/survival-dr.R), an answer of the one path (R/answer.R).
#
# The restricted mean is E min(T*, tau) = integral_0^tau S(s) ds, and S(s)
# = sum w U_s / sum w U_1 has the same denominator at every s, so the mean
# is sum w V / sum w U_1 with each subject's V = integral_0^tau U_s ds: an
# estimating function of the same form, doubly robust as the curve is, with
# the standard error of its influence function, both models' estimation
# included as for the curve. U_s is a step function of s
# (dr-estimating.R): it changes only at the event times (the events' own
# indicators and the event model's baseline), at the grid times (the first
# grid time after s) and at the entries after the last grid time. Summed
# over those points before tau, with their widths, the integral is exact;
# beyond getOption("Selvarin.curve_times", 2000) points, it is taken at that
# many of them at evenly spaced quantiles (a left sum, off by at most the
# curve's fall between two of them times their distance).

# The restricted means of the strata of `by`, then the differences and
# ratios of the others against the first: `estimate`, and without
# bootstrap replicates `influence`, the columns std.err, lower and upper of
# the influence function (normal limits, on the log scale for a ratio); with
# them, `replay`, the bootstrap's (boot_replay(), with the covariance).
rmst_dr <- function(fit, tau, by, data) {
  check_dr_fit(fit)
  a <- answer_start(fit, "qbridge_rmst(method = \"dr\")", by, data)
  inputs <- a$inputs
  event <- dr_events(inputs$status, a$n)
  model <- dr_event_model(fit$censoring, inputs)
  extra <- list(points = dr_rmst_points(inputs, event, model, tau), tau = tau,
                code = a$code, n_strata = a$n_strata)
  terms <- dr_rmst_terms(inputs, model, event, extra$points, tau)
  unknown <- sum(is.na(terms$u1))
  if (unknown) warn_curve_na(unknown, fit)
  a <- answer_diagnose(a, "the doubly robust restricted mean", mass = numeric(a$n))
  w <- inputs$weights
  a$diagnostics <- c(a$diagnostics, warn_dr_terms(a, fit, model, w, terms$u1))
  r <- dr_rmst_means(terms, w, a$code, a$n_strata)
  estimate <- dr_rmst_contrasts(r)
  recipe <- new_recipe(dr_rmst_statistic, support = numeric(), reads = "inputs",
                       extra = extra, length = length(estimate))
  replay <- answer_replay(fit, recipe, estimate, cov = TRUE)
  influence <- if (is.null(replay)) {
    inputs$W <- fit$inputs$W
    cov <- dr_rmst_covariance(inputs, model, event, extra$points, tau, w, a$code,
                              a$n_strata, terms, r)
    dr_rmst_influence(r, cov, estimate)
  }
  list(estimate = estimate, replay = replay, labels = a$labels, n = a$n,
       influence = influence, diagnostics = a$diagnostics)
}

# Each stratum's mean, then the others' differences and ratios against the
# first.
dr_rmst_contrasts <- function(r) {
  if (length(r) == 1L) return(r)
  c(r, r[-1L] - r[1L], r[-1L] / r[1L])
}

# The points at which U_s can change, from 0 to before tau: 0, the event
# times, the event model's, the grid times and the entries after the grid.
dr_rmst_points <- function(inputs, event, model, tau,
                           max_points = getOption("Selvarin.curve_times", 2000L)) {
  late <- inputs$entry[inputs$entry > max(inputs$qtime)]
  points <- sorted_distinct(c(inputs$exit[event], model$time, inputs$qtime, late))
  points <- points[points > 0 & points < tau]
  c(0, quantile_grid(points, max_points - 1L))
}

# u1 and V = integral_0^tau U_s ds of every subject, with U_s taken at
# `points` and held to the next point (to tau after the last), chunk by
# chunk of subjects (R/dr-sums.R).
dr_rmst_terms <- function(inputs, model, event, points, tau) {
  n <- length(event)
  widths <- diff(c(points, tau))
  v <- u1 <- numeric(n)
  for (i in dr_subject_chunks(n, length(points))) {
    part <- dr_chunk_terms(inputs, model, event, i, points)
    u1[i] <- part$u1
    v[i] <- drop(part$u %*% widths)
  }
  list(u1 = u1, v = v)
}

# The restricted means of a sample's inputs, a statistic that a bootstrap
# replicate recomputes with its own event model (dr_curve_recipe()).
dr_rmst_statistic <- function(inputs, idx, extra) {
  event <- dr_events(inputs$status, length(idx))
  model <- dr_event_model(inputs$censoring, inputs)
  terms <- dr_rmst_terms(inputs, model, event, extra$points, extra$tau)
  dr_rmst_contrasts(dr_rmst_means(terms, inputs$weights, extra$code[idx], extra$n_strata))
}

# Each stratum's sum w V / sum w U_1.
dr_rmst_means <- function(terms, w, code, n_strata) {
  tabulate_weights(code, w * terms$v, n_strata) / tabulate_weights(code, w * terms$u1, n_strata)
}

# The covariance of the strata's restricted means `r` from their influence
# functions: each subject's terms with the models held, w (V - r U_1) /
# sum w U_1 in its own stratum, and its shares through the bridge and the
# event model, which are one for all strata (R/dr-bridge-influence.R,
# R/dr-event-influence.R), in every stratum's mean.
# V integrates U_s over `points`, so the means' derivatives in B are the
# curve's at the points, integrated with the same widths.
dr_rmst_covariance <- function(inputs, model, event, points, tau, w, code, n_strata,
                               terms, r) {
  widths <- diff(c(points, tau))
  curve <- dr_curve_moments(inputs, model, event, points, NULL, w, code, n_strata)
  bridge <- dr_bridge_derivatives(inputs, model, event, points, NULL, w, code, n_strata,
                                  curve, widths = widths)
  gamma <- dr_bridge_gamma(bridge$A, bridge$M, bridge$derivative)
  event_model <- dr_event_derivative(inputs, model, event, points, widths, w, code, n_strata,
                                     matrix(r, n_strata, 1L), curve$den, 1L, 2L, gamma,
                                     bridge$chunks)
  cov <- matrix(0, n_strata, n_strata)
  for (i in bridge$chunks) {
    influence <- dr_bridge_share(inputs, model, event, i, w, gamma)
    if (!is.null(event_model)) {
      influence <- influence + dr_event_share(event_model$pieces, event_model$gradient, i)
    }
    own <- code[i]
    at <- cbind(seq_along(i), own)
    influence[at] <- influence[at] + w[i] * (terms$v[i] - r[own] * terms$u1[i]) / curve$den[own]
    cov <- cov + crossprod(influence)
  }
  cov
}

# std.err and 95% limits from the influence functions' covariance `cov` of
# the strata's means `r`: the strata share the bridge, so their means are
# correlated; a ratio's limits are formed on the log scale.
dr_rmst_influence <- function(r, cov, estimate, level = 0.95) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  G <- length(r)
  others <- seq_len(G)[-1L]
  v <- diag(cov)
  se <- sqrt(v)
  diff_se <- sqrt(v[others] + v[1L] - 2 * cov[others, 1L])
  log_se <- sqrt(v[others] / r[others]^2 + v[1L] / r[1L]^2 -
                   2 * cov[others, 1L] / (r[others] * r[1L]))
  ratio <- if (G > 1L) estimate[G + G - 1L + seq_along(others)]
  std.err <- c(se, diff_se, ratio * log_se)
  lower <- estimate - z * std.err
  upper <- estimate + z * std.err
  if (G > 1L) {
    at <- 2L * G - 1L + seq_along(others)
    lower[at] <- ratio * exp(-z * log_se)
    upper[at] <- ratio * exp(z * log_se)
  }
  data.frame(std.err = std.err, lower = lower, upper = upper)
}
