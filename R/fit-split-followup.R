# Follow-up split into several rows per subject, found without ids.
#
# Every row's Q counts as an entry. Follow-up split at some time t into the
# rows (Q, t] and (t, TT] -- as for a time-varying covariate -- therefore adds
# an entry at t that never happened. Split rows chain: one row starts exactly
# where another ends, and the row that ends there ends without its event (a
# subject has one event: a row that ends in it has no later row). With
# cluster(id) such chains are refused outright (check_clusters()); without
# it qbridge() warns when rows start where censored rows end more often than
# chance would have them do so. Without a status (a cbind() response, all
# events) every exit counts.
#
# Chance: with times recorded to a resolution (days, months, 0.05 years) a
# row's entry often equals some other row's exit only because both were
# rounded to the same value; in the Channing House data (ages in months) more
# than half the entries do. The chance that the value v = Q_i is one of the
# censored exit times, if entries and exits were paired independently, is
# estimated from the censored exits at the neighbouring values of the same
# resolution, v +- h, ..., v +- 5h: the share of those that are such exit
# times, times the grid's tie factor tau (below). Only neighbours after the
# earliest entry count, since no row can exit before it, and rows entering
# at the earliest entry are left out altogether (their entry cannot be
# anyone's exit). With p(v) that share times tau (at most 1) and n(v) the
# rows entering at v, chance gives
#     E = sum_v n(v) p(v),  V = sum_v n(v)^2 p(v) (1 - p(v)) (1 + 1/m(v)),
# the n(v)^2 because the rows sharing a value match or miss together, and the
# factor (1 + 1/m(v)) for the estimate of p(v) from m(v) neighbours. Split
# follow-up shows as an excess of exact matches over their neighbours: the
# fit warns when the observed count C exceeds E by more than
# split_followup_z * sqrt(V) and by at least split_followup_min_excess rows.
# Times without a resolution (continuous ones) give p = 0: there, an exact
# match is never chance.
#
# The tie factor: not every value of the lattice h can be recorded. Ages
# computed from dates as days / 365.25 and rounded to 0.001 years lie on
# the lattice of 0.001, but one day is 2.74 steps of it, so only about one
# value in 2.7 is ever recorded: two ages never differ by 0.001 or 0.004,
# and most neighbours v +- h are values no exit can take. Counted as
# misses, they make chance look about 3 times smaller than it is (eha's
# oldmort, one row per person: 410 entries at an exit against 208 by that
# count). The exits of events, which no split makes, show the grid: the
# ordered pairs of distinct rows whose exits are equal, P0 = sum_x k(x)
# (k(x) - 1) over the distinct exit values x with k(x) rows, against those
# whose exits differ by o h, P(o) = sum_x k(x) k(x + o h), o = +-1, ..., +-5.
# On a lattice whose every value can be recorded both have the same
# expectation; tau = P0 / mean P(o) is the factor by which exact ties
# outnumber neighbouring ones. The chance share p(v) is scaled by tau taken
# at its lower bound, max(1, tau exp(-2 sqrt(2 / P0 + 2 / sum P(o)))) (the
# counts of pairs taken as Poisson): the grid raises chance only as far as
# the data show it, so a small sample keeps the plain lattice count.
#
# The resolution h of a set of times: the largest step among those that occur
# often between consecutive distinct values (at least 3 times and in 1% of
# the gaps) on whose lattice at least 95% of the values lie; none for
# continuous times. Entries and exits may be recorded to different
# resolutions; the coarser one is used, which is a multiple of the finer one
# in the usual cases (entry ages in whole years, exits in days).

split_followup_width <- 5L
split_followup_z <- 3
split_followup_min_excess <- 5

# One warning of class "qbridge_split_followup" when rows start where other
# rows end without their event more often than chance (see above); `status`
# is NULL for a response without one. Called by qbridge() when the formula
# has no cluster() term.
warn_split_followup <- function(Q, TT, status = NULL) {
  tally <- chained_entries(Q, TT, status)
  excess <- tally$observed - tally$expected
  if (excess < split_followup_min_excess ||
      excess <= split_followup_z * sqrt(tally$variance)) {
    return(invisible(tally))
  }
  text <- sprintf(paste0(
    "%d of %d rows start exactly where another row ends%s, where chance, at ",
    "the resolution to which the times are recorded, would give about %s. ",
    "This looks like follow-up split into several rows per subject (for ",
    "example at the change of a time-varying covariate). Every row's Q counts ",
    "as an entry, so each later row of a subject adds an entry that never ",
    "happened and biases the fit. Give one row per subject, from its entry to ",
    "its exit, with covariates fixed at entry. Add cluster(id) to the formula ",
    "to mark the rows of one subject or cluster: qbridge() then refuses rows ",
    "of one id that chain, and accepts distinct subjects that share an id."),
    tally$observed, length(Q),
    if (is.null(status)) " (Q equal to another row's TT)" else
      " without its event (Q equal to the TT of a censored row)",
    format(round(tally$expected)))
  qbridge_warn(text, class = "qbridge_split_followup", arg = "formula",
               diagnostics = TRUE)
  invisible(tally)
}

