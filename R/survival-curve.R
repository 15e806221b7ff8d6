#' Survival curve of the event time from a q-bridge fit
#'
#' In a left-truncated sample a subject is seen only when its truncation time
#' came before its event time, so the events seen are a biased sample of the
#' population. Weighting each event by its q-bridge value `q_i` (see
#' [predict.qbridge()]), the inverse of its probability of having entered,
#' undoes that selection:
#'
#' `S(t) = sum_i w_i d_i q_i 1(X_i > t) / sum_i w_i d_i q_i`,
#'
#' with `w_i` the case weight, `X_i` the exit time and `d_i` the event's
#' censoring weight, `status_i / G((X_i - Q_i)-)` for a fit with
#' `ipcw = "km"` (see [qbridge_fit()]) and 1 for every subject of a fit
#' without censoring. The estimate is the survival function of the event
#' time in the population the truncated sample came from, under
#' quasi-independence of the truncation and event times given the covariates
#' of `Z`, and, with censoring, censoring independent of the event time given
#' entry. It costs `O(n pZ + n log n)` beyond the fit.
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
#'   or with `ipcw = "km"`.
#' @param times Times at which to evaluate the curve; `NULL` (the default)
#'   for the distinct event times.
#' @return A data frame of class `"qbridge_survival"` with columns `time`,
#'   `n.risk` (the subjects at risk just before the time, `Q < t <= X`),
#'   `n.event` (the events at or before the time, counted from the start:
#'   a cumulative count, unlike the events at each time that
#'   [survival::survfit()] gives), `surv` and, with bands, `std.err`,
#'   `lower` and `upper`. Counts are of subjects, whatever their case
#'   weights. Attribute `"n_events"` holds the number of events.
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
#'                  ipcw = "km")
#'   s <- qbridge_survival(fit)
#'   print(s)
#'   plot(s, km = fit, xlab = "Age (months)")
#' }
#' @export
qbridge_survival <- function(fit, times = NULL) {
  if (!inherits(fit, "qbridge")) {
    qbridge_abort(paste0("`fit` must be a q-bridge fit from qbridge() or qbridge_fit()."))
  }
  if (!is.null(times) &&
      (!is.numeric(times) || length(times) == 0L || anyNA(times))) {
    qbridge_abort(paste0("`times` must be NULL or a numeric vector of times with no NA."))
  }
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  event <- if (is.null(status)) rep(TRUE, length(exit)) else status == 1
  mass <- fit$inputs$weights * event_censoring_weight(fit, status) *
    fitted.qbridge(fit)
  mass[!event] <- 0
  asked <- !is.null(times)
  if (is.null(times)) times <- sort(unique(exit[event]))
  surv <- weighted_survival(exit, mass, times)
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
            censoring = if (!is.null(fit$censoring)) fit$censoring$method,
            level = if (has_band) boot$level,
            bands = if (has_band) list(
              type = boot$type, R = boot$R,
              R_used = if (!is.null(boot$R_used)) boot$R_used[["survival"]]))
}

# d_i: the events' censoring weights.
event_censoring_weight <- function(fit, status) {
  method <- fit$censoring$method
  if (identical(method, "km")) return(fit$censoring$event_weight)
  if (identical(method, "matrix")) {
    qbridge_abort(paste0("qbridge_survival() needs each event's own censoring weight, ",
                 "which a fit with an `ipcw` matrix does not hold; refit with ",
                 "`ipcw = \"km\"`."))
  }
  if (!is.null(status) && any(status == 0)) {
    qbridge_abort(paste0(sprintf(paste0(
      "%d subjects of the fit are censored, but the fit has no censoring ",
      "weights; refit with `ipcw = \"km\"` (and a Surv(Q, X, status) ",
      "response)."), sum(status == 0))))
  }
  1
}

# sum_i mass_i 1(X_i > t) / sum_i mass_i at each t, by one sort. A subject
# whose q is NA makes the whole curve NA: its mass is unknown.
weighted_survival <- function(exit, mass, times) {
  used <- mass != 0 | is.na(mass)
  if (anyNA(mass[used])) {
    warning(structure(class = c("qbridge_survival_na", "warning", "condition"),
                      list(message = sprintf(paste0(
                        "%d events fall at or before a grid time where the ",
                        "fit has no estimate (the pseudo-inverse failed there ",
                        "or later), so their weight q is unknown and the ",
                        "survival curve is NA; see fit$failed."),
                        sum(is.na(mass[used]))), call = NULL)))
    return(rep(NA_real_, length(times)))
  }
  weighted_survival_values(exit, mass, times)
}

# The same without the check: NA wherever a used mass is NA.
weighted_survival_values <- function(exit, mass, times) {
  used <- mass != 0 | is.na(mass)
  x <- exit[used]
  m <- mass[used]
  ord <- order(x)
  x <- x[ord]
  gone <- c(0, cumsum(m[ord]))
  total <- gone[length(gone)]
  (total - gone[findInterval(times, x) + 1L]) / total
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
              if (identical(censoring, "km")) ", Kaplan-Meier censoring weights" else ""))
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
    qbridge_abort(paste0("`km` needs the survival package; install it."))
  }
  if (!inherits(fit, "qbridge")) {
    qbridge_abort(paste0("`km` must be the q-bridge fit whose subjects give the ",
                 "delayed-entry Kaplan-Meier curve."))
  }
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  if (is.null(status)) status <- rep(1, length(exit))
  sf <- survival::survfit(survival::Surv(fit_entry(fit), exit, status) ~ 1,
                          weights = fit$inputs$weights)
  data.frame(time = c(0, sf$time), surv = c(1, sf$surv))
}
