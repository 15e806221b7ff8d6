# The intervals of the doubly robust curve (R/survival-dr.R): from its
# influence function's standard error, formed on the log(-log) scale, or,
# for a fit that carries bootstrap replicates, the bootstrap's bands, each
# replicate's curve recomputed with its own truncation model (the B it
# kept) and its own event model, refitted to its resample.

# qbridge_survival(method = "dr"): the curve, with its intervals.
survival_dr_answer <- function(fit, times, by, start, data) {
  out <- survival_dr(fit, times, by, start, data)
  # its quantiles are read at its rows, which only the default times make
  # fine enough (R/survival-dr-quantiles.R)
  attr(out, "rows_asked") <- !is.null(times)
  labels <- attr(out, "strata")
  n_strata <- max(1L, length(labels))
  times <- out$time[seq_len(nrow(out) / n_strata)]
  limits <- dr_interval_limits(out$surv, out$std.err, attr(out, "level"))
  out$lower <- limits$lower
  out$upper <- limits$upper
  if (is.null(fit$boot$replicates)) return(out)
  code <- attr(out, "stratum_of") %||% rep(1L, length(fit_exit(fit)))
  replay <- dr_curve_replay(fit, times, start, code, n_strata, out$surv)
  out[c("std.err", "lower", "upper")] <- dr_band_columns(replay, out$surv)
  attr(out, "level") <- fit$boot$level
  attr(out, "bands") <- list(type = fit$boot$type, R = fit$boot$R, R_used = replay$R_used)
  out
}

# Limits for survival probabilities `surv` with standard errors `se`: on
# the log(-log) scale, as the weights' curve forms its normal bands
# (loglog_normal_limits()), so that they stay within [0, 1]. The doubly
# robust curve can step outside (0, 1) in a small sample, where that scale
# has no value: there the limits are surv -/+ z se, cut to [0, 1].
dr_interval_limits <- function(surv, se, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  limits <- list(lower = pmin(1, pmax(0, surv - z * se)), upper = pmin(1, pmax(0, surv + z * se)))
  inside <- which(surv >= 0 & surv <= 1 | is.na(surv))
  scaled <- loglog_normal_limits(surv[inside], se[inside], level)
  limits$lower[inside] <- scaled$lower
  limits$upper[inside] <- scaled$upper
  limits
}

# std.err, lower and upper from the bootstrap's replay: normal bands as the
# influence function's intervals are formed, percentile bands cut to
# [0, 1]. A replicate's curve can step outside [0, 1] where its terms are
# uneven, and its percentiles with it; the probability cannot.
dr_band_columns <- function(replay, surv) {
  if (identical(replay$type, "normal")) {
    limits <- dr_interval_limits(surv, replay$se, replay$level)
  } else {
    limits <- list(lower = pmin(1, pmax(0, replay$lower)),
                   upper = pmin(1, pmax(0, replay$upper)))
  }
  out <- data.frame(std.err = replay$se, lower = limits$lower, upper = limits$upper)
  out[is.na(surv), ] <- NA_real_
  out
}

# The curve of every stratum at `times` (S(t) / S(start) with `start`), as
# a statistic of a sample's inputs that a replicate recomputes: its event
# model refitted to the replicate's subjects, its truncation model the B
# the replicate kept. `code` is each subject's stratum in the fit; a
# replicate's subjects are the rows `idx` of the fit.
dr_curve_recipe <- function(times, start, code, n_strata) {
  new_recipe(dr_curve_statistic, support = numeric(), reads = "inputs",
             extra = list(times = times, start = start, code = code, n_strata = n_strata),
             length = length(times) * n_strata)
}

dr_curve_statistic <- function(inputs, idx, extra) {
  event <- dr_events(inputs$status, length(idx))
  model <- dr_event_model(inputs$censoring, inputs)
  estimate <- dr_curve_moments(inputs, model, event, extra$times, extra$start,
                               inputs$weights, extra$code[idx], extra$n_strata)
  as.vector(estimate$surv)
}

# The bootstrap bands of the curves at `times` of every stratum, whose
# values on the fit are `estimate` (stratum by stratum), from the
# replicates the fit carries. The replicates' values are held R per row, so
# a curve of many rows is replayed in blocks of rows of at most `max_cells`
# values in all; each block costs R recomputations of the curve, and gives
# its rows the numbers that one replay of them all would.
dr_curve_replay <- function(fit, times, start, code, n_strata, estimate,
                            max_cells = getOption("Selvarin.replay_cells", 2e7)) {
  m <- length(times)
  per_block <- max(1L, floor(max_cells / (fit$boot$R * n_strata)))
  parts <- lapply(split(seq_len(m), ceiling(seq_len(m) / per_block)), function(j) {
    recipe <- dr_curve_recipe(times[j], start, code, n_strata)
    rows <- as.vector(outer(j, (seq_len(n_strata) - 1L) * m, `+`))
    part <- answer_replay(fit, recipe, estimate[rows])
    part$rows <- rows
    part
  })
  out <- list(estimate = estimate, lower = estimate, upper = estimate, se = estimate,
              level = parts[[1L]]$level, type = parts[[1L]]$type)
  for (part in parts) {
    for (name in c("lower", "upper", "se")) out[[name]][part$rows] <- part[[name]]
  }
  out$R_used <- min(vapply(parts, `[[`, 0L, "R_used"))
  out
}
