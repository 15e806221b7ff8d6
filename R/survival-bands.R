# The bootstrap bands of the survival curve, and the columns that
# qbridge_survival() adds to the curve: the bootstrap standard error and the
# band at any time. A pooled curve reads the bands that qbridge_boot() kept
# (below); curves by group and conditional curves read the replicates the
# fit carries (curve_band_columns()).
#
# The bootstrap keeps every replicate's curve at the band times
# (survival_band_times(), R/statistic.R), which are event times of the fit. Every curve,
# the fit's and each replicate's, is flat from one event time of the fit to
# the next (a replicate's events are some of the fit's) and 1 before the
# first, so the band at a time t is the band at any band time in the same
# interval between consecutive event times.

# Bands with fewer events than this at or before their time, or after it,
# are flagged by print(): their coverage can fall far below their level.
few_events <- 5L

# The bootstrap's std.err, lower and upper of the curve at `times`, where
# the curve is `surv` (NA there when surv is). Before the first event time
# every curve is 1: std.err 0 and the band [1, 1]. When the times were asked
# for (`asked`), a time whose interval holds no band time is an error that
# says how to get one; at the default times it is NA.
survival_band_columns <- function(fit, times, surv, asked) {
  band <- fit$boot$bands$survival
  jumps <- survival_times(fit)
  band_times <- band$time
  interval <- findInterval(times, jumps)
  row <- match(interval, findInterval(band_times, jumps))
  row[interval == 0L] <- 0L
  missing <- is.na(row) & !is.na(surv)
  if (asked && any(missing)) {
    survival_no_band(fit$boot, times[missing], times, length(band_times), length(jumps))
  }
  pick <- function(values, before) c(before, unname(values[, 1L]))[row + 1L]
  out <- data.frame(std.err = pick(band$se, 0), lower = pick(band$lower, 1),
                    upper = pick(band$upper, 1))
  out[is.na(surv), ] <- NA_real_
  out
}

# The error for times at which the bootstrap kept no replicates (`missing`,
# among the times asked for, `asked`); it shows the call that keeps them all.
survival_no_band <- function(boot, missing, asked, n_band_times, n_jumps) {
  missing <- sort(unique(missing))
  asked <- sort(unique(asked))
  shown <- if (length(missing) <= 6L) {
    paste(format_times(missing), collapse = ", ")
  } else {
    paste0(paste(format_times(missing[1:5]), collapse = ", "),
           sprintf(" and %d more", length(missing) - 5L))
  }
  times_arg <- if (length(asked) <= 6L) {
    paste(deparse(asked), collapse = "")
  } else {
    "<the times you need>"
  }
  settings <- c(sprintf("R = %d", boot$R),
                if (!identical(boot$level, 0.95)) sprintf("level = %s", format(boot$level)),
                if (!identical(boot$type, "percentile")) sprintf("type = \"%s\"", boot$type),
                if (!is.null(boot$seed)) sprintf("seed = %d", boot$seed))
  qbridge_abort(sprintf(paste0(
    "`times` asks for the band at %d %s (%s) where the bootstrap of this fit ",
    "kept no replicates of the survival curve: it kept them at %d of the %d ",
    "event times. Keep them with qbridge_boot(times =), for example ",
    "qbridge_boot(fit, %s, times = %s); it keeps the curve at its default ",
    "times too, and with the same seed the bands there stay the same."),
    length(missing), plural(length(missing), "time"), shown, n_band_times,
    n_jumps, paste(settings, collapse = ", "), times_arg),
    "times", class = "qbridge_survival_no_band")
}

# TRUE where the band rests on fewer than `few_events` events of its curve
# at or before its time or after it; NULL without bands.
survival_few_events <- function(x) {
  if (is.null(x$lower) || is.null(x$n.event)) return(NULL)
  total <- attr(x, "n_events")
  total <- if (is.null(x$strata)) total[[1L]] else total[as.character(x$strata)]
  after <- unname(total) - x$n.event
  pmin(x$n.event, after) < few_events
}

# The line above a printed curve with bands.
survival_band_title <- function(x) {
  b <- attr(x, "bands")
  kind <- if (identical(b$type, "normal")) {
    "normal bootstrap bands (formed on the log(-log) scale)"
  } else if (identical(b$type, "percentile")) {
    "percentile bootstrap bands"
  } else {
    "bootstrap bands"
  }
  from <- if (!is.null(b$R_used)) paste0(" ", replicates_text(b$R_used, b$R)) else ""
  sprintf("Pointwise %s%% %s%s", format(100 * attr(x, "level")), kind, from)
}

# The notes below a printed curve with bands: the times whose band rests on
# few events (`few`, from survival_few_events()), and the times at which the
# bootstrap kept no replicates.
survival_band_notes <- function(x, few) {
  if (is.null(x$lower)) return(character())
  level <- format(100 * attr(x, "level"))
  n_few <- sum(few, na.rm = TRUE)
  no_band <- sum(is.na(x$lower) & !is.na(x$surv))
  c(if (n_few > 0L) sprintf(paste0(
      "* The band rests on fewer than %d events at or before the time, or after ",
      "it (%d of %d times): its coverage can fall far below %s%%."),
      few_events, n_few, nrow(x), level),
    if (no_band > 0L) sprintf(paste0(
      "The bootstrap kept no replicates at %d of %d times (band NA); ",
      "qbridge_boot(times =) keeps them at the times you name."),
      no_band, nrow(x)),
    if (isTRUE(attr(x, "rows_asked"))) paste0(
      "The median's band needs the curve at every time it can fall: take ",
      "median() of qbridge_survival() without `times`."))
}

# std.err, lower and upper of a curve whose bands come from the replicates
# the fit carries (boot_replay()): its values `surv` are the first of the
# replayed statistic. Normal bands are formed on the log(-log) scale.
curve_band_columns <- function(replay, surv) {
  at <- seq_along(surv)
  se <- replay$se[at]
  if (identical(replay$type, "normal")) {
    limits <- loglog_normal_limits(surv, se, replay$level)
  } else {
    limits <- list(lower = replay$lower[at], upper = replay$upper[at])
  }
  out <- data.frame(std.err = se, lower = limits$lower, upper = limits$upper)
  out[is.na(surv), ] <- NA_real_
  out
}
