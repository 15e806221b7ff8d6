# The warning of a coarse grid, decided on how far binning moves the answer.
#
# On a grid coarser than the distinct truncation times each entry is counted
# at the first grid time at or after it (grid.R). A subject that enters and
# leaves between two grid times has its entry counted at grid time k where
# it is no longer at risk: the right-hand side of the system at k,
# b_k = -sum over the entries of v_i W_i (v_i = case weight x censoring
# weight x exp(Z_i'B_{k+1})), holds its term while the matrix, a sum over
# the risk set, does not. How many such subjects there are says little by
# itself: at 200 grid times on registry_sim's design about 1% of the
# subjects are in that position and the curve moves by 0.003 or less.
#
# The fit therefore estimates the movement. If the entries of the subjects
# between grid times look like the other entries at k (the intercept's
# share of b_k), leaving them out scales the increment dB_k by
# (1 - share_k), share_k = their v over all entries' v at k. To first order
# log q_i then moves by
#   -Z_i' sum_{j >= k(i)} share_j (B_j - B_{j+1}),
# k(i) the row of B at subject i's exit; and the survival curve of the
# events, weighted by case weight x q x the event's censoring weight, moves
# by at most max_t |S(t) - S'(t)| over the event times. The fit warns when
# that exceeds binning_move_alarm. The estimate is first order and leaves
# out how censored subjects spread their mass under ipcw = "outcome"; on
# registry_sim's design at 30 grid times it was 0.016 to 0.020 where a fit
# on every truncation time differed by 0.009 to 0.035.

# The movement of the curve above which the fit warns.
binning_move_alarm <- 0.01

# The first-order change of each subject's log q if the entries counted
# where their subjects are no longer at risk were not counted. `between`
# marks those subjects (binned entry at or after the estimator's exit).
binning_shift <- function(fit, between) {
  inputs <- fit$inputs
  Z <- inputs$Z
  J <- length(fit$qtime)
  position <- grid_position(inputs$Q, fit$qtime)
  entered <- which(position <= J)
  weights <- if (is.null(inputs$weights)) rep(1, nrow(Z)) else inputs$weights
  next_B <- fit$B[position[entered] + 1L, , drop = FALSE]
  v <- weights[entered] * exp(rowSums(Z[entered, , drop = FALSE] * next_B))
  if (!is.null(inputs$ipcw)) v <- v * inputs$ipcw[cbind(entered, position[entered])]
  all_entries <- tabulate_sum(v, position[entered], J)
  between_entries <- tabulate_sum(v * between[entered], position[entered], J)
  share <- ifelse(all_entries > 0, between_entries / all_entries, 0)
  step <- fit$B[seq_len(J), , drop = FALSE] - fit$B[seq_len(J) + 1L, , drop = FALSE]
  step[!fit_valid(fit), ] <- 0
  moved <- apply(step * share, 2L, function(x) rev(cumsum(rev(x))))
  moved <- rbind(matrix(moved, nrow = J), 0)
  rows <- grid_position(fit_exit(fit), fit$qtime)
  -rowSums(Z * moved[rows, , drop = FALSE])
}

# sum(x) within each of the groups 1..J of `group`.
tabulate_sum <- function(x, group, J) {
  out <- numeric(J)
  if (length(x)) {
    sums <- rowsum(x, group)
    out[as.integer(rownames(sums))] <- sums
  }
  out
}

# The largest movement of the survival curve of the events, each weighted
# by case weight x q x its censoring weight, when log q moves by `shift`.
binning_curve_move <- function(fit, shift) {
  n <- length(shift)
  weights <- if (is.null(fit$inputs$weights)) rep(1, n) else fit$inputs$weights
  mass <- weights * fit_q(fit) * event_weights(fit$censoring, n)
  keep <- which(mass > 0 & is.finite(mass) & is.finite(shift))
  if (length(keep) < 2L) return(0)
  keep <- keep[order(fit_exit(fit)[keep])]
  m <- mass[keep]
  moved <- m * exp(shift[keep])
  max(abs(cumsum(m) / sum(m) - cumsum(moved) / sum(moved)))
}

# One warning when the subjects between grid times move the curve by more
# than binning_move_alarm; returns the movement (0 when there are none).
warn_coarse_grid <- function(fit) {
  n_between <- fit$grid$n_between
  if (is.null(n_between) || n_between == 0L) return(invisible(0))
  inputs <- fit$inputs
  between <- inputs$Q != fit_entry(fit) & inputs$risk_exit <= inputs$Q
  move <- binning_curve_move(fit, binning_shift(fit, between))
  if (move <= binning_move_alarm) return(invisible(move))
  n <- length(between)
  qbridge_warn(sprintf(paste0(
    "%d of %d subjects (%s%%) enter and leave between two grid times: their ",
    "entries are counted at the next grid time, where they are no longer at ",
    "risk, which biases B on a grid this coarse. Counted there, they move ",
    "the survival curve of the events by about %s (a first-order estimate). ",
    "Use a finer grid (a larger `ngrid`, or leave `qtime` and `ngrid` NULL ",
    "for every truncation time)."),
    n_between, n, format(round(100 * n_between / n, 1)), format(move, digits = 2)),
    class = "qbridge_coarse_grid", arg = "ngrid", diagnostics = TRUE)
  invisible(move)
}
