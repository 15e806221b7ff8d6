# The doubly robust curve's standard error: the influence function of its
# terms with both models held (R/dr-sums.R), with the shares of the
# bridge's estimation (R/dr-bridge-influence.R) and of the event model's
# (R/dr-event-influence.R), within the work that
# getOption("Selvarin.dr_se_work") allows.

# The standard errors of the curves of dr_curve_moments() (its result
# `estimate` at `times`, with `den` and `held`), with both models'
# estimation: an m x n_strata matrix. `inputs` need the equations'
# covariates `W`. The models' shares cost O(n J pZ) a time; beyond
# getOption("Selvarin.dr_se_work", 2e9) multiply-adds in all, it is
# computed at as many of the times as that allows (at least 20, evenly
# spread over the rows, the first and last among them), and at the others
# the ratio of the standard error to the one with both models held is
# interpolated linearly in time.
dr_curve_bridge_se <- function(inputs, model, event, times, start, w, code, n_strata,
                               estimate, work = getOption("Selvarin.dr_se_work", 2e9)) {
  m <- length(times)
  # the bridge's products, and with a fitted event model its own (about as
  # many again)
  per_time <- as.double(length(event)) * length(inputs$qtime) * ncol(inputs$Z) * n_strata *
    (1 + dr_event_fitted(model))
  rows <- dr_bridge_rows(m, floor(work / per_time))
  if (length(rows) < m) {
    part <- estimate
    part$surv <- estimate$surv[rows, , drop = FALSE]
    exact <- dr_curve_bridge_se(inputs, model, event, times[rows], start, w, code, n_strata,
                                part, work = Inf)
    ratio <- exact / estimate$held[rows, , drop = FALSE]
    return(estimate$held * apply(ratio, 2L, function(r) {
      ok <- is.finite(r)
      if (!any(ok)) return(rep(NA_real_, m))
      stats::approx(times[rows][ok], r[ok], xout = times, rule = 2, ties = "ordered")$y
    }))
  }
  bridge <- dr_bridge_derivatives(inputs, model, event, times, start, w, code, n_strata,
                                  estimate)
  gamma <- dr_bridge_gamma(bridge$A, bridge$M, bridge$derivative)
  event_model <- dr_event_derivative(inputs, model, event, c(times, start), NULL, w, code,
                                     n_strata, t(estimate$surv), estimate$den, seq_len(m),
                                     m + 1L, gamma, bridge$chunks)
  sq <- matrix(0, n_strata, m)
  for (i in bridge$chunks) {
    influence <- dr_curve_influence(inputs, model, event, i, times, start, w, code,
                                    n_strata, estimate, gamma)
    if (!is.null(event_model)) {
      influence <- influence + dr_event_share(event_model$pieces, event_model$gradient, i)
    }
    sq <- sq + matrix(colSums(influence^2), n_strata, m, byrow = TRUE)
  }
  t(sqrt(sq))
}
