# qbridge_survival(method = "dr"): the doubly robust survival curve, an
# answer of the one path (R/answer.R), from the estimating functions of
# R/dr-estimating.R. The event model is the fit's own: the outcome model of
# a fit with ipcw = "outcome", or for a fit without censoring a
# delayed-entry Cox model of the event time on the columns of Z, fitted
# once per call (censoring-outcome.R's machinery).

# The doubly robust curve of `fit` at `times` (NULL: the distinct event
# times, at most Selvarin.curve_times of them), by the strata of `by`, or
# S(t) / S(start).
survival_dr <- function(fit, times, by, start, data) {
  check_dr_fit(fit)
  a <- answer_start(fit, "qbridge_survival(method = \"dr\")", by, data)
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  event <- if (is.null(status)) rep(TRUE, a$n) else status == 1
  entry <- fit_entry(fit)
  if (is.null(times)) {
    times <- sorted_distinct(exit[event])
    if (!is.null(start)) times <- times[times > start]
    times <- quantile_grid(times, getOption("Selvarin.curve_times", 2000L))
  } else {
    times <- sorted_distinct(as.double(times))
  }
  check_times_after_start(list(times), start)

  inputs <- fit_curve_inputs(fit)
  model <- dr_event_model(fit$censoring, inputs)
  w <- fit$inputs$weights
  # the curve, and its denominator's terms u0: U_1, or U at start for
  # S(t) / S(start) (R/dr-sums.R)
  estimate <- dr_curve_moments(inputs, model, event, times, start, w, a$code, a$n_strata)
  # the influence function's standard error, with the bridge's own
  # estimation (R/dr-bridge-influence.R)
  inputs$W <- fit$inputs$W
  estimate$se <- dr_curve_bridge_se(inputs, model, event, times, start, w, a$code,
                                    a$n_strata, estimate)
  u0 <- estimate$u0
  unknown <- sum(is.na(u0))
  if (unknown) warn_curve_na(unknown, fit)
  # the fit's own diagnostics; the weighted sample's concentration is not
  # this curve's, whose terms are said by warn_dr_concentration()
  a <- answer_diagnose(a, "the doubly robust curve", mass = numeric(a$n))
  a$diagnostics <- c(a$diagnostics, warn_dr_terms(a, fit, model, w, u0))

  level <- 0.95
  z <- stats::qnorm(1 - (1 - level) / 2)
  # counts as the weights' curve gives them: of subjects, or sums of the
  # case weights
  counts <- curve_counts(entry, exit, event, a$code, a$n_strata, case_weights(fit))
  out <- do.call(rbind, lapply(seq_len(a$n_strata), function(g) {
    data.frame(time = times, curve_counts_at(counts[[g]], times, start),
               surv = estimate$surv[, g], std.err = estimate$se[, g],
               lower = estimate$surv[, g] - z * estimate$se[, g],
               upper = estimate$surv[, g] + z * estimate$se[, g])
  }))
  rownames(out) <- NULL
  if (!is.null(a$labels)) {
    out$strata <- factor(rep(a$labels, each = length(times)), levels = a$labels)
  }
  per_stratum <- function(values) stats::setNames(values, a$labels)
  structure(out, class = c("qbridge_survival_dr", "data.frame"),
            n = per_stratum(tabulate(a$code, a$n_strata)),
            n_events = per_stratum(stratum_sums(event, a$code, a$n_strata, case_weights(fit))),
            strata = a$labels, stratum_of = if (!is.null(a$labels)) a$code,
            start = start, level = level,
            censoring = fit$censoring$method,
            event_model = model$coef,
            diagnostics = if (length(a$diagnostics)) a$diagnostics)
}

# method = "dr" needs a truncation model, exp(-Z'B) = P(Q < t | z), and an
# event model: fits with Z = W, without censoring or with ipcw = "outcome".
check_dr_fit <- function(fit) {
  if (!same_design(fit$inputs$Z, fit$inputs$W)) {
    qbridge_abort(paste0(
      "`method = \"dr\"` needs a fit whose equations' covariates W are its Z: ",
      "then exp(-Z'B(t)) is P(Q < t | Z), the truncation model that the ",
      "augmentation integrates against. With W different from Z (proxies), ",
      "exp(Z'B) is a bridge whose conditional mean, not its value, is the ",
      "inverse entry probability, so it gives no model of P(Q < t | z). Use ",
      "`method = \"weights\"` for this fit, or refit with the same terms on ",
      "both sides of `|`."), "method")
  }
  invisible()
}

# What the doubly robust terms of an answer rest on, for each stratum of
# the answer `a`: the heavy tail of the terms first (warn_dr_tail()), and,
# failing that, the one subject that holds too much of the denominator's
# terms `u0` (warn_dr_concentration()). Returns the warnings raised.
warn_dr_terms <- function(a, fit, model, w, u0) {
  tail <- dr_fit_tail(fit, model)
  collect_warnings(
    for (g in seq_len(a$n_strata)) {
      members <- which(a$code == g)
      label <- if (!is.null(a$labels)) a$labels[g]
      if (!warn_dr_tail(members, tail, w, label)) {
        warn_dr_concentration(members, w * u0, fit, model, label)
      }
    })$warnings
}

