#' Survival curve of the event time from a q-bridge fit
#'
#' In a left-truncated sample a subject is seen only when its truncation time
#' came before its event time, so the events seen are a biased sample of the
#' population. Weighting each subject by its q-bridge value (see
#' [predict.qbridge()]), the inverse of its probability of having entered,
#' undoes that selection. The fit defines a weighted sample of event times
#' that stands for the whole population, free of truncation and censoring,
#' and the curve is its survival function:
#'
#' `S(t) = sum_i w_i m_i(t) / sum_i w_i m_i(-Inf)`,
#'
#' with `w_i` the case weight and `m_i(t)` the mass of subject `i` beyond
#' `t`:
#'
#' * for an event at `X_i`, `m_i(t) = d_i q_i(X_i) 1(X_i > t)`, with `d_i`
#'   the event's censoring weight: `1 / G((X_i - Q_i)-)` for a fit with
#'   `ipcw = "km"`, 1 otherwise;
#' * for a subject censored at `X_i` in a fit with `ipcw = "outcome"`, its
#'   conditional distribution beyond `X_i` under the outcome model, weighted
#'   by `q`: `m_i(t) = [sum_{u_j > X_i} q_i(u_j) 1(u_j > t) (S_i(u_j-) -
#'   S_i(u_j)) + S_i(u_last)] / S_i(X_i)`, where `u_j` are the outcome
#'   model's event times, `u_last` the last of them and
#'   `q_i(u) = exp(Z_i' B+(u))`. Its mass beyond `u_last` stays there, as
#'   censored (the curve does not reach 0 when that mass is positive);
#' * for a censored subject of a fit with `ipcw = "km"`, 0: the events'
#'   weights `d_i` stand in for it.
#'
#' The estimate is the survival function of the event time in the population
#' the truncated sample came from, under quasi-independence of the
#' truncation and event times given the covariates of `Z`, and the
#' assumption of the censoring treatment (see the section Censoring of
#' [qbridge_fit()]). Without censoring and with `"km"` it costs
#' `O(n pZ + n log n)` beyond the fit. With `"outcome"` it costs
#' `O(n_c (J + m))` for `n_c` censored subjects, `J` grid times and `m`
#' times of the curve: `q` is constant between grid times, so the sum over
#' `u_j` is exact at every time of the curve without visiting the `u_j`. By
#' default such a curve is evaluated at the distinct event times, or, when
#' there are more than `getOption("Selvarin.curve_times", 2000)`, at that
#' many of them at evenly spaced quantiles; `times` gives it anywhere else.
#'
#' @section Bootstrap bands:
#' When the fit carries bootstrap bands for the survival curve (from
#' [qbridge_boot()]), the result has the columns `std.err` (the bootstrap
#' standard error of `S(t)`), `lower` and `upper` too. The bootstrap keeps
#' the replicates' curves at the fit's distinct event times, or, when there
#' are more than `getOption("Selvarin.survival_band_times", 500)`, at that
#' many of them spread evenly over the quantiles, and at the times given to
#' `qbridge_boot(times = )`. Every curve, the fit's and each replicate's,
#' can only jump at the fit's event times, so the band at a time is the
#' band at any kept time since the last event time; before the first event
#' time the curve is 1 with the band `[1, 1]`.
#'
#' A time given in `times` for which no curve was kept is an error of class
#' `"qbridge_survival_no_band"` that shows the call of
#' `qbridge_boot(times = )` that keeps it. At the default times (every event
#' time) the band is `NA` where no curve was kept, which happens only when
#' there are more event times than the option allows; `print()` says so.
#'
#' A pointwise band that rests on few events can cover the true curve far
#' less often than its level says (the vignette "From the q-bridge to the
#' survival curve" gives figures). `print()` marks with `*` the times with
#' fewer than 5 events at or before them, or after them.
#'
#' @param fit A fit from [qbridge()] or [qbridge_fit()]: without censoring,
#'   or with `ipcw = "outcome"` or `ipcw = "km"`.
#' @param times Times at which to evaluate the curve; `NULL` (the default)
#'   for the distinct event times (at most `Selvarin.curve_times` of them
#'   with `ipcw = "outcome"`).
#' @return A data frame of class `"qbridge_survival"` with columns `time`,
#'   `n.risk` (the subjects at risk just before the time, `Q < t <= X`),
#'   `n.event` (the events at or before the time, counted from the start:
#'   a cumulative count, unlike the events at each time that
#'   [survival::survfit()] gives), `surv` and, with bands, `std.err`,
#'   `lower` and `upper`. Counts are of subjects, whatever their case
#'   weights. Attribute `"n_events"` holds the number of events,
#'   `"ess"` the effective sample size of the weighted sample,
#'   `(sum m)^2 / sum m^2` over the subjects' masses `m`, and `"max_share"`
#'   the largest share of the mass held by one subject. When one subject
#'   holds more than 10% of the mass, the curve rests largely on it, and a
#'   warning of class `"qbridge_mass_concentration"` names it.
#' @seealso [plot.qbridge_survival()], [predict.qbridge()].
#' @examples
#' # Without censoring
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' qbridge_survival(fit, times = c(1, 2, 5))
#' 
#' # Channing House: ages (in months) at entry and exit, 62% censored
#' if (requireNamespace("survival", quietly = TRUE) &&
#'     requireNamespace("boot", quietly = TRUE)) {
#'   ch <- subset(boot::channing, exit > entry)
#'   fit <- qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch,
#'                  ipcw = "outcome")
#'   s <- qbridge_survival(fit)
#'   print(s)
#'   plot(s, km = fit, xlab = "Age (months)")
#' }
#' @export
qbridge_survival <- function(fit, times = NULL) {
  if (!inherits(fit, "qbridge")) {
    qbridge_abort("`fit` must be a q-bridge fit from qbridge() or qbridge_fit().", "fit")
  }
  if (!is.null(times) &&
      (!is.numeric(times) || length(times) == 0L || anyNA(times))) {
    qbridge_abort("`times` must be NULL or a numeric vector of times with no NA.", "times")
  }
  check_curve_censoring(fit)
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  event <- if (is.null(status)) rep(TRUE, length(exit)) else status == 1
  asked <- !is.null(times)
  if (is.null(times)) times <- default_curve_times(fit)
  parts <- curve_mass(fit_curve_inputs(fit), times)
  surv <- curve_values(parts, times)
  subject_mass <- stats::setNames(parts$subject, rownames(fit$inputs$Z))
  concentration <- warn_mass_concentration(subject_mass, "the survival curve")
  out <- data.frame(time = as.double(times),
                    survival_counts(fit_entry(fit), exit, event, times),
                    surv = surv)
  boot <- fit$boot
  has_band <- !is.null(boot$bands$survival)
  if (has_band) {
    out <- cbind(out, survival_band_columns(fit, out$time, surv, asked))
  }
  structure(out, class = c("qbridge_survival", "data.frame"),
            n_events = sum(event), n = length(exit),
            ess = concentration$ess, max_share = concentration$max_share,
            censoring = censoring_method(fit),
            level = if (has_band) boot$level,
            bands = if (has_band) list(
              type = boot$type, R = boot$R,
              R_used = if (!is.null(boot$R_used)) boot$R_used[["survival"]]))
}

