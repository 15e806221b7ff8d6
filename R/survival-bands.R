# The bootstrap bands of the survival curve, and the columns that
# qbridge_survival() adds to the curve: the bootstrap standard error and the
# band at any time. A curve of all subjects from time 0 reads the bands
# that qbridge_boot() kept when they cover its rows (below); every other
# curve is recomputed from the replicates the fit carries
# (curve_band_columns()).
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

# The row of the bands that qbridge_boot() kept which gives the band at each
# of `times`: the kept time in the same interval between event times of the
# fit, 0 before the first event time (every curve is 1 there), NA where the
# bootstrap kept no curve in the interval. NULL when it kept none.
kept_band_rows <- function(boot, fit, times) {
  band_times <- boot$bands$survival$time
  if (is.null(band_times)) return(NULL)
  jumps <- survival_times(fit)
  interval <- findInterval(times, jumps)
  row <- match(interval, findInterval(band_times, jumps))
  row[interval == 0L] <- 0L
  row
}

# The bootstrap's std.err, lower and upper of the curve from the kept bands
# `band` at their rows `rows` (kept_band_rows(), none NA where the curve
# `surv` is known): std.err 0 and the band [1, 1] before the first event
# time, NA where the curve is.
survival_band_columns <- function(band, rows, surv) {
  pick <- function(values, before) c(before, unname(values[, 1L]))[rows + 1L]
  out <- data.frame(std.err = pick(band$se, 0), lower = pick(band$lower, 1),
                    upper = pick(band$upper, 1))
  out[is.na(surv), ] <- NA_real_
  out
}

# TRUE where the band rests on fewer than `few_events` events of its curve
# at or before its time or after it (events of subjects, whatever their
# case weights); NULL without bands.
survival_few_events <- function(x) {
  counts <- attr(x, "counts")
  if (is.null(x$lower) || is.null(counts)) return(NULL)
  start <- attr(x, "start")
  group <- if (is.null(x$strata)) rep(1L, nrow(x)) else as.integer(x$strata)
  few <- logical(nrow(x))
  for (g in seq_along(counts)) {
    rows <- which(group == g)
    events <- counts[[g]]$event$time
    before <- if (is.null(start)) 0L else findInterval(start, events)
    upto <- findInterval(x$time[rows], events) - before
    few[rows] <- pmin(upto, length(events) - before - upto) < few_events
  }
  few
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
# few events (`few`, from survival_few_events()), and the times at which
# fewer than two replicates gave the curve a value.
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
      "The band is NA at %d of %d times: fewer than two replicates gave the ",
      "curve a value there."), no_band, nrow(x)),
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
