# What a survival user reaches for, on a curve from qbridge_survival():
# print() with n, events and the median with its band, summary(times =),
# plot() with its bands and a legend, and the tidiers of the generics
# package (broom). quantile() and median() are in survival-quantiles.R. The
# curve is a data frame with the columns of summary.survfit(), under their
# names and meanings (time, n.risk, n.event, surv, std.err, lower, upper,
# strata), and the package's own cum.event; not a survfit object: its
# bands come from the bootstrap.

#' Print, summarise and plot a survival curve
#'
#' `print()` shows, as [survival::print.survfit()] does, for each curve the
#' subjects, the events and the median with its band, then the rows of the
#' curve (at most `max_rows`; `n.event` counts the events since the
#' previous row shown). `summary()` gives the curve at chosen times, sorted
#' and each once, as [survival::summary.survfit()] does. `plot()` draws the
#' curves with their bands. [broom::tidy()] and [broom::glance()] (methods
#' of the generics package) give the curve as a tidy table and one row of
#' figures per curve.
#'
#' @param x,object A curve from [qbridge_survival()].
#' @param digits Significant digits to print.
#' @param max_rows At most this many rows of the curve are printed, spread
#'   over the curves.
#' @param times For `summary()`: times at which to give the curve; `NULL`
#'   for its own rows. Between the times of its rows a curve is read off
#'   its weighted sample ([qbridge_sample()]), which under
#'   `ipcw = "outcome"` puts the censored subjects' mass at the times of the
#'   rows (see its section Coarsening): for the exact value at other times
#'   make the curve with `qbridge_survival(fit, times = )`. A band is
#'   carried from the last row at or before the time when the curve cannot
#'   fall in between, and is `NA` otherwise.
#' @param conf.int Draw the bootstrap bands, when the curve has them.
#' @param km For `plot()`: `NULL` or the fit the curves were made from, to
#'   overlay the delayed-entry Kaplan-Meier curve
#'   `survfit(Surv(Q, X, status) ~ 1)` of its subjects (needs the survival
#'   package), for comparison: one per stratum for curves by group (dotted,
#'   in the stratum's colour), and from `start` (`start.time`) for a
#'   conditional curve.
#' @param legend Where to put the legend (a keyword of
#'   [graphics::legend()]), or `FALSE` for none. A legend is drawn when
#'   there are several curves or an overlay.
#' @param col Colours of the curves, one per stratum.
#' @param xlab,ylab,xlim,ylim Axis labels and ranges. The time axis starts
#'   at the data: at the earliest entry of the fit's subjects, or at
#'   `start` for a conditional curve.
#' @param bands The former name of `conf.int`.
#' @param ... Passed on to [graphics::plot()] by the plot method; rows and
#'   columns for `[` (a part of a curve is a plain data frame); not used
#'   otherwise.
#' @return `print()` and `plot()`: `x`, invisibly. `summary()`: a curve at
#'   `times`, with the columns and attributes of `object`. `tidy()`: a data
#'   frame with the columns of broom's tidier of a `survfit`, under their
#'   names and meanings: `time`, `n.risk`, `n.event` and `n.censor` (since
#'   the previous row), `estimate`, `std.error` (on the scale of survfit's
#'   `std.err`, that of the cumulative hazard: the bootstrap standard error
#'   of the survival probability divided by it, the delta method's
#'   standard error of `log S`; `NA` where `S` is 0), `conf.low`,
#'   `conf.high` and `strata`, so that it can be bound to the tidied
#'   delayed-entry Kaplan-Meier curve. `glance()`: one row
#'   per curve with `records` (subjects; with `start`, those followed past
#'   it), `events`, `median`, its band
#'   `conf.low` and `conf.high`, `ess` (effective sample size) and `nobs`.
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' s <- qbridge_survival(fit, by = ~ z)
#' s
#' summary(s, times = c(1, 2, 5))
#' plot(s, xlab = "Years since diagnosis")
#' @name print.qbridge_survival
#' @export
print.qbridge_survival <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   max_rows = 20L, ...) {
  labels <- attr(x, "strata")
  start <- attr(x, "start")
  if (is.null(start)) {
    cat(sprintf("Survival of the event time from a q-bridge fit%s: %s subjects, %s events%s\n",
                if (is.null(labels)) "" else ", by stratum",
                format(sum(attr(x, "n"))), format(sum(attr(x, "n_events"))),
                censoring_label(censoring_treatment(attr(x, "censoring")))))
  } else {
    t0 <- format_times(start)
    cat(sprintf("Survival of the event time from a q-bridge fit%s%s\n",
                if (is.null(labels)) "" else ", by stratum",
                censoring_label(censoring_treatment(attr(x, "censoring")))))
    cat(sprintf(paste0("Among those event-free at %s, S(t) / S(%s): %s subjects followed ",
                       "past %s, %s of them at risk at %s; %s events after it\n"),
                t0, t0, format(sum(attr(x, "records"))), t0, format(sum(attr(x, "n"))), t0,
                format(sum(attr(x, "n_events")))))
  }
  ess <- attr(x, "ess")
  if (is.null(labels) && length(ess) == 1L && !is.na(ess)) {
    cat(sprintf(paste0("Effective sample size %s; the largest share of the mass held ",
                       "by one subject is %s%%\n"),
                format(round(ess, 1)), format(round(100 * attr(x, "max_share"), 1))))
  }
  if (!is.null(attr(x, "level"))) cat(survival_band_title(x), "\n", sep = "")
  cat("\n")
  print(curve_table(x), digits = digits)
  cat("\n")
  rows <- curve_shown_rows(x, max_rows)
  shown <- as.data.frame(unclass(x))[rows, , drop = FALSE]
  rownames(shown) <- NULL
  # n.event of the rows shown: since the previous row shown
  if (!is.null(shown$cum.event)) {
    group <- if (is.null(shown$strata)) rep(1L, nrow(shown)) else as.integer(shown$strata)
    shown$n.event <- stats::ave(shown$cum.event, group, FUN = function(k) diff(c(0L, k)))
  }
  shown <- followup_shown(shown)
  few <- survival_few_events(x)
  if (any(few, na.rm = TRUE)) shown[[" "]] <- ifelse(few[rows] %in% TRUE, "*", "")
  print(shown, digits = digits)
  if (nrow(x) > length(rows)) {
    cat(sprintf(paste0("(%d of %d times shown, n.event since the previous one shown; ",
                       "as.data.frame() gives them all)\n"), length(rows), nrow(x)))
  }
  notes <- survival_band_notes(x, few)
  if (length(notes)) cat(notes, sep = "\n")
  warned <- any(vapply(attr(x, "diagnostics"), inherits, TRUE, "qbridge_beyond_followup"))
  window <- describe_followup(attr(x, "followup"), warned)
  if (length(window)) {
    cat(strwrap(window, exdent = 2L), sep = "\n")
    cat("(candidates: the range of the candidate answers, + beyond the window)\n")
  }
  invisible(x)
}

