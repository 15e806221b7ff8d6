# The weighted sample of event times that a fit defines, which stands for
# the whole population, free of truncation and censoring: its inputs for
# the fit (fit_curve_inputs()) or a bootstrap replicate
# (replicate_sample_inputs()), its support and its rows, and the survival
# function of a stratum's part of it. Every answer of the package built
# from a fit (the survival curve, curves by group, quantiles, restricted
# means, hazard ratios, a user's statistic, qbridge_sample() itself) is a
# weighted statistic of it (R/answer.R), and the bootstrap rebuilds it in
# every replicate.
#
# Its rows, by the fit's censoring value (censoring.R):
#   "none", "km"  each event i at its exit X_i with mass w_i d_i q_i, where
#                 d_i is 1, or 1 / G((X_i - Q_i)-) under "km"; censored
#                 subjects have no row;
#   "outcome"     each event at X_i with mass w_i q_i; and each censored
#                 subject spread over its future under the outcome model,
#                 q-weighted: mass w_i q_i(u) (S_i(u-) - S_i(u)) / S_i(X_i)
#                 at the model's event times u > X_i, and its mass beyond
#                 the model's last event time u_last, w_i S_i(u_last) /
#                 S_i(X_i), as a censored row (event = FALSE) at u_last
#                 (at X_i when the subject exits later).
#
# The censored subjects' spread is laid on a support of times shared by all
# of them. The mass that falls between two support points is put at one
# time between them, the middle one of the model's event times there (or
# at the later support point for a subject that exits after that one), so
# the sample's curve is exact at every support point and off by at most the
# mass of one support interval in between. The support is every event time of
# the model after the first censored exit when there are at most
# `Selvarin.sample_support` (2000) of them and the rows stay within the
# budget of sample_row_budget(); else that many at evenly spaced quantiles
# (always with u_last). An answer adds the times it needs (the times of a
# curve, tau of a restricted mean) to the support, so it is exact there.
#
# Rows can be kept per subject, or summed over the subjects of a unit (a
# stratum, or a pattern of covariates): a statistic that depends on the
# subjects only through their unit gets the same value from either, and
# the summed sample has (number of units) x (support) spread rows instead
# of (censored subjects) x (support).

# A fit whose sample can be built: a q-bridge fit whose censoring is not a
# user's matrix (each event's own censoring weight is unknown then).
check_sample_fit <- function(fit, what) {
  check_qbridge_fit(fit)
  if (!censoring_has_sample(fit$censoring)) {
    qbridge_abort(sprintf(paste0(
      "%s needs each event's own censoring weight, which a fit with an ",
      "`ipcw` matrix does not hold; refit with `ipcw = \"outcome\"` or ",
      "`ipcw = \"km\"`."), what), "fit")
  }
  invisible()
}

check_qbridge_fit <- function(fit) {
  if (!inherits(fit, "qbridge")) {
    qbridge_abort("`fit` must be a q-bridge fit from qbridge() or qbridge_fit().",
                  "fit")
  }
  invisible()
}

# The rows as a data frame: `rows` from sample_rows() kept per subject,
# `idx` the rows of the data behind the subjects of `rows` (1..n for the
# fit, the resample in a bootstrap replicate), `ids` the subjects' ids and
# `covariates` their covariates, one row per subject of the fit.
sample_frame <- function(rows, idx, ids, covariates) {
  ord <- order(rows$time, idx[rows$unit])
  who <- idx[rows$unit[ord]]
  columns <- c(list(time = rows$time[ord], mass = rows$mass[ord],
                    event = rows$event[ord], subject = ids[who]),
               lapply(covariates, `[`, who))
  structure(columns, class = "data.frame", row.names = c(NA_integer_, -length(who)))
}

# The subjects' ids: the data's row names, as integers when they are
# numbers, else the positions 1..n.
fit_subject_ids <- function(fit) {
  names <- rownames(fit$inputs$Z)
  n <- length(fit_exit(fit))
  if (is.null(names)) return(seq_len(n))
  as_number <- suppressWarnings(as.integer(names))
  if (!anyNA(as_number) && identical(as.character(as_number), names)) as_number else names
}

# The budget of spread rows of a sample kept per subject.
sample_row_budget <- function(n) {
  getOption("Selvarin.sample_rows", max(2e5, 20 * n))
}

# The support of the censored subjects' spread (empty but for "outcome"):
# `times`, and the model's event times after the first censored exit of a
# unit, at most `max_points` less the number of `times` of them (20 at
# least), and fewer when the spread rows of the units would pass
# `max_rows`. `unit` gives each subject's unit (the
# rows are summed within units); a unit has a row at each support point
# after its first censored exit. Returns the points and whether event times
# were left out.
sample_support <- function(inputs, unit, times = NULL,
                           max_points = getOption("Selvarin.sample_support", 2000L),
                           max_rows = sample_row_budget(length(inputs$exit))) {
  spread_support(inputs$censoring, inputs, unit, times, max_points, max_rows)
}

