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
  distinct <- sorted_distinct(finite_values(Q))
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

# `x` without its infinite values (it has no missing ones); `x` itself when
# every value is finite, the usual case, so that nothing is copied.
finite_values <- function(x) {
  if (is.finite(min(x)) && is.finite(max(x))) x else x[is.finite(x)]
}

# The distinct values of `x` in increasing order, without its missing
# values. Unnamed, the distinct values are found by hashing and only they
# are sorted (times recorded to a day or a year repeat a lot); named, one
# sort keeps the name of the first value of every run of equal ones.
sorted_distinct <- function(x) {
  if (is.null(names(x))) return(sort(unique(x)))
  x <- sort(x)
  n <- length(x)
  if (n < 2L) return(x)
  x[c(TRUE, x[2:n] != x[1:(n - 1L)])]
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
# length(qtime) + 1 for times after the last grid time. O(n log J). It is
# also the row of B that holds B+(x), the cumulative coefficient over the
# grid times at or after x (row J + 1 is the zero start of the recursion).
grid_position <- function(x, qtime) findInterval(x, qtime, left.open = TRUE) + 1L

# The binned truncation times. When every Q already lies on the grid (or
# after it), Q itself is returned, not a copy.
bin_entries <- function(Q, qtime, position = grid_position(Q, qtime)) {
  # NA for the entries after the last grid time, which keep their Q.
  binned_to <- qtime[position]
  moved <- which(binned_to != Q)
  if (length(moved) == 0L) return(Q)
  Q[moved] <- binned_to[moved]
  Q
}

# Subjects at risk (Q <= t < TT) and entries at each grid time, from the
# grid positions of the entries and exits: two tabulations and two cumulative
# sums, never an n x J matrix. Needs Q < TT, so that an exit at or before t
# implies an entry at or before t. A caller that already has the grid
# positions of the exits passes them.
risk_counts <- function(entry_position, TT, qtime,
                        exit_position = grid_position(TT, qtime)) {
  J <- length(qtime)
  n_entry <- tabulate(entry_position, nbins = J)
  exited <- cumsum(tabulate(exit_position, nbins = J))
  list(n_risk = as.integer(cumsum(n_entry) - exited), n_entry = as.integer(n_entry))
}

# A grid at which nobody is ever at risk (a `qtime` wholly before the first
# entry or at and after the last exit) leaves nothing to estimate: every grid
# system is empty and q would be 1 for everybody. `n_risk` is the count
# from risk_counts().
check_grid_at_risk <- function(n_risk, qtime, entry, TT) {
  if (length(n_risk) == 0L || max(n_risk) > 0L) return(invisible(TRUE))
  span <- function(x) trimws(format(x, digits = 6))
  finite_entry <- entry[is.finite(entry)]
  first_entry <- if (length(finite_entry)) min(finite_entry) else min(entry)
  last_exit <- max(TT)
  qbridge_abort(sprintf(paste0(
    "no subject is at risk (Q <= t < TT) at any of the %d grid times in ",
    "`qtime` (%s to %s), while the subjects enter from %s and leave by %s, so ",
    "there is nothing to estimate. Give grid times within the follow-up, ",
    "from %s to before %s, or leave `qtime` NULL for the distinct truncation ",
    "times."),
    length(qtime), span(qtime[1L]), span(qtime[length(qtime)]),
    span(first_entry), span(last_exit), span(first_entry), span(last_exit)),
    "qtime")
}

# One message for the subjects whose entry lies after the last grid time.
note_after_grid <- function(n_after, qtime) {
  if (n_after == 0L) return(invisible())
  qbridge_inform(sprintf(paste0(
    "%d %s truncation time after the last grid time (%s): %s no entry on the ",
    "grid and %s never at risk. Extend `qtime` to include max(Q) to use them."),
    n_after, plural(n_after, "subject has a", "subjects have a"),
    format(qtime[length(qtime)], digits = 6),
    plural(n_after, "it has", "they have"), plural(n_after, "is", "are")),
    class = "qbridge_after_grid", arg = "qtime")
}

# Subjects whose entry is moved to a grid time at or after their own exit:
# they enter and leave between two grid times, so their entry is counted at
# a grid time where they are no longer at risk. On the grid of all distinct
# truncation times there are none; on a coarse grid with short follow-up
# they bias B, and the fit warns when they move the answer (coarse-grid.R).
# `Q` holds the binned entries (bin_entries()) and `TT` the exits the
# estimator gets; an entry after the last grid time is never moved.
count_between <- function(entry, TT, Q) {
  sum(Q != entry & TT <= Q)
}
