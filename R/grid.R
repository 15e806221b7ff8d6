# The grid of times and the entries on it.
#
# The estimator's counting process jumps only where a truncation time equals
# a grid time. On a grid coarser than the distinct truncation times, each
# subject's entry is therefore moved to the first grid time at or after its
# Q (binning). The risk set at every grid time, Q <= t < TT, is the same for
# the binned and the original Q, and the entries between two grid times are
# counted at the later one. A subject whose Q lies after the last grid time
# keeps its Q: it has no entry on the grid and is never at risk there.

# The grid: the user's `qtime`, `ngrid` times at quantiles of the distinct
# finite truncation times, or (by default) all of them.
resolve_grid <- function(Q, qtime, ngrid) {
  if (!is.null(qtime) && !is.null(ngrid)) {
    qbridge_abort("give either `qtime` or `ngrid`, not both.", "ngrid")
  }
  if (!is.null(qtime)) return(check_qtime(qtime))
  distinct <- sort(unique(Q[is.finite(Q)]))
  if (!is.null(ngrid)) {
    if (!is.numeric(ngrid) || length(ngrid) != 1L || !is.finite(ngrid) ||
        ngrid < 1 || ngrid != round(ngrid)) {
      qbridge_abort("`ngrid` must be a single whole number of at least 1 (the largest number of grid times).",
                    "ngrid")
    }
    distinct <- quantile_grid(distinct, ngrid)
  }
  if (length(distinct) == 0L) {
    qbridge_abort("`Q` has no finite truncation times to build the grid from; give finite entry times or `qtime`.",
                  "Q")
  }
  distinct
}

# At most `K` of the sorted distinct times `times`, at evenly spaced
# quantiles; the largest is always one of them, so that no subject's entry
# lies after the grid.
quantile_grid <- function(times, K) {
  m <- length(times)
  if (m <= K) return(times)
  if (K == 1) return(times[m])
  times[unique(ceiling(seq(1, m, length.out = K)))]
}

check_qtime <- function(qtime) {
  qtime <- check_numeric_vector(qtime, "qtime", "grid times")
  if (length(qtime) == 0L) {
    qbridge_abort("`qtime` is empty; give at least one grid time, or leave it NULL for the distinct truncation times.",
                  "qtime")
  }
  bad <- which(!is.finite(qtime))
  if (length(bad)) {
    qbridge_abort(sprintf("`qtime` must hold finite times; %s %s %s NA, NaN or infinite.",
                          plural(length(bad), "position", "positions"),
                          paste(utils::head(bad, 5L), collapse = ", "),
                          plural(length(bad), "is", "are")), "qtime")
  }
  if (is.unsorted(qtime, strictly = TRUE)) {
    dup <- anyDuplicated(qtime) > 0L
    qbridge_abort(sprintf(paste0("`qtime` must be strictly increasing; it is %s. ",
                                 "Use sort(unique(qtime))."),
                          if (dup) "repeated at some times" else "not sorted"), "qtime")
  }
  qtime
}

# Position in `qtime` of the first grid time at or after each time in `x`;
# length(qtime) + 1 for times after the last grid time. O(n log J).
grid_position <- function(x, qtime) findInterval(x, qtime, left.open = TRUE) + 1L

# The binned truncation times. When every Q already lies on the grid (or
# after it), Q itself is returned, not a copy.
bin_entries <- function(Q, qtime, position = grid_position(Q, qtime)) {
  J <- length(qtime)
  on_grid <- position > J
  on_grid[!on_grid] <- qtime[position[!on_grid]] == Q[!on_grid]
  if (all(on_grid)) return(Q)
  moved <- !on_grid
  Q[moved] <- qtime[position[moved]]
  Q
}

# Subjects at risk (Q <= t < TT) and entries at each grid time, from the
# grid positions of the entries and exits: two tabulations and two cumulative
# sums, never an n x J matrix. Needs Q < TT, so that an exit at or before t
# implies an entry at or before t.
risk_counts <- function(entry_position, TT, qtime) {
  J <- length(qtime)
  n_entry <- tabulate(entry_position, nbins = J)
  exited <- cumsum(tabulate(grid_position(TT, qtime), nbins = J))
  list(n_risk = as.integer(cumsum(n_entry) - exited), n_entry = as.integer(n_entry))
}

# One message for the subjects whose entry lies after the last grid time.
note_after_grid <- function(n_after, qtime) {
  if (n_after == 0L) return(invisible())
  message(structure(class = c("qbridge_after_grid", "message", "condition"), list(
    message = sprintf(paste0(
      "%d %s truncation time after the last grid time (%s): %s no entry on the ",
      "grid and %s never at risk. Extend `qtime` to include max(Q) to use them.\n"),
      n_after, plural(n_after, "subject has a", "subjects have a"),
      format(qtime[length(qtime)], digits = 6),
      plural(n_after, "it has", "they have"), plural(n_after, "is", "are")),
    call = NULL)))
}