spread_support <- function(censoring, inputs, unit, times, max_points, max_rows) {
  UseMethod("spread_support")
}

# No spread: no support.
spread_support.censoring <- function(censoring, inputs, unit, times, max_points, max_rows) {
  list(points = numeric(), coarsened = FALSE)
}

spread_support.censoring_outcome <- function(censoring, inputs, unit, times, max_points,
                                             max_rows) {
  event_time_support(censoring$model$time, censoring$status, inputs, unit, times,
                     max_points, max_rows)
}

# The support of a spread over the model's event times `u` (sorted,
# distinct): what spread_support() gives for a treatment that spreads the
# censored subjects' mass over them.
event_time_support <- function(u, status, inputs, unit, times, max_points, max_rows) {
  none <- list(points = numeric(), coarsened = FALSE)
  censored <- which(status == 0 & inputs$weights > 0)
  if (length(censored) == 0L) return(none)
  all_times <- u
  first_exit <- if (anyDuplicated(unit[censored])) {
    vapply(split(inputs$exit[censored], unit[censored]), min, 0)
  } else {
    inputs$exit[censored]
  }
  u <- u[u > min(first_exit)]
  m <- length(u)
  if (m == 0L) {
    last <- all_times[length(all_times)]
    return(list(points = sorted_distinct(c(last, times[is.finite(times)])),
                coarsened = FALSE))
  }
  times <- sorted_distinct(times[is.finite(times)])
  beyond <- sum(m - findInterval(first_exit, u)) / m
  # the times asked for count against the points
  k <- min(m, max_points - length(times), floor(max_rows / beyond))
  k <- max(k, min(m, 20L))
  list(points = sorted_distinct(c(quantile_grid(u, k), times)), coarsened = k < m)
}

# The rows of the sample for `inputs` (fit_curve_inputs(), or a bootstrap
# replicate's) on the support `support`. With `unit` (a code per subject)
# and `sum_units = TRUE` the censored subjects' spread is summed within
# units; otherwise every row is a subject's (`unit` defaults to the
# subjects' positions). Returns the columns time, mass, event and unit (the
# subject's position, or its unit), and `subject_mass`, each subject's total
# mass (NA when one of its q is unknown; NULL with `totals = FALSE`, for a
# statistic that reads the rows alone).
sample_rows <- function(inputs, support, unit = NULL, sum_units = FALSE, totals = TRUE) {
  n <- length(inputs$exit)
  if (is.null(unit)) unit <- seq_len(n)
  # units of one subject each are summed by keeping every row
  if (sum_units && !anyDuplicated(unit)) sum_units <- FALSE
  censoring <- inputs$censoring
  d <- event_weights(censoring, n)
  mass <- inputs$weights * d * inputs$q
  mass[d == 0] <- 0
  ev <- which(is.na(mass) | mass != 0)
  rows <- list(time = inputs$exit[ev], mass = mass[ev], event = rep(TRUE, length(ev)),
               unit = unit[ev])
  subject_mass <- mass
  spread <- censored_spread(censoring, inputs, support, unit, sum_units, totals)
  if (!is.null(spread)) {
    rows <- Map(c, rows, spread$rows)
    subject_mass[spread$censored] <- if (totals) spread$subject else NA_real_
  }
  c(rows, list(subject_mass = if (totals) subject_mass))
}

# The rows of the censored subjects' mass, beyond their events' own rows:
# list(rows, subject, censored), or NULL when the censoring spreads no mass
# (the events' censoring weights stand in for the censored subjects).
censored_spread <- function(censoring, inputs, support, unit, sum_units, totals) {
  UseMethod("censored_spread")
}

censored_spread.censoring <- function(censoring, inputs, support, unit, sum_units, totals) {
  NULL
}

# Under "outcome" each censored subject is spread over its future.
censored_spread.censoring_outcome <- function(censoring, inputs, support, unit, sum_units,
                                              totals) {
  censored <- which(censoring$status == 0 & inputs$weights > 0)
  # one spread per baseline of the model (a stratified model has several)
  spreads <- lapply(outcome_groups(censoring$model, censored), function(group) {
    m <- group$members
    spread <- outcome_spread(
      group$model, censoring$model$lp[m], inputs$exit[m],
      inputs$weights[m], inputs$Z[m, , drop = FALSE], inputs$B,
      inputs$qtime, inputs$valid_rows, support, unit[m], sum_units, totals)
    c(spread, list(censored = m))
  })
  if (length(spreads) == 1L) return(spreads[[1L]])
  list(rows = do.call(Map, c(list(c), lapply(spreads, `[[`, "rows"))),
       subject = unlist(lapply(spreads, `[[`, "subject"), use.names = FALSE),
       censored = unlist(lapply(spreads, `[[`, "censored"), use.names = FALSE))
}

