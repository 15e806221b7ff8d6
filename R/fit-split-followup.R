# Follow-up split into several rows per subject, found without ids.
#
# Every row's Q counts as an entry. Follow-up split at some time t into the
# rows (Q, t] and (t, TT] -- as for a time-varying covariate -- therefore adds
# an entry at t that never happened. Split rows chain: one row starts exactly
# where another ends. With cluster(id) such chains are refused outright
# (check_clusters()); without it qbridge() warns when rows start where other
# rows end more often than chance would have them do so.
#
# Chance: with times recorded to a resolution (days, months, 0.05 years) a
# row's entry often equals some other row's exit only because both were
# rounded to the same value; in the Channing House data (ages in months) more
# than half the entries do. The chance that the value v = Q_i is one of the
# exit times, if entries and exits were paired independently, is estimated
# from the exits at the neighbouring values of the same resolution,
# v +- h, ..., v +- 5h: the share of those that are exit times. Only
# neighbours after the earliest entry count, since no row can exit before it,
# and rows entering at the earliest entry are left out altogether (their
# entry cannot be anyone's exit). With p(v) that share and n(v) the rows
# entering at v, chance gives
#     E = sum_v n(v) p(v),  V = sum_v n(v)^2 p(v) (1 - p(v)) (1 + 1/m(v)),
# the n(v)^2 because the rows sharing a value match or miss together, and the
# factor (1 + 1/m(v)) for the estimate of p(v) from m(v) neighbours. Split
# follow-up shows as an excess of exact matches over their neighbours: the
# fit warns when the observed count C exceeds E by more than
# split_followup_z * sqrt(V) and by at least split_followup_min_excess rows.
# Times without a resolution (continuous ones) give p = 0: there, an exact
# match is never chance.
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
# rows end more often than chance (see above). Called by qbridge() when the
# formula has no cluster() term.
warn_split_followup <- function(Q, TT) {
  tally <- chained_entries(Q, TT)
  excess <- tally$observed - tally$expected
  if (excess < split_followup_min_excess ||
      excess <= split_followup_z * sqrt(tally$variance)) {
    return(invisible(tally))
  }
  text <- sprintf(paste0(
    "%d of %d rows start exactly where another row ends (Q equal to another ",
    "row's TT), where chance, at the resolution to which the times are ",
    "recorded, would give about %s. ",
    "This looks like follow-up split into several rows per subject (for ",
    "example at the change of a time-varying covariate). Every row's Q counts ",
    "as an entry, so each later row of a subject adds an entry that never ",
    "happened and biases the fit. Give one row per subject, from its entry to ",
    "its exit, with covariates fixed at entry. Add cluster(id) to the formula ",
    "to mark the rows of one subject or cluster: qbridge() then refuses rows ",
    "of one id that chain, and accepts distinct subjects that share an id."),
    tally$observed, length(Q), format(round(tally$expected)))
  qbridge_warn(text, class = "qbridge_split_followup", arg = "formula",
               diagnostics = TRUE)
  invisible(tally)
}

# The rows entering where another row exits (`observed`), and their expected
# number (`expected`) and variance (`variance`) under chance, as described
# above. O(n log n).
chained_entries <- function(Q, TT) {
  none <- list(observed = 0L, expected = 0, variance = 0)
  finite_entry <- Q[is.finite(Q)]
  if (length(finite_entry) == 0L) return(none)
  earliest <- min(finite_entry)
  later <- finite_entry[finite_entry > earliest]
  exits <- TT[is.finite(TT)]
  h <- suppressWarnings(max(time_resolution(Q), time_resolution(TT), na.rm = TRUE))
  if (!is.finite(h)) {
    return(list(observed = sum(later %in% exits), expected = 0, variance = 0))
  }
  # Times in units of a millionth of h: values on the lattice become whole
  # numbers that compare exactly whatever the rounding of their decimals, and
  # a neighbour is a step of 1e6.
  units <- function(x) round(x / h * 1e6)
  exit_units <- units(exits)
  entry_units <- units(later)
  values <- unique(entry_units)
  n_rows <- tabulate(match(entry_units, values), length(values))
  offsets <- c(-(split_followup_width:1), 1:split_followup_width) * 1e6
  shared <- matrix(0, length(values), length(offsets))
  possible <- matrix(FALSE, length(values), length(offsets))
  for (j in seq_along(offsets)) {
    neighbour <- values + offsets[j]
    possible[, j] <- neighbour > units(earliest)
    shared[, j] <- possible[, j] & neighbour %in% exit_units
  }
  m <- rowSums(possible)
  p <- ifelse(m > 0, rowSums(shared) / pmax(m, 1), 0)
  list(observed = sum(n_rows[values %in% exit_units]),
       expected = sum(n_rows * p),
       variance = sum(n_rows^2 * p * (1 - p) * (1 + 1 / pmax(m, 1))))
}

# The resolution to which the times `x` are recorded, NA for continuous
# times (see above).
time_resolution <- function(x) {
  values <- sorted_distinct(x[is.finite(x)])
  if (length(values) < 3L) return(NA_real_)
  gaps <- signif(diff(values), 6)
  steps <- unique(gaps)
  count <- tabulate(match(gaps, steps), length(steps))
  frequent <- steps[count >= 3L & count >= 0.01 * length(gaps)]
  for (h in sort(frequent, decreasing = TRUE)) {
    lattice <- (values - values[1L]) / h
    if (mean(abs(lattice - round(lattice)) < 1e-6) >= 0.95) return(h)
  }
  NA_real_
}
