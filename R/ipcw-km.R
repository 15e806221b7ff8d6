# Censoring weights built from the data: ipcw = "km".
#
# Censoring is measured from entry: the residual censoring time is X - Q,
# with Q the truncation time before any binning to the grid and X the exit
# time. G is the Kaplan-Meier estimate, with the case weights, of the
# survival function of X - Q with 1 - status as its event (what
# survival::survfit(Surv(X - Q, 1 - status) ~ 1, weights = w) gives), and
# G(s-) its left limit. Cell [i, k] of the weight matrix is
# 1 / G((qtime[k] - Q_i)-) when subject i enters or is at risk at qtime[k];
# every other cell multiplies a zero in the estimator and is set to 1, as are
# the cells of subjects with case weight 0. An event's own weight, used by
# the survival curve, is 1 / G((X_i - Q_i)-).

# Weighted Kaplan-Meier of the residual censoring time: the times at which
# G jumps and its values from there on. O(n log n).
censoring_km <- function(residual, status, weights) {
  ord <- order(residual)
  r <- residual[ord]
  w <- weights[ord]
  first <- c(TRUE, r[-1L] != r[-length(r)])
  group <- cumsum(first)
  times <- r[first]
  censored <- unname(rowsum((1 - status[ord]) * w, group, reorder = FALSE)[, 1L])
  at_risk <- rev(cumsum(rev(unname(rowsum(w, group, reorder = FALSE)[, 1L]))))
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
  if (is.null(status)) {
    qbridge_abort(paste0("`ipcw = \"km\"` builds the censoring weights from the ",
                 "censoring indicator: give `status` (0 censored, 1 event), or ",
                 "use a Surv(Q, X, status) response with qbridge()."), "status")
  }
  if (all(status == 1)) {
    qbridge_abort(paste0("`ipcw = \"km\"` needs censored subjects, but every `status` ",
                 "is 1 (event); leave `ipcw` out for the plain estimator."), "ipcw")
  }
  G <- censoring_km(exit - entry, status, weights)

  # Cells that enter the estimator's products: the subject enters at qtime[k]
  # or is at risk there (Q <= qtime[k] < X). One grid time at a time, so that
  # beyond the n x J result only vectors of length n are allocated.
  ipcw <- matrix(1, n, J)
  cells <- used_grid_range(entry_grid, exit, weights, qtime)
  # Subjects by decreasing entry: at each grid time their residual times
  # t - entry then come in increasing order, and findInterval() walks G's
  # jump times once instead of searching them for every subject.
  by_entry <- order(entry, decreasing = TRUE)
  from <- cells$from[by_entry]
  to <- cells$to[by_entry]
  entry_by_entry <- entry[by_entry]
  for (k in seq_len(J)) {
    t <- qtime[k]
    in_range <- which(from <= k & k < to)
    if (length(in_range) == 0L) next
    used <- by_entry[in_range]
    g <- censoring_left_limit(G, t - entry_by_entry[in_range])
    if (min(g) <= 0) {
      i <- min(used[g <= 0])
      refuse_infinite_weight(i, t, entry[i], G)
    }
    ipcw[used, k] <- 1 / g
  }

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
  list(method = "km", time = G$time, surv = G$surv, event_weight = event_weight)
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
  qbridge_abort(paste0(sprintf(paste0(
    "`ipcw = \"km\"`: the Kaplan-Meier estimate of the residual censoring ",
    "time (exit - entry) reaches 0 at %s, so subject %d (entry %s) would get ",
    "an infinite censoring weight at time %s. Drop grid times later than %s ",
    "after entry (a shorter `qtime`), or give your own censoring weights as ",
    "an `ipcw` matrix."),
    format(zero_from, digits = 6), i, format(entry, digits = 6),
    format(at, digits = 6), format(zero_from, digits = 6))), "qtime")
}