# The censored subjects' spread on `support` (see the head of this file).
# q_i(u) = exp(Z_i' B+(u)) is constant between grid times, so the mass in an
# interval between consecutive breaks (the grid and the support) is q there
# times the fall of S_i over it: exact at every break without visiting the
# model's event times. The mass of the intervals up to a support point is
# put at the representative of its support interval
# (support_representatives()), or at the support point for the subjects
# that exit at or after the representative. Beyond u_last S_i is flat and
# the rest of the mass, w_i S_i(u_last) / S_i(X_i), is a censored row at
# u_last (at X_i for a subject kept apart that exits later); q is 1 there,
# as beyond the last grid time (the mass stands for events after the
# follow-up).
#
# `exit`, `weights`, `Z`, `lp` and `unit` are those of the censored
# subjects. Returns the rows (time, mass, event, unit; summed within units
# when `sum_units`) and `subject`, each subject's total mass.
# O(n_censored x (grid + support)).
outcome_spread <- function(model, lp, exit, weights, Z, B, qtime, valid_rows,
                           support, unit, sum_units, totals = TRUE) {
  if (sum_units) {
    patterns <- spread_patterns(lp, Z, unit)
    if (patterns$n_patterns <= length(exit) / 4 &&
        max(c(0, cumhaz_at(model, exit) * exp(lp))) < spread_hazard_limit) {
      return(outcome_spread_patterns(model, lp, exit, weights, Z, B, qtime, valid_rows,
                                     support, unit, patterns, totals))
    }
  }
  outcome_spread_subjects(model, lp, exit, weights, Z, B, qtime, valid_rows,
                          support, unit, sum_units, totals)
}

# The spread subject by subject, at every break. O(n_censored x breaks):
# the breaks and the subjects in order of exit (spread_layout()), and the
# walk over the breaks that lays each interval's mass (spread_subjects()).
outcome_spread_subjects <- function(model, lp, exit, weights, Z, B, qtime, valid_rows,
                                    support, unit, sum_units, totals = TRUE) {
  if (length(exit) == 0L) return(empty_spread(unit))
  layout <- spread_layout(model, exit, qtime, support)
  risk <- exp(lp[layout$ord])
  # S_i(b[l]) / S_i(X_i) of the first `r` subjects in order of exit at the
  # breaks `cols`, by column: exp(-(L0(b) - L0(X_i)) r_i) with the
  # difference taken the other way round instead of negated, the same
  # doubles
  after <- function(cols, r) {
    idx <- seq_len(r)
    at_break <- if (length(cols) == 1L) layout$at_break[cols] else
      rep(layout$at_break[cols], each = r)
    exp((layout$at_exit[idx] - at_break) * risk[idx])
  }
  spread_subjects(layout, after, weights, Z, B, valid_rows, unit, sum_units, totals)
}

# The spread of no subject, `unit` of length 0.
empty_spread <- function(unit) {
  list(rows = list(time = numeric(), mass = numeric(), event = logical(), unit = unit[0]),
       subject = numeric())
}

# The walk of the subjects of `layout` (spread_frame())
# over its breaks (spread_walk()) and the rows it leaves
# (spread_pieces_rows()), with each subject's total mass in the subjects'
# own order (NULL with `totals = FALSE`). `after(cols, r)` gives
# S_i(b[l]) / S_i(X_i) of the first `r` subjects in order of exit at the
# breaks `cols` (spread_walk()); `weights`, `Z` and `unit` are in the
# subjects' own order.
spread_subjects <- function(layout, after, weights, Z, B, valid_rows, unit, sum_units,
                            totals = TRUE) {
  ord <- layout$ord
  walked <- spread_walk(layout, after, weights = weights[ord],
                        Z = Z[ord, , drop = FALSE], B = B, valid_rows = valid_rows,
                        unit = unit[ord], sum_units = sum_units, totals = totals)
  subject <- if (totals) {
    subject <- numeric(length(ord))
    subject[ord] <- walked$total
    subject
  }
  list(rows = spread_pieces_rows(walked$pieces), subject = subject)
}

# What the spread of censored subjects exiting at `exit` walks over, for a
# model whose event times are `u` (sorted, distinct): the support cut at
# the last of them, u_last (`last`), the representative of each support
# interval (`at`), the breaks (grid times before u_last and the support),
# the subjects in order of exit (`ord`, their exits `x_sorted`), the row of
# B each break reads, how many subjects exit before each break (`reached`),
# each break's support interval, and for each interval how many exit before
# its representative (`early`; the later ones are put at the support
# point).
spread_frame <- function(u, exit, qtime, support) {
  last <- u[length(u)]
  support <- sorted_distinct(c(support[support < last], last))
  breaks <- sorted_distinct(c(qtime[qtime < last], support))
  ord <- order(exit)
  x_sorted <- exit[ord]
  at <- support_representatives(u, support)
  list(last = last, support = support, at = at, breaks = breaks, ord = ord,
       x_sorted = x_sorted, rows_B = grid_position(breaks, qtime),
       reached = findInterval(breaks, x_sorted, left.open = TRUE),   # X_i < b[l]
       interval = findInterval(breaks, support, left.open = TRUE) + 1L,
       early = findInterval(at, x_sorted, left.open = TRUE))
}