# The table above the rows, one line per curve: n, events, the median and its
# band (survfit's names: where the curve's band falls to 1/2), and for
# curves by group the effective sample size; with `start`, as
# print.survfit() shows a curve from start.time, records (those followed
# past t0) and n (those at risk at t0).
curve_table <- function(x) {
  median <- curve_quantiles(x, 0.5)
  labels <- attr(x, "strata")
  out <- data.frame(n = unname(attr(x, "n")), events = unname(attr(x, "n_events")),
                    median = unname(median$quantile[, 1L]))
  if (!is.null(attr(x, "start"))) out <- cbind(records = unname(attr(x, "records")), out)
  if (!is.null(median$lower)) {
    level <- format(attr(x, "level"))
    out[[paste0(level, "LCL")]] <- unname(median$lower[, 1L])
    out[[paste0(level, "UCL")]] <- unname(median$upper[, 1L])
  }
  if (!is.null(labels)) {
    out$ess <- round(unname(attr(x, "ess")), 1)
    rownames(out) <- labels
  } else {
    rownames(out) <- ""
  }
  out
}

# The rows print() shows: about max_rows spread over the curves.
curve_shown_rows <- function(x, max_rows) {
  groups <- if (is.null(x$strata)) list(seq_len(nrow(x))) else
    unname(split(seq_len(nrow(x)), x$strata))
  per <- max(2L, ceiling(max_rows / length(groups)))
  unlist(lapply(groups, function(i) {
    i[shown_rows(length(i), per)]
  }))
}

