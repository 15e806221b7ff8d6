# Censoring weights built from the data: ipcw = "km", the class
# censoring_km (censoring.R). What the treatment assumes and which weights
# it gives is described once, in the section Censoring of ?qbridge_fit
# (R/fit.R). Here Q is the truncation time before any binning to the grid.

# Weighted Kaplan-Meier of the residual censoring time: the times at which
# G jumps and its values from there on. O(n log n). The weights at each
# distinct residual time are summed as rowsum() sums them, from 0 in the
# sorted order; rowsum() itself runs over the tied times alone, since at
# registry scale it would otherwise name a row for every subject. Vectors of
# n elements are dropped once used.
censoring_km <- function(residual, status, weights) {
  n <- length(residual)
  ord <- order(residual)
  r <- residual[ord]
  first <- which(c(TRUE, r[-1L] != r[-n]))
  times <- r[first]
  rm(r)
  w <- weights[ord]
  censored_w <- (1 - status[ord]) * w
  rm(ord)
  size <- diff(c(first, n + 1L))
  at_time <- w[first]
  censored <- censored_w[first]
  tied <- which(size > 1L)
  if (length(tied)) {
    members <- which(rep.int(size > 1L, size))
    group <- rep.int(tied, size[tied])
    at_time[tied] <- rowsum(w[members], group, reorder = FALSE)[, 1L]
    censored[tied] <- rowsum(censored_w[members], group, reorder = FALSE)[, 1L]
  }
  rm(w, censored_w, size, first)
  at_risk <- rev(cumsum(rev(at_time)))
  jumps <- censored > 0
  surv <- cumprod(1 - censored[jumps] / at_risk[jumps])
  list(time = times[jumps], surv = pmax(surv, 0))
}

# G(s-): the product over the censoring times strictly before s.
censoring_left_limit <- function(G, s) {
  c(1, G$surv)[findInterval(s, G$time, left.open = TRUE) + 1L]
}

# The censoring weights of a fit with ipcw = "km". `entry` is the truncation
# time before binning, `entry_grid` the one handed to the estimator (the same
# when the grid holds every truncation time). Returns the n x J matrix and
# what the survival curve needs: G and the events' own weights.
censoring_weights_km <- function(entry, exit, status, weights, qtime,
                                 entry_grid = entry) {
  n <- length(entry)
  J <- length(qtime)
  # Each step below leaves dead vectors, a few hundred bytes a subject in
  # all; at registry scale they are collected between the steps, when
  # nothing but their results is alive (R/collect-garbage.R).
  collect <- garbage_collector(8 * as.double(n) * J)
  G <- censoring_km(exit - entry, status, weights)
  collect(200 * n)
  used <- used_by_entry(entry, entry_grid, exit, weights, qtime)
  collect(120 * n)
  ipcw <- km_weight_matrix(G, used, n, qtime, collect)

  list(ipcw = ipcw, censoring = km_censoring(G, entry, exit, status, weights))
}

# What the survival curve reads of ipcw = "km": G and each event's own
# weight 1 / G((X_i - Q_i)-) (0 for a censored subject). A bootstrap
# replicate that only recomputes its curve builds this alone, without the
# n x J matrix.
km_censoring <- function(G, entry, exit, status, weights) {
  event_weight <- numeric(length(exit))
  events <- status == 1 & weights > 0
  g_event <- censoring_left_limit(G, (exit - entry)[events])
  if (length(g_event) && min(g_event) <= 0) {
    i <- which(events)[which(g_event <= 0)[1L]]
    refuse_infinite_weight(i, exit[i], entry[i], G)
  }
  event_weight[events] <- 1 / g_event
  list(time = G$time, surv = G$surv, event_weight = event_weight)
}

# The subjects whose weight is used at some grid time (used_grid_range()),
# sorted by decreasing `from` and then decreasing entry: their numbers
# (`subject`), `to` and entry in that order, and how many enter at each grid
# time. Those that enter at grid time k are one run of that order, after
# those that enter later.
used_by_entry <- function(entry, entry_grid, exit, weights, qtime) {
  cells <- used_grid_range(entry_grid, exit, weights, qtime)
  used <- which(cells$to > cells$from)
  subject <- used[order(cells$from[used], entry[used], decreasing = TRUE)]
  list(subject = subject, to = cells$to[subject], entry = entry[subject],
       entering = tabulate(cells$from[subject], length(qtime)))
}