# spread_frame() of the outcome model, with its baseline at the exits and
# the breaks.
spread_layout <- function(model, exit, qtime, support) {
  layout <- spread_frame(model$time, exit, qtime, support)
  c(layout, list(at_exit = cumhaz_at(model, layout$x_sorted),
                 at_break = cumhaz_at(model, layout$breaks)))
}

# The walk over the breaks of `layout` (spread_frame()) for the subjects in
# its order (`weights`, `Z` and `unit` in that order; `after(cols, r)`
# gives S_i(b[l]) / S_i(X_i) of the first `r` of them at the breaks `cols`,
# an r x length(cols) matrix): at each break, the fall of S_i / S_i(X_i)
# since the previous one, times q and the weight, for the subjects reached;
# at each support point, the mass gathered since the previous one becomes
# rows (pieces) at its representative or at the point itself, summed
# within units when `sum_units`; then each subject's mass left beyond
# u_last, a censored row. Returns the pieces, the last of them the censored
# rows, and each subject's total mass (`total`, in the layout's order; NULL
# with `totals = FALSE`).
#
# The breaks are taken in blocks that read one row of B and hold at most
# `block_cells` cells (subjects reached by the block's last break x its
# breaks), so that each step is one operation over a block rather than one
# per break. A subject that a block reaches after its first break has S = 1
# at the breaks before (it enters the next one from 1, as the walk starts
# it) and falls of exactly 0 there, whatever its q. Every double is the one
# a walk break by break gives: a break's falls are summed over the subjects
# in order of exit (colSums() and sum() add them in the same order, in long
# double; the zeros of the subjects not reached, or reached after the
# representative and summed apart, change no sum), an interval's sums and a
# subject's total are added one break at a time. The blocks' vectors are
# reported to a garbage_collector(): with a fit of 10^6 subjects alive R's
# own collector would leave gigabytes of them dead before it ran.
spread_walk <- function(layout, after, weights, Z, B, valid_rows, unit, sum_units,
                        totals = TRUE,
                        block_cells = getOption("Selvarin.spread_block", 2^20)) {
  m <- length(weights)
  breaks <- layout$breaks
  L <- length(breaks)
  support <- layout$support
  at <- layout$at
  reached <- layout$reached
  interval <- layout$interval
  rows_B <- layout$rows_B
  # the subjects reached at each break that exit before its interval's
  # representative (the rest are put at the support point)
  k_early <- pmin(layout$early[interval], reached)
  # the last break of each run of breaks that read one row of B
  runs <- rle(rows_B)
  run_end <- rep(cumsum(runs$lengths), runs$lengths)
  add <- if (sum_units) unit_summer(unit) else NULL
  acc_early <- acc_late <- if (sum_units) numeric(add$n_units) else numeric(m)
  pieces <- vector("list", 2L * length(support) + 1L)
  n_pieces <- 0L
  emit <- function(time, mass, who) {
    keep <- which(is.na(mass) | mass != 0)
    n_pieces <<- n_pieces + 1L
    pieces[[n_pieces]] <<- list(time = rep_len(time, length(mass))[keep], mass = mass[keep],
                                unit = who[keep])
  }
  before <- rep(1, m)   # S_i(max(b[l-1], X_i)) / S_i(X_i)
  total <- if (totals) numeric(m)
  collect <- garbage_collector(8 * as.double(m) * L)
  row_q <- -1L
  weighted_q <- numeric()
  l1 <- 1L
  while (l1 <= L) {
    ahead <- l1:run_end[l1]
    fits <- as.double(reached[ahead]) * seq_along(ahead) <= block_cells
    cols <- ahead[seq_len(max(1L, sum(fits)))]
    nb <- length(cols)
    r_cols <- reached[cols]
    r2 <- r_cols[nb]
    fall <- NULL
    if (r2 > 0L) {
      if (rows_B[l1] != row_q) {
        row_q <- rows_B[l1]
        q <- if (valid_rows[row_q]) exp(drop(Z %*% B[row_q, ])) else rep(NA_real_, m)
        # w q, the same doubles as the product taken at every break
        weighted_q <- weights * q
      }
      idx <- seq_len(r2)
      now <- after(cols, r2)
      dim(now) <- c(r2, nb)
      # the cells of subjects not yet reached: S = 1, no fall (a block of
      # one break has none)
      waiting <- cells_below(r_cols, rep(r2, nb), r2)
      now[waiting] <- 1
      if (nb == 1L) {
        fall <- weighted_q[idx] * (before[idx] - now)
        before[idx] <- now
        if (totals) total[idx] <- total[idx] + fall
      } else {
        fall <- weighted_q[idx] * (c(before[idx], now[seq_len(r2 * (nb - 1L))]) - now)
        fall[waiting] <- 0
        before[idx] <- now[(r2 * (nb - 1L) + 1L):(r2 * nb)]
        if (totals) {
          subtotal <- total[idx]
          for (c in seq_len(nb)) subtotal <- subtotal + fall[, c]
          total[idx] <- subtotal
        }
      }
      if (sum_units) {
        # the late subjects' sums apart, then every break's early sums at once
        late <- which(k_early[cols] < r_cols)
        late_sums <- lapply(late, function(c) {
          span <- (k_early[cols[c]] + 1L):r_cols[c]
          add$sum_values(fall[span, c], span)
        })
        fall[cells_below(k_early[cols], r_cols, r2)] <- 0
        early_sums <- add$sum_columns(fall, r2)
      }
    }
    for (c in seq_len(nb)) {
      l <- cols[c]
      r <- r_cols[c]
      j <- interval[l]
      if (r > 0L) {
        if (sum_units) {
          acc_early <- acc_early + early_sums[c, ]
          if (k_early[l] < r) acc_late <- acc_late + late_sums[[match(c, late)]]
        } else {
          acc_early[seq_len(r2)] <- acc_early[seq_len(r2)] + fall[, c]
        }
      }
      if (breaks[l] != support[j]) next
      if (sum_units) {
        emit(at[j], acc_early, add$units)
        emit(breaks[l], acc_late, add$units)
        acc_early[] <- 0
        acc_late[] <- 0
      } else if (r > 0L) {
        k <- k_early[l]
        emit(at[j], acc_early[seq_len(k)], unit[seq_len(k)])
        if (k < r) emit(breaks[l], acc_early[(k + 1L):r], unit[(k + 1L):r])
        acc_early[seq_len(r)] <- 0
      }
    }
    l1 <- cols[nb] + 1L
    # the block's vectors, dead from here on
    now <- fall <- subtotal <- NULL
    if (r2 > 0L) collect(8 * 6 * as.double(r2) * nb)
  }
  stay <- weights * before
  if (totals) total <- total + stay
  # kept per subject, a subject that exits after u_last has its row at its exit
  if (sum_units) {
    emit(layout$last, add$sum(stay, m), add$units)
  } else {
    emit(pmax(layout$last, layout$x_sorted), stay, unit)
  }
  list(pieces = pieces[seq_len(n_pieces)], total = total)
}