#' @rdname print.qbridge_survival
#' @export
`[.qbridge_survival` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) {
    attributes(out) <- attributes(out)[c("names", "row.names")]
    class(out) <- "data.frame"
  }
  out
}

#' @rdname print.qbridge_survival
#' @export
summary.qbridge_survival <- function(object, times = NULL, ...) {
  if (is.null(times)) return(object)
  check_curve_times(times)
  start <- attr(object, "start")
  check_times_after_start(list(times), start)
  labels <- attr(object, "strata")
  samples <- attr(object, "samples")
  counts <- attr(object, "counts")
  times <- sorted_distinct(as.double(times))
  has_band <- !is.null(object$lower)
  parts <- lapply(seq_along(samples), function(g) {
    s <- samples[[g]]
    rows <- if (is.null(labels)) seq_len(nrow(object)) else which(object$strata == labels[g])
    part <- data.frame(time = times, curve_counts_at(counts[[g]], times, start),
                       surv = stratum_surv(s, times, start))
    if (has_band) {
      part <- cbind(part, carried_bands(as.data.frame(unclass(object))[rows, ], s, times, start))
    }
    part
  })
  out <- do.call(rbind, parts)
  followup <- attr(object, "followup")
  if (!is.null(followup)) out <- cbind(out, followup_columns(followup, times, out$surv))
  if (!is.null(labels)) out$strata <- factor(rep(labels, each = length(times)), levels = labels)
  rownames(out) <- NULL
  attributes(out) <- c(attributes(out)[c("names", "row.names")],
                       attributes(object)[setdiff(names(attributes(object)),
                                                  c("names", "row.names"))])
  attr(out, "rows_asked") <- TRUE
  out
}

# The band of a curve at `times`, from its rows `rows`: that of the last row
# at or before the time when the stratum's sample `s` has no mass in
# between; [1, 1] with std.err 0 before any mass; NA otherwise.
carried_bands <- function(rows, s, times, start) {
  jumps <- s$time[s$mass != 0]
  if (!is.null(start)) jumps <- jumps[jumps > start]
  ord <- order(rows$time)
  held <- rows[ord, c("time", "std.err", "lower", "upper")]
  k <- findInterval(times, held$time)
  jumps_by <- function(t) findInterval(t, jumps)
  out <- data.frame(std.err = rep(NA_real_, length(times)),
                    lower = NA_real_, upper = NA_real_)
  none_yet <- jumps_by(times) == 0L
  out[none_yet, ] <- rep(c(0, 1, 1), each = sum(none_yet))
  carry <- !none_yet & k > 0L
  carry[carry] <- jumps_by(times[carry]) == jumps_by(held$time[k[carry]])
  out[carry, ] <- held[k[carry], c("std.err", "lower", "upper")]
  out
}

#' @rdname print.qbridge_survival
#' @export
plot.qbridge_survival <- function(x, conf.int = TRUE, km = NULL, legend = "topright",
                                  col = NULL, xlab = "Time", ylab = "Survival",
                                  xlim = NULL, ylim = c(0, 1), bands, ...) {
  if (!missing(bands)) conf.int <- bands
  labels <- attr(x, "strata")
  groups <- if (is.null(labels)) list(seq_len(nrow(x))) else
    lapply(labels, function(l) which(x$strata == l))
  if (is.null(col)) col <- if (length(groups) == 1L) "black" else seq_along(groups)
  col <- rep_len(col, length(groups))
  origin <- attr(x, "origin") %||% 0
  if (is.null(xlim)) xlim <- range(c(origin, x$time), finite = TRUE)
  graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab, ...)
  for (g in seq_along(groups)) {
    rows <- groups[[g]][order(x$time[groups[[g]]])]
    graphics::lines(c(origin, x$time[rows]), c(1, x$surv[rows]), type = "s", col = col[g])
    if (conf.int && !is.null(x$lower)) {
      shown <- rows[!is.na(x$lower[rows])]
      graphics::lines(x$time[shown], x$lower[shown], type = "s", lty = 2, col = col[g])
      graphics::lines(x$time[shown], x$upper[shown], type = "s", lty = 2, col = col[g])
    }
  }
  legend_text <- if (is.null(labels)) "q-bridge weighted" else labels
  legend_col <- col
  legend_lty <- rep(1, length(col))
  if (!is.null(km)) {
    # one curve per stratum, in its colour and dotted; a single one in grey
    curves <- delayed_entry_km(km, attr(x, "stratum_of"), length(groups), attr(x, "start"))
    km_col <- if (length(groups) == 1L) "grey50" else col
    km_lty <- if (length(groups) == 1L) 1 else 3
    for (g in seq_along(curves)) {
      graphics::lines(curves[[g]]$time, curves[[g]]$surv, type = "s", col = km_col[g],
                      lty = km_lty)
    }
    legend_text <- c(legend_text, "delayed-entry Kaplan-Meier")
    legend_col <- c(legend_col, if (length(groups) == 1L) "grey50" else "black")
    legend_lty <- c(legend_lty, km_lty)
  }
  if (!isFALSE(legend) && length(legend_text) > 1L) {
    graphics::legend(legend, legend = legend_text, lty = legend_lty, col = legend_col,
                     bty = "n")
  }
  invisible(x)
}