# A fit with an `ipcw` matrix has no curve: each event's own censoring
# weight is unknown.
check_curve_censoring <- function(fit) {
  if (identical(censoring_method(fit), "matrix")) {
    qbridge_abort(paste0("qbridge_survival() needs each event's own censoring weight, ",
                         "which a fit with an `ipcw` matrix does not hold; refit with ",
                         "`ipcw = \"outcome\"` or `ipcw = \"km\"`."), "fit")
  }
  invisible()
}

# The times of the curve when none are asked for: every distinct event time;
# under ipcw = "outcome", whose cost grows with the number of times, at most
# `max_times` of them at evenly spaced quantiles.
default_curve_times <- function(fit,
                                max_times = getOption("Selvarin.curve_times", 2000L)) {
  times <- survival_times(fit)
  if (!identical(censoring_method(fit), "outcome")) return(times)
  quantile_grid(times, max_times)
}

# What the curve is made from, for a fit; a bootstrap replicate assembles
# the same list from its resample and refit.
fit_curve_inputs <- function(fit) {
  exit <- fit_exit(fit)
  list(exit = exit, weights = fit$inputs$weights, q = fit_q(fit),
       censoring = fit$censoring %||% list(method = "none", status = fit_status(fit)),
       Z = fit$inputs$Z, B = fit$B, qtime = fit$qtime,
       valid_rows = fit_valid_rows(fit))
}