# The positions, in an r x length(from) matrix stored by column, of the
# cells below row `from[c]` of each column c, to row `to[c]`.
cells_below <- function(from, to, r) {
  count <- to - from
  some <- count > 0L
  if (!any(some)) return(integer())
  sequence(count[some], from = from[some] + 1L) +
    rep((which(some) - 1L) * r, count[some])
}

# The rows of the pieces of spread_walk(): events but for the last piece,
# the mass left beyond u_last.
spread_pieces_rows <- function(pieces) {
  rows <- list(time = unlist(lapply(pieces, `[[`, "time"), use.names = FALSE),
               mass = unlist(lapply(pieces, `[[`, "mass"), use.names = FALSE),
               unit = unlist(lapply(pieces, `[[`, "unit"), use.names = FALSE))
  tail_rows <- length(pieces[[length(pieces)]]$time)
  rows$event <- c(rep(TRUE, length(rows$time) - tail_rows), rep(FALSE, tail_rows))
  rows[c("time", "mass", "event", "unit")]
}

# Summed within units, the spread of the censored subjects who share a unit,
# a linear predictor and a row of Z (a pattern: with categorical covariates
# there are few) is one sum per pattern and break. With r = exp(lp) and q
# common to a pattern, subject i reached before break l (X_i < b[l-1]) puts
#   w_i q (S_i(b[l-1]) - S_i(b[l])) / S_i(X_i)
#     = q (exp(-H(b[l-1]) r) - exp(-H(b[l]) r)) w_i exp(H(X_i) r)
# in (b[l-1], b[l]], and one reached there, w_i q (1 - exp(-(H(b[l]) -
# H(X_i)) r)): the sums over the subjects are differences of the cumulative
# sums of w_i and of w_i exp(H(X_i) r) over the pattern's subjects in order
# of exit. So the rows cost O(patterns x breaks + n log n) instead of
# O(n x breaks); each subject's own total (for the effective sample size)
# is summed subject by subject over the grid alone, O(n x J). A subject's
# cumulative hazard at its exit, H(X_i) r, beyond `spread_hazard_limit`
# would overflow exp(); the spread is then summed subject by subject.
spread_hazard_limit <- 500

spread_patterns <- function(lp, Z, unit) {
  columns <- c(list(unit, lp), lapply(seq_len(ncol(Z)), function(k) Z[, k]))
  # each column's values widen the code, which is numbered afresh only when
  # it would leave the integers that doubles hold exactly; the last
  # numbering, by first appearance, is the same whatever codes led to it
  if (length(lp) == 0L) return(list(code = integer(), n_patterns = 0L))
  code <- rep(1, length(lp))
  for (column in columns) {
    values <- match(column, unique(column))
    width <- max(values) + 1
    if ((max(code) + 1) * width > 2^52) code <- match(code, unique(code))
    code <- code * width + values
  }
  code <- match(code, unique(code))
  list(code = code, n_patterns = max(c(0L, code)))
}

