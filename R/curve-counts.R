# What a curve's rows count, the same for every method of the curve: those
# at risk, the events and the censored up to each time, from tallies of the
# entries, exits and event exits of each stratum (subjects, or the sums of
# their case weights); and the times a conditional curve may be asked at.

check_times_after_start <- function(held, start) {
  if (is.null(start)) return(invisible())
  before <- unlist(held)[unlist(held) < start]
  if (length(before)) {
    qbridge_abort(sprintf(paste0(
      "`times` must be at or after `start` (%s): the curve S(t) / S(t0) is for ",
      "t >= t0; %s %s before it."), format(start), format_times(before[1L]),
      if (length(before) > 1L) sprintf("and %d more lie", length(before) - 1L) else "lies"),
      "times")
  }
  invisible()
}

# n.risk, those at risk just before each time (Q < t <= X), taken, as
# summary.survfit() takes it, at the first exit at or after the time (the
# next time at which the curve is observed; 0 past the last exit); n.event,
# the events since the previous time (for the first, since the start of
# follow-up, or after `start`), as summary.survfit() counts them; and
# cum.event, the events at or before the time (after `start`). From a
# stratum's tallies (curve_counts()): subjects, or with case weights the
# sums of their weights, as survfit(weights =) counts them.
curve_counts_at <- function(k, times, start = NULL) {
  before <- if (is.null(start)) 0L else tally_upto(k$event, start)
  cumulative <- tally_upto(k$event, times) - before
  observed <- k$exit$time[findInterval(times, k$exit$time, left.open = TRUE) + 1L]
  n_risk <- tally_upto(k$entry, observed, left.open = TRUE) -
    tally_upto(k$exit, observed, left.open = TRUE)
  n_risk[is.na(observed)] <- 0L
  data.frame(n.risk = n_risk, n.event = diff(c(0L, cumulative)), cum.event = cumulative)
}

# Those censored since the previous time (for the first, since the start of
# follow-up, or after `start`), from a stratum's tallies, as
# summary.survfit() gives n.censor.
curve_censored_at <- function(k, times, start = NULL) {
  exits <- function(t) tally_upto(k$exit, t) - tally_upto(k$event, t)
  cumulative <- exits(times) - if (is.null(start)) 0L else exits(start)
  diff(c(0L, cumulative))
}

# The events of each stratum's tallies (after `start`).
curve_total_events <- function(counts, start = NULL) {
  vapply(counts, function(k) {
    all <- tally_upto(k$event, Inf)
    all - if (is.null(start)) 0L else tally_upto(k$event, start)
  }, if (is.null(counts[[1L]]$event$cum)) 0L else 0)
}

# What summary() needs to count at other times: each stratum's tallies of
# its entry, exit and event exit times (tally()), weighted by `weights`
# (NULL: counts of subjects).
curve_counts <- function(entry, exit, event, code, n_strata, weights = NULL) {
  lapply(seq_len(n_strata), function(g) {
    in_g <- code == g
    w <- if (!is.null(weights)) weights[in_g]
    list(entry = tally(entry[in_g], w), exit = tally(exit[in_g], w),
         event = tally(exit[in_g & event], if (!is.null(w)) w[event[in_g]]))
  })
}

# Times sorted, with the running sums of their weights (`cum`, NULL
# without weights), for tally_upto().
tally <- function(times, weights = NULL) {
  o <- order(times)
  list(time = times[o], cum = if (!is.null(weights)) c(0, cumsum(weights[o])))
}

# How many of a tally's times lie at or before each of `x` (before, with
# `left.open`): a count of subjects (integer), or the sum of their weights.
tally_upto <- function(k, x, left.open = FALSE) {
  i <- findInterval(x, k$time, left.open = left.open)
  if (is.null(k$cum)) i else k$cum[i + 1L]
}

# How many subjects of each of the `n_strata` strata `code` are `in_count`;
# the sums of their `weights` unless NULL.
stratum_sums <- function(in_count, code, n_strata, weights = NULL) {
  if (is.null(weights)) return(tabulate(code[in_count], n_strata))
  vapply(seq_len(n_strata), function(g) sum(weights[in_count & code == g]), 0)
}

# The fit's case weights, NULL when every subject weighs 1: the counts of a
# curve are then counts of subjects.
case_weights <- function(fit) {
  w <- fit$inputs$weights
  if (is.null(w) || all(w == 1)) NULL else w
}