# The weighted sample behind the curve, which stands for the population free
# of truncation and censoring: each event i at its exit time X_i with mass
# w_i d_i q_i; under ipcw = "outcome" also the censored subjects' mass spread
# beyond their exits (outcome_censored_mass()), by interval between `breaks`
# (the grid and the times of the curve), with `tail` beyond the last one.
# `subject` is each subject's total mass.
curve_mass <- function(inputs, times) {
  n <- length(inputs$exit)
  censoring <- inputs$censoring
  d <- event_weights(censoring, n)
  mass <- inputs$weights * d * inputs$q
  mass[d == 0] <- 0
  parts <- list(exit = inputs$exit, mass = mass, breaks = numeric(),
                piece = numeric(), tail = 0, subject = mass)
  if (identical(censoring$method, "outcome")) {
    censored <- which(censoring$status == 0 & inputs$weights > 0)
    breaks <- sorted_distinct(c(inputs$qtime, times))
    spread <- outcome_censored_mass(
      censoring$model, censoring$model$lp[censored], inputs$exit[censored],
      inputs$weights[censored], inputs$Z[censored, , drop = FALSE], inputs$B,
      inputs$qtime, inputs$valid_rows, breaks)
    parts$breaks <- breaks
    parts$piece <- spread$piece
    parts$tail <- spread$tail
    parts$subject[censored] <- spread$subject
  }
  parts
}

# S(t) = (mass beyond t) / (all mass) at each t of `times`, which must be
# among the breaks of the censored mass. A subject whose q is NA makes the
# whole curve NA: its mass is unknown.
curve_values <- function(parts, times, warn = TRUE) {
  if (anyNA(parts$subject)) {
    if (warn) warn_curve_na(sum(is.na(parts$subject)))
    return(rep(NA_real_, length(times)))
  }
  used <- parts$mass != 0
  x <- parts$exit[used]
  m <- parts$mass[used]
  ord <- order(x)
  gone <- c(0, cumsum(m[ord]))
  spread <- c(0, cumsum(parts$piece))
  total <- gone[length(gone)] + spread[length(spread)] + parts$tail
  beyond <- (gone[length(gone)] - gone[findInterval(times, x[ord]) + 1L]) +
    (spread[length(spread)] - spread[findInterval(times, parts$breaks) + 1L]) +
    parts$tail
  beyond / total
}

warn_curve_na <- function(n_na) {
  qbridge_warn(sprintf(paste0(
    "%d %s fall at or before a grid time where the fit has no estimate (the ",
    "pseudo-inverse failed there or later), so %s weight q is unknown and the ",
    "survival curve is NA; see fit$failed."), n_na,
    plural(n_na, "subject's mass", "subjects' masses"), plural(n_na, "its", "their")),
    class = "qbridge_survival_na")
}

censoring_label <- function(method) {
  switch(method %||% "none",
         km = ", Kaplan-Meier censoring weights",
         outcome = ", censored subjects spread by the outcome model",
         "")
}