# One warning when a single subject holds more than
# mass_concentration_share of a stratum's sum of |w U|, the denominator's
# terms: the heavy tail of warn_dr_tail(), seen from the other side, when
# the sample has drawn one of the rare subjects that carry it. The
# augmentation a(v) = E[nu 1(T <= v)] / {S(v | z) G(v | z)} is large where the event model gives a subject entering at v little chance
# of being event-free then, or the truncation model little chance of having
# entered: the curve is then heavy-tailed, and can be far off even when
# both models are right.
warn_dr_concentration <- function(members, terms, fit, model, label = NULL) {
  s <- mass_summary(abs(terms[members]))
  if (is.na(s$max_share) || s$max_share <= mass_concentration_share) return(invisible(s))
  i <- members[s$which]
  group <- outcome_groups(model, i)[[1L]]$model
  event_free <- exp(-cumhaz_at(group, fit_entry(fit)[i]) * exp(model$lp[i]))
  qbridge_warn(sprintf(paste0(
    "In the doubly robust curve%s, %s holds %s%% of the sum of the terms' sizes ",
    "(the effective number of subjects is %s of %d): its augmentation is large, ",
    "as the event model gives it a chance of %s of being event-free at its entry, ",
    "%s. Terms this uneven make the curve heavy-tailed: it can be far off in a ",
    "sample of this size even when both models are right, and its std.err ",
    "understates its spread. Compare with method = \"weights\", and look at ",
    "the subjects who enter late with a high hazard."),
    if (is.null(label)) "" else sprintf(" of %s", label), name_subject(fit, i),
    format(round(100 * s$max_share, 1)), format(round(s$ess, 1)), length(members),
    format(signif(event_free, 2)), format_times(fit_entry(fit)[i])),
    class = c("qbridge_dr_heavy_tail", "qbridge_mass_concentration"), diagnostics = TRUE)
  invisible(s)
}

# The event model of the subjects of `inputs` (fit_curve_inputs(), or a
# bootstrap replicate's): a delayed-entry Cox model of T given the
# covariates, as censoring-outcome.R keeps it (coef, lp, baseline time and
# cumhaz, or a baseline per stratum). A fit with ipcw = "outcome" has one
# already (a replicate's is refitted with it); a fit without censoring gets
# one on the columns of Z that vary, fitted to the subjects at hand; a fit
# whose censored subjects are weighted by the Kaplan-Meier of follow-up, or
# by a matrix, has no model of the censored subjects' future. The model
# keeps its covariates `x`: it was fitted to these subjects.
dr_event_model <- function(censoring, inputs) UseMethod("dr_event_model")

dr_event_model.censoring <- function(censoring, inputs) {
  qbridge_abort(sprintf(paste0(
    "`method = \"dr\"` fills in each censored subject's term from a model of ",
    "its event time, which a fit with `ipcw` %s does not have; refit with ",
    "`ipcw = \"outcome\"` (a delayed-entry Cox model of the event time)."),
    if (identical(censoring$method, "matrix")) "given as a matrix" else
      sprintf("= \"%s\"", censoring$method)), "method")
}

dr_event_model.censoring_none <- function(censoring, inputs) {
  Z <- inputs$Z
  x <- outcome_design(NULL, Z)
  n <- nrow(Z)
  model <- outcome_model(inputs$entry, inputs$exit, rep(1, n), inputs$weights, x)
  warn_dropped_columns(model$dropped, "the event model of `method = \"dr\"`", "method")
  model$x <- x
  model
}

# The fit's own outcome model, with its covariates (whose estimation the
# influence function carries, R/dr-event-influence.R).
dr_event_model.censoring_outcome <- function(censoring, inputs) {
  model <- censoring$model
  model$x <- censoring$x
  model
}

#' Print a doubly robust survival curve
#'
#' The curve of [qbridge_survival()] with `method = "dr"`: its rows (at most
#' `max_rows` of them, evenly spread), with the influence function's
#' standard error and intervals.
#'
#' @param x A curve from `qbridge_survival(method = "dr")`.
#' @param digits Significant digits.
#' @param max_rows The most rows to print.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @keywords internal
#' @export
print.qbridge_survival_dr <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      max_rows = 20L, ...) {
  start <- attr(x, "start")
  cat(sprintf(paste0(
    "Doubly robust survival of the event time%s%s: %s subjects, %s events%s\n"),
    if (is.null(attr(x, "strata"))) "" else ", by stratum",
    if (is.null(start)) "" else sprintf(", S(t) / S(%s)", format_times(start)),
    format(sum(attr(x, "n"))), format(sum(attr(x, "n_events"))),
    censoring_label(censoring_treatment(attr(x, "censoring")))))
  if (!is.null(attr(x, "bands"))) {
    cat(survival_band_title(x), "\n\n", sep = "")
  } else {
    cat(sprintf(paste0("std.err from the influence function; %s%% intervals formed on ",
                       "the log(-log) scale\n\n"), format(100 * attr(x, "level"))))
  }
  shown <- as.data.frame(unclass(x))
  rows <- if (nrow(shown) > max_rows) {
    unique(round(seq(1L, nrow(shown), length.out = max_rows)))
  } else {
    seq_len(nrow(shown))
  }
  shown <- shown[rows, , drop = FALSE]
  rownames(shown) <- NULL
  print(shown, digits = digits)
  if (length(rows) < nrow(x)) cat(sprintf("(%d of %d rows shown)\n", length(rows), nrow(x)))
  invisible(x)
}