# The delayed-entry Kaplan-Meier curves of the subjects of a fit, one per
# stratum (`stratum_of` gives each subject's, NULL for one curve of all),
# from `start` (survfit(start.time =)) for a conditional curve: a list of
# data frames of time and surv, in the order of the strata.
delayed_entry_km <- function(fit, stratum_of = NULL, n_strata = 1L, start = NULL) {
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_abort("`km` needs the survival package; install it.", "km")
  }
  if (!inherits(fit, "qbridge")) {
    qbridge_abort(paste0("`km` must be the q-bridge fit whose subjects give the ",
                         "delayed-entry Kaplan-Meier curve."), "km")
  }
  exit <- fit_exit(fit)
  if (is.null(stratum_of)) stratum_of <- rep(1L, length(exit))
  if (length(stratum_of) != length(exit)) {
    qbridge_abort(sprintf(paste0(
      "`km` must be the fit the curves were made from: it has %d subjects, the ",
      "curves' strata %d."), length(exit), length(stratum_of)), "km")
  }
  status <- fit_status(fit)
  if (is.null(status)) status <- rep(1, length(exit))
  entry <- fit_entry(fit)
  weights <- fit$inputs$weights
  origin <- if (is.null(start)) 0 else start
  lapply(seq_len(n_strata), function(g) {
    i <- stratum_of == g
    if (!is.null(start)) i <- i & exit > start
    if (!any(i)) return(data.frame(time = origin, surv = 1))
    sf <- survival::survfit(survival::Surv(entry[i], exit[i], status[i]) ~ 1,
                            weights = weights[i], start.time = start)
    data.frame(time = c(origin, sf$time), surv = c(1, sf$surv))
  })
}

#' @rdname print.qbridge_survival
#' @exportS3Method generics::tidy
tidy.qbridge_survival <- function(x, ...) {
  labels <- attr(x, "strata")
  group <- if (is.null(labels)) rep(1L, nrow(x)) else as.integer(x$strata)
  censored <- integer(nrow(x))
  counts <- attr(x, "counts")
  for (g in seq_along(counts)) {
    rows <- which(group == g)
    censored[rows] <- curve_censored_at(counts[[g]], x$time[rows], attr(x, "start"))
  }
  se <- if (!is.null(x$std.err)) x$std.err else NA_real_
  out <- data.frame(time = x$time, n.risk = x$n.risk, n.event = x$n.event,
                    n.censor = censored, estimate = x$surv,
                    std.error = ifelse(x$surv > 0, se / x$surv, NA_real_),
                    conf.low = if (!is.null(x$lower)) x$lower else NA_real_,
                    conf.high = if (!is.null(x$upper)) x$upper else NA_real_)
  if (!is.null(x$strata)) out$strata <- x$strata
  out
}

#' @rdname print.qbridge_survival
#' @exportS3Method generics::glance
glance.qbridge_survival <- function(x, ...) {
  median <- curve_medians(x)
  records <- attr(x, "records")
  if (is.null(records)) records <- attr(x, "n")
  out <- data.frame(records = unname(records), events = unname(attr(x, "n_events")),
                    median = median$median, conf.low = median$lower,
                    conf.high = median$upper,
                    ess = unname(attr(x, "ess")), nobs = unname(records))
  labels <- attr(x, "strata")
  if (!is.null(labels)) out <- cbind(strata = factor(labels, levels = labels), out)
  out
}