outcome_spread_patterns <- function(model, lp, exit, weights, Z, B, qtime, valid_rows,
                                    support, unit, patterns, totals = TRUE) {
  last <- model$time[length(model$time)]
  support <- sorted_distinct(c(support[support < last], last))
  at <- support_representatives(model$time, support)
  breaks <- sorted_distinct(c(qtime[qtime < last], support))
  L <- length(breaks)
  interval <- findInterval(breaks, support, left.open = TRUE) + 1L
  at_break <- cumhaz_at(model, breaks)
  rows_B <- grid_position(breaks, qtime)
  valid <- valid_rows[rows_B]
  by_pattern <- split(seq_along(exit), patterns$code)
  pieces <- lapply(seq_along(by_pattern), function(k) {
    i <- by_pattern[[k]]
    i <- i[order(exit[i])]
    x <- exit[i]
    w <- weights[i]
    r <- exp(lp[i[1L]])
    cum_a <- c(0, cumsum(w * exp(cumhaz_at(model, x) * r)))
    cum_w <- c(0, cumsum(w))
    q <- exp(drop(B[rows_B, , drop = FALSE] %*% Z[i[1L], ]))
    q[!valid] <- NA_real_
    now <- exp(-at_break * r)
    was <- c(1, now[-L])
    reached <- findInterval(breaks, x, left.open = TRUE)
    before <- c(0L, reached[-L])
    early <- findInterval(at, x, left.open = TRUE)[interval]
    # the falls of the subjects lo + 1 to hi of the pattern, already reached
    # (old) or reached at the break (new); 0 where there are none, whatever q
    old <- function(lo, hi) {
      fall <- q * (was - now) * (cum_a[hi + 1L] - cum_a[lo + 1L])
      fall[hi <= lo] <- 0
      fall
    }
    new <- function(lo, hi) {
      hi <- pmax(hi, lo)
      fall <- q * ((cum_w[hi + 1L] - cum_w[lo + 1L]) - now * (cum_a[hi + 1L] - cum_a[lo + 1L]))
      fall[hi <= lo] <- 0
      fall
    }
    split_at <- pmin(early, reached)
    fall_early <- old(0L, pmin(split_at, before)) + new(before, split_at)
    fall_late <- old(pmin(split_at, before), before) + new(pmax(split_at, before), reached)
    early_sums <- rowsum(fall_early, interval, reorder = TRUE)
    late_sums <- rowsum(fall_late, interval, reorder = TRUE)
    j <- as.integer(rownames(early_sums))
    list(time = c(at[j], support[j], last),
         mass = c(early_sums[, 1L], late_sums[, 1L], exp(-at_break[L] * r) * cum_a[length(cum_a)]),
         unit = rep(unit[i[1L]], 2L * length(j) + 1L),
         event = c(rep(TRUE, 2L * length(j)), FALSE))
  })
  rows <- lapply(c(time = "time", mass = "mass", event = "event", unit = "unit"), function(name) {
    unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  })
  keep <- is.na(rows$mass) | rows$mass != 0
  rows <- lapply(rows, `[`, keep)
  subject <- if (totals) {
    spread_pattern_totals(model, lp, exit, weights, Z, B, qtime, valid_rows, by_pattern)
  }
  list(rows = rows, subject = subject)
}

# Each censored subject's total mass, pattern by pattern: O(n + patterns x
# grid) where subject by subject it costs O(n x grid). On the breaks b_l of
# the grid before u_last and u_last itself, with e_l = exp(-H(b_l) r), a
# subject first reached at break l_i (X_i < b_l_i) has the mass
#   w_i q(l_i) (1 - exp(-(H(b_l_i) - H(X_i)) r)) + w_i exp(H(X_i) r) D(l_i),
#   D(l) = sum_{l' > l} q(l') (e_{l'-1} - e_l') + e_L,
# its fall up to the first break, its falls at the later ones and the mass
# it keeps beyond u_last; D is one sum from the end per pattern. A subject
# that exits at or after u_last keeps w_i. The first fall is the same double
# as subject by subject; the rest are summed in another order, through
# exp(H(X_i) r) e_l in place of exp(-(H(b_l) - H(X_i)) r), which moves a
# total by a few units in the last place of its terms (the tests bound the
# relative change by 1e-12). The caller keeps H(X_i) r below
# spread_hazard_limit, so exp(H(X_i) r) is finite.
spread_pattern_totals <- function(model, lp, exit, weights, Z, B, qtime, valid_rows,
                                  by_pattern) {
  last <- model$time[length(model$time)]
  breaks <- sorted_distinct(c(qtime[qtime < last], last))
  L <- length(breaks)
  at_break <- cumhaz_at(model, breaks)
  rows_B <- grid_position(breaks, qtime)
  valid <- valid_rows[rows_B]
  total <- weights
  for (i in by_pattern) {
    x <- exit[i]
    first <- findInterval(x, breaks) + 1L
    reached <- first <= L
    if (!any(reached)) next
    i <- i[reached]
    first <- first[reached]
    w <- weights[i]
    r <- exp(lp[i[1L]])
    q <- exp(drop(B[rows_B, , drop = FALSE] %*% Z[i[1L], ]))
    q[!valid] <- NA_real_
    e <- exp(-at_break * r)
    D <- rev(cumsum(rev(c(q[-1L] * (e[-L] - e[-1L]), e[L]))))
    at_exit <- cumhaz_at(model, exit[i])
    after <- exp(-(at_break[first] - at_exit) * r)
    total[i] <- w * q[first] * (1 - after) + w * exp(at_exit * r) * D[first]
  }
  total
}