# The rows entering where another row exits censored (`observed`; any exit
# without `status`), and their expected number (`expected`) and variance
# (`variance`) under chance, as described above, with the grid's tie factor
# `tau`. O(n log n).
chained_entries <- function(Q, TT, status = NULL) {
  none <- list(observed = 0L, expected = 0, variance = 0, tau = 1)
  finite_entry <- Q[is.finite(Q)]
  if (length(finite_entry) == 0L) return(none)
  earliest <- min(finite_entry)
  later <- finite_entry[finite_entry > earliest]
  finite_exit <- is.finite(TT)
  censored <- if (is.null(status)) finite_exit else finite_exit & status == 0
  exits <- TT[censored]
  h <- suppressWarnings(max(time_resolution(Q), time_resolution(TT), na.rm = TRUE))
  if (!is.finite(h)) {
    return(list(observed = sum(later %in% exits), expected = 0, variance = 0, tau = 1))
  }
  # Times in units of a millionth of h: values on the lattice become whole
  # numbers that compare exactly whatever the rounding of their decimals, and
  # a neighbour is a step of 1e6.
  units <- function(x) round(x / h * 1e6)
  offsets <- c(-(split_followup_width:1), 1:split_followup_width) * 1e6
  events <- if (is.null(status)) finite_exit else finite_exit & status != 0
  tau <- grid_tie_factor(units(TT[if (sum(events) >= 2L) events else finite_exit]), offsets)
  exit_units <- units(exits)
  entry_units <- units(later)
  values <- unique(entry_units)
  n_rows <- tabulate(match(entry_units, values), length(values))
  # every value's neighbours at once: one hash of the exits, not one per offset
  neighbour <- outer(values, offsets, `+`)
  possible <- neighbour > units(earliest)
  shared <- possible & neighbour %in% exit_units
  storage.mode(shared) <- "double"
  m <- rowSums(possible)
  p <- pmin(1, tau * ifelse(m > 0, rowSums(shared) / pmax(m, 1), 0))
  list(observed = sum(n_rows[values %in% exit_units]),
       expected = sum(n_rows * p),
       variance = sum(n_rows^2 * p * (1 - p) * (1 + 1 / pmax(m, 1))),
       tau = tau)
}

# The tie factor of the grid on which the times `x` (in units of
# chained_entries()) are recorded, at its lower bound and at least 1 (see
# above): exact ties of distinct rows against ties at the `offsets`.
grid_tie_factor <- function(x, offsets) {
  values <- unique(x)
  k <- tabulate(match(x, values), length(values))
  ties <- sum(k * (k - 1))
  # the neighbours of every value at every offset, matched in one call
  at <- matrix(match(outer(values, offsets, `+`), values), length(values))
  near <- vapply(seq_along(offsets), function(o) {
    j <- at[, o]
    sum(k[!is.na(j)] * k[j[!is.na(j)]])
  }, 0)
  if (ties == 0 || sum(near) == 0) return(1)
  tau <- ties / mean(near)
  max(1, tau * exp(-2 * sqrt(2 / ties + 2 / sum(near))))
}

# The resolution to which the times `x` are recorded, NA for continuous
# times (see above). When no frequent step holds the values on its lattice,
# their greatest common divisor may: days / 365.25 rounded to 0.001 years
# step by 0.002 and 0.003, never by 0.001, yet lie on its lattice.
#
# A step is tried on the values only when the gaps allow it. If 95% of the
# values lie on the lattice of h, at most 5% are off it, and each of those
# touches at most two gaps, so at most 10% of the values' number of gaps
# are not multiples of h. A gap between two values on the lattice is a
# multiple of h to within 2e-6 h, and signif(, 6) moves it by at most
# 5e-6 of itself; a step with more gaps than that off its multiples cannot
# pass, and skipping it leaves the answer as it is.
time_resolution <- function(x) {
  values <- sorted_distinct(x[is.finite(x)])
  if (length(values) < 3L) return(NA_real_)
  gaps <- signif(diff(values), 6)
  steps <- unique(gaps)
  count <- tabulate(match(gaps, steps), length(steps))
  frequent <- steps[count >= 3L & count >= 0.01 * length(gaps)]
  on_lattice <- function(h) {
    multiple <- steps / h
    off <- abs(multiple - round(multiple)) > 3e-6 + 6e-6 * abs(multiple)
    if (sum(count[off]) > 0.1 * length(values)) return(FALSE)
    lattice <- (values - values[1L]) / h
    mean(abs(lattice - round(lattice)) < 1e-6) >= 0.95
  }
  for (h in sort(frequent, decreasing = TRUE)) {
    if (on_lattice(h)) return(h)
  }
  h <- common_divisor(frequent)
  if (!is.na(h) && on_lattice(h)) h else NA_real_
}

# The largest h = min(steps) / j, j = 1, ..., 10, of which every one of
# `steps` is a whole multiple; NA when there is none.
common_divisor <- function(steps) {
  if (length(steps) < 2L) return(NA_real_)
  for (j in 1:10) {
    h <- min(steps) / j
    multiple <- steps / h
    if (all(abs(multiple - round(multiple)) < 1e-6)) return(h)
  }
  NA_real_
}
