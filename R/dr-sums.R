# The sums of the doubly robust curve over the subjects, chunk by chunk of
# subjects.
#
# The estimating functions (R/dr-estimating.R) are computed in one pass
# over the grid for a set of subjects at all their times at once, and each
# subject's terms depend on its own data alone. So the subjects are taken in
# chunks whose n_chunk x m terms stay within
# getOption("Selvarin.replay_cells", 2e7) values, every chunk at all m
# times: one pass over the grid per chunk, O(n pZ J + n m) in all. (Blocks
# of times over all subjects would cost a pass over the grid for all n
# subjects per block, and the number of blocks grows with n: O(n^2 m J).)
#
# What is kept of a chunk is sums per stratum: sum w U_s and sum w U_0 (U_0
# the denominator's terms, U_1 or U at `start`), and for the standard error
# of the ratio theta = sum w U_s / sum w U_0 with both models held, whose
# influence function is w (U_s - theta U_0) / sum w U_0, the three sums of
# squares and products from which sum {w (U_s - theta U_0)}^2 = S_ss - 2
# theta S_s0 + theta^2 S_00 follows once theta is known. The bridge's
# share of the standard error is R/dr-bridge-influence.R's.

# The estimating functions (R/dr-estimating.R) of the subjects of `inputs`
# (fit_curve_inputs(), or a bootstrap replicate's replicate_sample_inputs(),
# or a chunk of either) at the times `times`, one baseline of the event
# model at a time.
dr_sample_terms <- function(inputs, model, event, times) {
  n <- length(event)
  entry <- inputs$entry
  exit <- inputs$exit
  entry_pos <- grid_position(entry, inputs$qtime)
  groups <- outcome_groups(model, seq_len(n))
  if (length(groups) == 1L) {
    # one baseline for all: the terms as they come, without a copy
    base <- groups[[1L]]$model
    return(dr_terms(inputs$Z, inputs$B, inputs$qtime, inputs$valid_rows, entry_pos, entry,
                    exit, event, function(t) cumhaz_at(base, t), exp(model$lp), times))
  }
  u1 <- rep(NA_real_, n)
  u <- matrix(NA_real_, n, length(times))
  for (group in groups) {
    i <- group$members
    base <- group$model
    part <- dr_terms(inputs$Z[i, , drop = FALSE], inputs$B, inputs$qtime, inputs$valid_rows,
                     entry_pos[i], entry[i], exit[i], event[i],
                     function(t) cumhaz_at(base, t), exp(model$lp[i]), times)
    u1[i] <- part$u1
    u[i, ] <- part$u
  }
  list(u1 = u1, u = u)
}

# Which subjects' exits are events: all without a status.
dr_events <- function(status, n) if (is.null(status)) rep(TRUE, n) else status == 1

# The subjects 1..n in chunks of at most max_cells / m.
dr_subject_chunks <- function(n, m, max_cells = getOption("Selvarin.replay_cells", 2e7)) {
  per_chunk <- max(1L, floor(max_cells / max(1, m)))
  unname(split(seq_len(n), ceiling(seq_len(n) / per_chunk)))
}

# The terms of the subjects `i` of `inputs` at `times` (dr_sample_terms()),
# with the event model's linear predictor and strata taken at those
# subjects.
dr_chunk_terms <- function(inputs, model, event, i, times) {
  part <- list(Z = inputs$Z[i, , drop = FALSE], B = inputs$B, qtime = inputs$qtime,
               valid_rows = inputs$valid_rows, entry = inputs$entry[i], exit = inputs$exit[i])
  model$lp <- model$lp[i]
  if (!is.null(model$strata)) model$strata <- model$strata[i]
  dr_sample_terms(part, model, event[i], times)
}

# The curve of each of the `n_strata` strata `code` at `times` (S(t) /
# S(start) with `start`) and the standard error of its terms with both
# models held, m x n_strata matrices `surv` and `held`, with `den`, each
# stratum's sum w U_0, and `u0`, every subject's denominator term U_0 (U_1,
# or U at `start`); NA where a term is unknown. The curve's standard error,
# with the bridge's estimation, is dr_curve_bridge_se()'s.
dr_curve_moments <- function(inputs, model, event, times, start, w, code, n_strata) {
  n <- length(event)
  m <- length(times)
  at <- c(times, start)
  sums <- function(x, g) {
    out <- matrix(0, n_strata, ncol(x))
    s <- rowsum(x, g, reorder = TRUE)
    out[as.integer(rownames(s)), ] <- s
    out
  }
  num <- sq <- cross <- matrix(0, n_strata, m)
  den <- den_sq <- numeric(n_strata)
  u0 <- numeric(n)
  for (i in dr_subject_chunks(n, length(at))) {
    terms <- dr_chunk_terms(inputs, model, event, i, at)
    u <- terms$u[, seq_len(m), drop = FALSE]
    base <- if (is.null(start)) terms$u1 else terms$u[, m + 1L]
    u0[i] <- base
    g <- code[i]
    wu <- w[i] * u
    w0 <- w[i] * base
    num <- num + sums(wu, g)
    sq <- sq + sums(wu^2, g)
    cross <- cross + sums(wu * w0, g)
    den <- den + tabulate_weights(g, w0, n_strata)
    den_sq <- den_sq + tabulate_weights(g, w0^2, n_strata)
  }
  est <- num / den
  spread <- pmax(sq - 2 * est * cross + est^2 * den_sq, 0)
  list(surv = t(est), held = t(sqrt(spread) / abs(den)), den = den, u0 = u0)
}