# Sums over units of values given for the subjects in a fixed order:
# `units` are the distinct units (sorted), and sum(values, to, from) gives
# one sum per unit of values[(from + 1):to], `values` being indexed by the
# subjects' positions; sum_values(values, span) the same of values given
# for the positions `span` alone, and sum_columns(M, to) those of every
# column of M (its rows the positions 1:to), one row per column. Each adds
# the same values in the same order as sum() would. For a few units, the positions of each unit's
# subjects are kept, sorted, and each sum reads its own; for many, rowsum().
# A walk asks for sums at every break, so where it fits in 64 MB the count
# of each unit's subjects up to every position is kept too, and a sum finds
# its span in it at once rather than by a search over the positions.
unit_summer <- function(unit_sorted) {
  units <- sorted_distinct(unit_sorted)
  code <- match(unit_sorted, units)
  n_units <- length(units)
  if (n_units <= 32L) {
    positions <- split(seq_along(code), factor(code, levels = seq_len(n_units)))
    counted <- as.double(n_units) * (length(code) + 1) <= 2^24
    up_to <- if (counted) lapply(seq_len(n_units), function(u) c(0L, cumsum(code == u)))
    sum_of <- function(values, to, from = 0L) {
      # one unit holds every position: the span itself, in the same order
      if (n_units == 1L) return(if (to > from) sum(values[(from + 1L):to]) else 0)
      vapply(seq_len(n_units), function(u) {
        p <- positions[[u]]
        if (counted) {
          lo <- up_to[[u]][from + 1L]
          hi <- up_to[[u]][to + 1L]
        } else {
          lo <- findInterval(from, p)
          hi <- findInterval(to, p)
        }
        if (hi > lo) sum(values[p[(lo + 1L):hi]]) else 0
      }, 0)
    }
    sum_values <- function(values, span) {
      if (n_units == 1L) return(sum(values))
      in_span <- code[span]
      vapply(seq_len(n_units), function(u) sum(values[in_span == u]), 0)
    }
    sum_columns <- function(M, to) {
      if (n_units == 1L) return(matrix(colSums(M), ncol = 1L))
      matrix(vapply(seq_len(n_units), function(u) {
        p <- positions[[u]]
        hi <- if (counted) up_to[[u]][to + 1L] else findInterval(to, p)
        colSums(M[p[seq_len(hi)], , drop = FALSE])
      }, numeric(ncol(M))), ncol(M), n_units)
    }
  } else {
    sum_of <- function(values, to, from = 0L) {
      out <- numeric(n_units)
      if (to <= from) return(out)
      span <- (from + 1L):to
      sums <- rowsum(values[span], code[span], reorder = TRUE)
      out[as.integer(rownames(sums))] <- sums[, 1L]
      out
    }
    sum_values <- function(values, span) {
      out <- numeric(n_units)
      sums <- rowsum(values, code[span], reorder = TRUE)
      out[as.integer(rownames(sums))] <- sums[, 1L]
      out
    }
    sum_columns <- function(M, to) {
      out <- matrix(0, ncol(M), n_units)
      sums <- rowsum(M, code[seq_len(to)], reorder = TRUE)
      out[, as.integer(rownames(sums))] <- t(sums)
      out
    }
  }
  list(units = units, n_units = n_units, sum = sum_of, sum_values = sum_values,
       sum_columns = sum_columns)
}

# The time at which the mass of each interval (s[l-1], s[l]] between support
# points `s` is put: the middle one of the model's event times `u` in it
# (the upper middle of an even number), or s[l] when it holds none. With a
# support of every event time it is s[l] itself.
support_representatives <- function(u, s) {
  lo <- findInterval(c(-Inf, s[-length(s)]), u) + 1L
  hi <- findInterval(s, u)
  out <- s
  some <- hi >= lo
  out[some] <- u[ceiling((lo[some] + hi[some]) / 2)]
  out
}

# The covariates of the data, one row per subject of the fit: the variables
# of a qbridge() formula as the fit kept them, or the columns of Z of a fit
# from qbridge_fit() (without its intercept); with the variables of `data`
# that these lack, matched by row name.
fit_covariates <- function(fit, data = NULL) {
  own <- fit$covariates
  if (is.null(own)) own <- z_covariates(fit$inputs$Z)
  if (is.null(data)) return(own)
  extra <- data_rows(fit, data)
  extra <- extra[, setdiff(names(extra), names(own)), drop = FALSE]
  if (ncol(own) == 0L) return(extra)
  cbind(own, extra)
}