#' @rdname qbridge_survival
#' @param x A `"qbridge_survival"` object.
#' @param digits Significant digits to print.
#' @param max_rows At most this many rows are printed, spread over the curve.
#' @param ... Passed on to [graphics::plot()] by the plot method; not used by
#'   print.
#' @export
print.qbridge_survival <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   max_rows = 20L, ...) {
  censoring <- attr(x, "censoring")
  cat(sprintf("Survival of the event time from a q-bridge fit: %s subjects, %s events%s\n",
              format(attr(x, "n")), format(attr(x, "n_events")),
              censoring_label(censoring)))
  if (!is.null(attr(x, "ess")) && !is.na(attr(x, "ess"))) {
    cat(sprintf(paste0("Effective sample size %s; the largest share of the mass held ",
                       "by one subject is %s%%\n"),
                format(round(attr(x, "ess"), 1)),
                format(round(100 * attr(x, "max_share"), 1))))
  }
  if (!is.null(attr(x, "level"))) cat(survival_band_title(x), "\n", sep = "")
  n <- nrow(x)
  rows <- if (n > max_rows) unique(round(seq(1, n, length.out = max_rows))) else seq_len(n)
  shown <- as.data.frame(unclass(x))[rows, , drop = FALSE]
  rownames(shown) <- NULL
  few <- survival_few_events(x)
  if (any(few, na.rm = TRUE)) shown[[" "]] <- ifelse(few[rows] %in% TRUE, "*", "")
  print(shown, digits = digits)
  if (n > length(rows)) {
    cat(sprintf("(%d of %d times shown; as.data.frame() gives them all)\n",
                length(rows), n))
  }
  notes <- survival_band_notes(x, few)
  if (length(notes)) cat(notes, sep = "\n")
  invisible(x)
}

#' @rdname qbridge_survival
#' @param km For `plot()`: `NULL` or a fit to overlay the delayed-entry
#'   Kaplan-Meier curve `survfit(Surv(Q, X, status) ~ 1)` of its subjects
#'   (needs the survival package), for comparison.
#' @param bands Draw the bootstrap bands when there are any.
#' @param xlab,ylab,ylim Axis labels and range.
#' @export
plot.qbridge_survival <- function(x, km = NULL, bands = TRUE, xlab = "Time",
                                  ylab = "Survival", ylim = c(0, 1), ...) {
  graphics::plot(c(0, x$time), c(1, x$surv), type = "s", xlab = xlab,
                 ylab = ylab, ylim = ylim, ...)
  if (bands && !is.null(x$lower)) {
    shown <- !is.na(x$lower)
    graphics::lines(x$time[shown], x$lower[shown], type = "s", lty = 2)
    graphics::lines(x$time[shown], x$upper[shown], type = "s", lty = 2)
  }
  legend_text <- "q-bridge weighted"
  if (!is.null(km)) {
    curve <- delayed_entry_km(km)
    graphics::lines(curve$time, curve$surv, type = "s", col = "grey50")
    legend_text <- c(legend_text, "delayed-entry Kaplan-Meier")
    graphics::legend("topright", legend = legend_text, lty = 1,
                     col = c("black", "grey50"), bty = "n")
  }
  invisible(x)
}

# The delayed-entry Kaplan-Meier curve of the subjects of a fit.
delayed_entry_km <- function(fit) {
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_abort("`km` needs the survival package; install it.", "km")
  }
  if (!inherits(fit, "qbridge")) {
    qbridge_abort(paste0("`km` must be the q-bridge fit whose subjects give the ",
                 "delayed-entry Kaplan-Meier curve."), "km")
  }
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  if (is.null(status)) status <- rep(1, length(exit))
  sf <- survival::survfit(survival::Surv(fit_entry(fit), exit, status) ~ 1,
                          weights = fit$inputs$weights)
  data.frame(time = c(0, sf$time), surv = c(1, sf$surv))
}