# The n x J weight matrix: 1 / G((qtime[k] - entry_i)-) in the cells
# from_i <= k < to_i, 1 elsewhere; `used` from used_by_entry(). Written in
# place, one grid time at a time, touching only the subjects used there;
# beyond the result, vectors of at most n elements, their bytes told to
# `collect` (garbage_collector()).
#
# The subjects used at grid time k, kept in the order of `used`, are those
# used at k - 1 that have not left (to > k) with the run of those entering
# at k in front: no search over all n subjects at every grid time. When
# `from` follows the entries (it does for binned entries), their residual
# times qtime[k] - entry come in increasing order, so findInterval() walks
# G's jump times once, a merge rather than a search per subject; in any
# other order it is only slower.
km_weight_matrix <- function(G, used, n, qtime, collect = no_collection) {
  J <- length(qtime)
  # 1 / G(s-) at each position censoring_left_limit() reads: the same
  # doubles as 1 / censoring_left_limit(G, s). Positions from `zero` on hold
  # G(s-) = 0, an infinite weight.
  inverse <- 1 / c(1, G$surv)
  zero <- which(G$surv <= 0)[1L] + 1L
  last_entering <- rev(cumsum(rev(used$entering)))
  # Entries recorded to a day or a year take few distinct values: the
  # position of qtime[k] - entry is then found once per distinct entry and
  # read by each subject (the same doubles, so the same positions).
  entries <- unique(used$entry)
  by_entry <- length(entries) <= length(used$entry) / 4
  if (by_entry) code <- match(used$entry, entries)
  ipcw <- matrix(1, n, J)
  # positions in `used` of the subjects used at k, increasing
  active <- integer()
  for (k in seq_len(J)) {
    if (length(active)) active <- active[used$to[active] > k]
    entering <- used$entering[k]
    if (entering > 0L) {
      active <- c(seq.int(last_entering[k] - entering + 1L, last_entering[k]), active)
    }
    if (length(active) == 0L) next
    at <- if (by_entry) {
      (findInterval(qtime[k] - entries, G$time, left.open = TRUE) + 1L)[code[active]]
    } else {
      findInterval(qtime[k] - used$entry[active], G$time, left.open = TRUE) + 1L
    }
    if (!is.na(zero) && max(at) >= zero) {
      infinite <- active[at >= zero]
      first <- infinite[which.min(used$subject[infinite])]
      refuse_infinite_weight(used$subject[first], qtime[k], used$entry[first], G)
    }
    ipcw[used$subject[active], k] <- inverse[at]
    collect(40 * length(active))  # this step's vectors, about 40 bytes a subject
  }
  ipcw
}

# The grid positions k at which each subject's censoring weight is used,
# from <= k < to: it is at risk at qtime[k] (entry_grid <= qtime[k] < exit),
# or it enters exactly at qtime[k] even though it has left by then. Subjects
# of case weight 0 get an empty range.
used_grid_range <- function(entry_grid, exit, weights, qtime) {
  J <- length(qtime)
  from <- grid_position(entry_grid, qtime)
  enters_on_grid <- from <= J
  enters_on_grid[enters_on_grid] <- qtime[from[enters_on_grid]] == entry_grid[enters_on_grid]
  to <- pmax(grid_position(exit, qtime), from + enters_on_grid)
  to[!(weights > 0)] <- 0L
  list(from = from, to = to)
}

refuse_infinite_weight <- function(i, at, entry, G) {
  zero_from <- G$time[which(G$surv <= 0)[1L]]
  qbridge_abort(sprintf(paste0(
    "`ipcw = \"km\"`: the Kaplan-Meier estimate of the residual censoring ",
    "time (exit - entry) reaches 0 at %s, so subject %d (entry %s) would get ",
    "an infinite censoring weight at time %s: nobody is followed that long ",
    "after entry. Use `ipcw = \"outcome\"`, which needs no follow-up beyond ",
    "what its outcome model uses (it assumes Q and T are independent given ",
    "the model's covariates); or drop grid times later than %s after entry ",
    "(a shorter `qtime`), or give your own censoring weights as an `ipcw` ",
    "matrix."),
    format(zero_from, digits = 6), i, format(entry, digits = 6),
    format(at, digits = 6), format(zero_from, digits = 6)), "ipcw")
}

# --- The treatment's methods (censoring.R) ---------------------------------

censoring_subjects.censoring_km <- function(treatment, entry, exit, status, ipcw = NULL,
                                            x = NULL, Z = NULL, W = NULL) {
  list(entry = entry, exit = exit, status = status)
}