z_covariates <- function(Z) {
  names <- colnames(Z)
  if (is.null(names)) names <- paste0("Z", seq_len(ncol(Z)))
  keep <- names != "(Intercept)"
  out <- as.data.frame(unname(Z[, keep, drop = FALSE]))
  names(out) <- names[keep]
  rownames(out) <- NULL
  out
}

# The rows of `data` that the fit's subjects came from, matched by row name.
data_rows <- function(fit, data) {
  if (!is.data.frame(data)) {
    qbridge_abort(paste0("`data` must be a data frame holding the rows of the data ",
                         "the fit was made from."), "data")
  }
  ids <- rownames(fit$inputs$Z)
  if (is.null(ids)) {
    if (nrow(data) != length(fit_exit(fit))) {
      qbridge_abort(sprintf(paste0(
        "`data` must have one row per subject of the fit (%d), in the order of ",
        "the fit, or the row names of the data it was made from; it has %d rows."),
        length(fit_exit(fit)), nrow(data)), "data")
    }
    out <- data
  } else {
    rows <- match(ids, rownames(data))
    if (anyNA(rows)) {
      qbridge_abort(sprintf(paste0(
        "`data` lacks %d of the fit's %d subjects (matched by row name, for ",
        "example \"%s\"); give the data frame the fit was made from."),
        sum(is.na(rows)), length(rows), ids[which(is.na(rows))[1L]]), "data")
    }
    out <- data[rows, , drop = FALSE]
  }
  rownames(out) <- NULL
  out
}

# --- What a sample is made from, and its curve ------------------------------

# What the curve is made from, for a fit; a bootstrap replicate assembles
# the same list from its resample and refit.
fit_curve_inputs <- function(fit) {
  exit <- fit_exit(fit)
  list(exit = exit, weights = fit$inputs$weights, q = fit_q(fit),
       entry = fit_entry(fit), status = fit_status(fit),
       censoring = fit$censoring,
       Z = fit$inputs$Z, B = fit$B, qtime = fit$qtime,
       valid_rows = fit_valid_rows(fit))
}

# The sample of each stratum as its curve reads it: the distinct times of
# its event mass (sorted), the mass at each, and `total`, its whole mass
# (with the censored rows). From rows summed within strata (sample_rows()).
stratum_samples <- function(rows, n_strata) {
  by_unit <- split(seq_along(rows$time), factor(rows$unit, levels = seq_len(n_strata)))
  lapply(by_unit, function(i) {
    ev <- i[rows$event[i]]
    jumps <- distinct_sums(rows$time[ev], rows$mass[ev])
    censored <- sum(rows$mass[i[!rows$event[i]]])
    gone <- sum(jumps$mass)
    list(time = jumps$time, mass = jumps$mass, total = gone + censored)
  })
}

# The distinct values of `time` (sorted) and the sum of `mass` at each.
distinct_sums <- function(time, mass) {
  if (length(time) == 0L) return(list(time = numeric(), mass = numeric()))
  ord <- order(time)
  t <- time[ord]
  first <- c(TRUE, t[-1L] != t[-length(t)])
  list(time = t[first],
       mass = unname(rowsum(mass[ord], cumsum(first), reorder = FALSE)[, 1L]))
}

# The mass of a stratum's sample beyond each of `times`. The mass gone by
# the last time is the sum of all event mass, so a curve that ends at an
# event ends at exactly 0.
stratum_beyond <- function(s, times) {
  gone <- c(0, cumsum(s$mass))
  (gone[length(gone)] - gone[findInterval(times, s$time) + 1L]) + (s$total - sum(s$mass))
}

# S(t) of a stratum's sample, or S(t) / S(start) with `start`; NA when a
# mass is unknown.
stratum_surv <- function(s, times, start = NULL) {
  beyond <- stratum_beyond(s, times)
  if (is.null(start)) beyond / s$total else beyond / stratum_beyond(s, start)
}

# What the replicate's weighted sample is made from: the inputs of
# fit_curve_inputs() for the resample and its refit, and the row of B at
# each exit (`exit_rows`); NULL when the fit has no sample (censoring
# weights given as a matrix) or the replicate's censoring could not be
# built (it was not refitted).
replicate_sample_inputs <- function(refit, data, idx) {
  if (!censoring_has_sample(data$censoring$treatment) || is.null(refit$censoring)) {
    return(NULL)
  }
  subjects <- data$censoring$subjects
  exit <- subjects$exit[idx]
  Z <- data$Z[idx, , drop = FALSE]
  rows <- grid_position(exit, data$qtime)
  list(exit = exit, weights = data$weights[idx],
       entry = subjects$entry[idx], status = subjects$status[idx],
       q = exp(rowSums(Z * refit$B[rows, , drop = FALSE])),
       censoring = refit$censoring, Z = Z, B = refit$B,
       qtime = data$qtime, valid_rows = rep(TRUE, nrow(refit$B)),
       exit_rows = rows)
}