# G from the subjects, and with `weight_matrix` the n x J matrix; the
# censoring keeps G, each event's weight and the status. Needs events and
# censored subjects (G would be 1 throughout without them).
build_censoring.censoring_km <- function(treatment, subjects, weights, qtime,
                                         entry_grid = subjects$entry, coef = NULL,
                                         weight_matrix = TRUE) {
  entry <- subjects$entry
  exit <- subjects$exit
  status <- subjects$status
  check_censored_sample("km", status, weights)
  if (all(status[weights > 0] == 1)) {
    qbridge_abort(paste0("`ipcw = \"km\"` needs censored subjects, but every `status` ",
                         "is 1 (event); leave `ipcw` out for the plain estimator."),
                  "ipcw")
  }
  if (weight_matrix) {
    built <- censoring_weights_km(entry, exit, status, weights, qtime, entry_grid)
    parts <- built$censoring
    ipcw <- built$ipcw
  } else {
    parts <- km_censoring(censoring_km(exit - entry, status, weights), entry, exit,
                          status, weights)
    ipcw <- NULL
  }
  list(censoring = new_censoring(treatment, c(parts, list(status = status))),
       ipcw = ipcw, risk_exit = exit)
}

# 1 / G(s-) where G(s-) > 0 (an infinite weight is refused while the matrix
# is built), 1 elsewhere: nothing for check_ipcw() to find.
checked_weights.censoring_km <- function(censoring, ipcw, n, J) ipcw

# The fit reports where the weights have no support (below).
diagnose_censoring.censoring_km <- function(censoring, subjects, weights, qtime) {
  censoring$support <- censoring_support(subjects$entry, subjects$exit, weights, qtime)
  warn_censoring_support(censoring$support)
  censoring
}

censoring_label.censoring_km <- function(censoring) ", Kaplan-Meier censoring weights"

# The support, when these data do not give it: tau and the largest share.
describe_censoring.censoring_km <- function(censoring) {
  support <- censoring$support
  if (length(support$times) == 0L) return(character())
  sprintf(paste0(
    "Censoring: ipcw = \"km\" is not supported by these data. The longest residual ",
    "follow-up is tau = %s; at %d of %d grid times more than %s%% of those entered ",
    "had entered more than tau before (up to %s%%), so the censoring weights are ",
    "too small there and every answer too low. ipcw = \"outcome\" works with ",
    "follow-up that ends at a study's close."),
    format(support$tau, digits = 4), length(support$times), length(support$share),
    format(100 * support_share_limit),
    format(round(100 * max(support$share), 1), nsmall = 1))
}

# --- Can the data support ipcw = "km"? ---------------------------------------
#
# 1/G((t - Q)-) stands in for a censored subject only if someone is still
# followed t - Q after entry. With tau the longest observed residual
# follow-up, max(X - Q), a subject that entered at or before t - tau has no
# one to represent it at t. The share of such subjects among those entered
# by t (weighted), at every grid time, says where the weights have no
# support.

support_share_limit <- 0.01

censoring_support <- function(entry, exit, weights, qtime) {
  used <- weights > 0
  tau <- max((exit - entry)[used])
  ord <- order(entry[used])
  q_sorted <- entry[used][ord]
  cum_w <- c(0, cumsum(weights[used][ord]))
  entered <- cum_w[findInterval(qtime, q_sorted) + 1L]
  early <- cum_w[findInterval(qtime - tau, q_sorted) + 1L]
  share <- ifelse(entered > 0, early / entered, 0)
  list(tau = tau, share = share,
       times = qtime[share > support_share_limit])
}

warn_censoring_support <- function(support) {
  if (length(support$times) == 0L) return(invisible())
  worst <- which.max(support$share)
  qbridge_warn(sprintf(paste0(
    "`ipcw = \"km\"` is not supported by these data: the longest residual ",
    "follow-up (exit - entry) is %s, so subjects who entered more than %s ",
    "before a grid time have no one still followed to represent them there. ",
    "They are more than %s%% of those entered at %d grid %s (%s), up to %s%%. ",
    "The censoring weights are then too small and the curve too low. Use ",
    "`ipcw = \"outcome\"`, which works with follow-up that ends at a study's ",
    "close (it assumes Q and T are independent given the outcome model's ",
    "covariates)."),
    format(support$tau, digits = 4), format(support$tau, digits = 4),
    format(100 * support_share_limit), length(support$times),
    plural(length(support$times), "time"), name_times(support$times, 5L),
    format(round(100 * support$share[worst], 1), nsmall = 1)),
    class = "qbridge_censoring_support", arg = "ipcw", diagnostics = TRUE)
}
