# The doubly robust curve's influence function with the event model's own
# estimation: the term that the delayed-entry Cox model, fitted to the same
# subjects, adds to the terms of R/dr-estimating.R and to the bridge's share
# of R/dr-bridge-influence.R.
#
# The event model. Subject i's cumulative hazard is Lambda_i(t) = L0(t) r_i,
# r_i = exp(x_i'beta) with x centred as the model's linear predictor is
# (the centring moves r and L0 in opposite ways, so Lambda does not move
# with it), and L0 Breslow's step function with jumps dL0(u) at the event
# times u of its stratum. With the risk-set sums S0(u) = sum_i w_i Y_i(u)
# r_i, xbar(u) = sum_i w_i Y_i(u) r_i x_i / S0(u) (Y_i(u) = 1(Q_i < u <=
# X_i)) and the information I = sum_u dN(u) {S2(u) / S0(u) - xbar xbar'},
# a subject's weight moves the model by
#   phi_j(beta) = w_j I^-1 s_j,
#   s_j = dN_j (x_j - xbar(X_j)) - r_j sum_{Q_j < u <= X_j} (x_j - xbar(u)) dL0(u),
#   phi_j(dL0(u)) = w_j {dN_j(u) - Y_j(u) r_j dL0(u)} / S0(u) - dL0(u) xbar(u)' phi_j(beta)
# (Breslow's score; with tied event times Efron's fit differs from it by
# the ties' share).
#
# The curve's derivative in the model. Every term reads the model through
# Lambda_i at a few points: the grid times of its window (or its exit, when
# censored beyond it), the entry's grid time, its exit, and the curve's own
# times s. With dU/dLambda_i(t) at those points, a change of beta moves the
# curve by sum dU/dLambda_i(t) Lambda_i(t) x_i, and a change of the jump
# dL0(u) by sum dU/dLambda_i(t) r_i over the points t >= u: the points'
# derivatives are summed into bins at the model's event times (the number of
# event times at or before t) and then from the last bin down. In the terms
# of R/dr-estimating.R, with c_ik = (q_k - q_{k+1}) sigma_ik the window's
# terms (k from p + 1 to hi), F_i = U_1 + sum_k c_ik its first term (read at
# the entry's grid time, or at the entry after the grid), and k_s the first
# grid time after s:
#   dU_1 = F dLambda(entry) - sum_k c_k dLambda(t_k),
#   dU_s = -S(s) sum_{k >= k_s} c_k dLambda(t_k) + S(s) F dLambda(entry)
#          + {q_{k_s} P(T > s) - U_s} dLambda(s)     (entered at or before s: the
#          S(s) F term is absent; entered after: the last term is -U_s),
# and for a subject censored at X < s, P(T > s | T > X) = exp(-(Lambda(s) -
# Lambda(X))) adds q_{k_s} P(T > s) {dLambda(X) - dLambda(s)} (P(T > s)
# alone for an entry after the grid that counts at its own time).
#
# Through the bridge. Under ipcw = "outcome" the bridge's censored subjects
# are weighted by o_ik = exp(-(Lambda_i(g_k) - Lambda_i(X_i))) from their exit
# on, so the bridge's estimating function moves with the model: its score
# psi_ik moves by psi_ik {dLambda_i(X_i) - dLambda_i(g_k)}, and the curve by
# -sum_k dPsi_k' Gamma_k with Gamma of R/dr-bridge-influence.R.
#
# Cost: the grid's derivative sums are a product of O(n J m) for m times;
# through the bridge, a product of O(n_c J pZ m) for the n_c censored
# subjects; the model's pieces O(n p^2 + K p^2) and the subjects' share
# O(n (p + 1) m) for K event times. A restricted mean's single column takes
# the sums over the times cumulatively (as R/dr-bridge-influence.R does),
# O(n (J + m)).

# TRUE when the event model was fitted to the subjects (it carries its
# covariates `x`); a model given from outside is held.
dr_event_fitted <- function(model) !is.null(model$x)

# The cumulative sums of each column of `x` (a matrix of any size).
dr_col_cumsum <- function(x) {
  for (l in seq_len(ncol(x))) x[, l] <- cumsum(x[, l])
  x
}

# The sums over the risk set Q < u <= X of each column of `values` at the
# times `time`: two sorted cumulative sums.
dr_risk_sums <- function(entry, exit, values, time) {
  by_entry <- order(entry)
  by_exit <- order(exit)
  cum <- function(v) rbind(0, dr_col_cumsum(v))
  entered <- cum(values[by_entry, , drop = FALSE])[
    findInterval(time, entry[by_entry], left.open = TRUE) + 1L, , drop = FALSE]
  left <- cum(values[by_exit, , drop = FALSE])[
    findInterval(time, exit[by_exit], left.open = TRUE) + 1L, , drop = FALSE]
  entered - left
}

# The model's pieces for the subjects of `inputs` with events `event` and
# case weights `w`: the bins of all strata's event times one after the
# other (`block`, each bin's stratum; `dL0`, `S0`, `xbar`), each subject's
# bin at its exit and at its entry (0: before the stratum's first event
# time), its centred covariates `xc`, relative risk `r`, and `phi_beta`, its
# influence on beta (n x p).
dr_event_pieces <- function(model, inputs, event, w) {
  x <- model$x
  attr(x, "strata") <- NULL
  n <- length(event)
  p <- ncol(x)
  xc <- x - matrix(colSums(w * x) / sum(w), n, p, byrow = TRUE)
  r <- exp(model$lp)
  dN <- event & w > 0
  bin_exit <- bin_entry <- integer(n)
  info <- matrix(0, p, p)
  score <- matrix(0, n, p)
  block <- dL0 <- S0 <- NULL
  xbar <- matrix(0, 0L, p)
  stratum <- integer(n)
  groups <- outcome_groups(model, seq_len(n))
  for (h in seq_along(groups)) {
    i <- groups[[h]]$members
    base <- groups[[h]]$model
    K <- length(base$time)
    offset <- length(dL0)
    jump <- diff(c(0, base$cumhaz))
    wr <- w[i] * r[i]
    cross <- do.call(cbind, lapply(seq_len(p), function(l) xc[i, l] * xc[i, , drop = FALSE]))
    sums <- dr_risk_sums(inputs$entry[i], inputs$exit[i],
                         cbind(1, xc[i, , drop = FALSE], cross) * wr, base$time)
    s0 <- sums[, 1L]
    mean_x <- sums[, 1L + seq_len(p), drop = FALSE] / s0
    events <- jump * s0
    second <- sums[, 1L + p + seq_len(p * p), drop = FALSE] / s0
    info <- info + matrix(colSums(events * second), p, p) - crossprod(mean_x * sqrt(events))
    at_exit <- findInterval(inputs$exit[i], base$time)
    at_entry <- findInterval(inputs$entry[i], base$time)
    # the score's compensator: x_j (L0(X) - L0(Q)) - (XB(X) - XB(Q))
    L0 <- c(0, base$cumhaz)
    XB <- rbind(matrix(0, 1L, p), dr_col_cumsum(mean_x * jump))
    comp <- xc[i, , drop = FALSE] * (L0[at_exit + 1L] - L0[at_entry + 1L]) -
      (XB[at_exit + 1L, , drop = FALSE] - XB[at_entry + 1L, , drop = FALSE])
    own <- rbind(matrix(0, 1L, p), mean_x)[at_exit + 1L, , drop = FALSE]
    score[i, ] <- dN[i] * (xc[i, , drop = FALSE] - own) - r[i] * comp
    bin_exit[i] <- ifelse(at_exit > 0L, at_exit + offset, 0L)
    bin_entry[i] <- ifelse(at_entry > 0L, at_entry + offset, 0L)
    stratum[i] <- h
    block <- c(block, rep(h, K))
    dL0 <- c(dL0, jump)
    S0 <- c(S0, s0)
    xbar <- rbind(xbar, mean_x)
  }
  phi_beta <- if (p > 0L) w * (score %*% dr_pinv(info)) else score
  list(xc = xc, r = r, w = w, dN = dN, phi_beta = phi_beta,
       bin_exit = bin_exit, bin_entry = bin_entry, stratum = stratum,
       offsets = c(0L, cumsum(tabulate(block, length(groups))))[seq_along(groups)],
       block = block, dL0 = dL0, S0 = S0, xbar = xbar, groups = groups)
}

# The suffix sums over the grid of an n x J matrix, with a column of zeros
# after the last: column k is sum_{k' >= k}.
dr_suffix_sums <- function(x) {
  J <- ncol(x)
  if (J > 1L) for (k in (J - 1L):1L) x[, k] <- x[, k] + x[, k + 1L]
  cbind(x, 0)
}

# Rows of `values` summed into the bins `bins` (0 dropped) of a K-row matrix.
dr_bin_sums <- function(values, bins, K) {
  out <- matrix(0, K, ncol(values))
  keep <- bins > 0L
  if (!any(keep)) return(out)
  s <- rowsum(values[keep, , drop = FALSE], bins[keep], reorder = TRUE)
  out[as.integer(rownames(s)), ] <- s
  out
}

# The derivative of the sums sum_i w_i U_i of every stratum in the event
# model, one column for each of the times `at` (or, with `widths`, one for
# their integral sum_j widths_j U_{s_j}, the times sorted) and a last one
# for U_1, added to `acc` from the subjects `i` of one chunk: for each
# stratum `beta` (p x columns), the derivative in beta with L0 held, and
# `bins` (K x columns), the derivatives in Lambda_i at the points of each
# bin, times r_i (to be summed from the last bin down into the jumps).
dr_event_numerator <- function(inputs, model, event, i, at, widths, w, code, n_strata,
                               pieces, acc) {
  J <- length(inputs$qtime)
  after <- findInterval(at, inputs$qtime) + 1L
  K_all <- length(pieces$dL0)
  terms <- dr_chunk_terms(inputs, model, event, i, at)
  survival_at <- dr_bridge_survival(inputs, model, event, i, at)
  entry_pos <- grid_position(inputs$entry[i], inputs$qtime)
  combine <- function(x) if (is.null(widths)) x else x %*% widths
  for (group in outcome_groups(model, i)) {
    j <- group$members
    at_rows <- match(j, i)
    base <- group$model
    h <- pieces$stratum[j[1L]]
    bin_of <- function(t) {
      b <- findInterval(t, base$time)
      ifelse(b > 0L, b + pieces$offsets[h], 0L)
    }
    r <- pieces$r[j]
    ev <- event[j]
    X <- inputs$exit[j]
    Q <- inputs$entry[j]
    pos <- entry_pos[at_rows]
    part <- dr_bridge_chunk(inputs, model, event, j, w)
    q <- part$q
    Kmat <- matrix(seq_len(J), length(j), J, byrow = TRUE)
    window <- Kmat >= pos + 1L & Kmat <= part$hi
    c_ik <- (q - cbind(q[, -1L, drop = FALSE], 1)) * part$sigma * window
    c_ik[is.na(c_ik)] <- 0
    at_X <- !ev & outer(X, inputs$qtime, "<=")
    ell <- log(part$sigma)
    suffix_ell <- dr_suffix_sums(c_ik * ell)
    suffix_X <- dr_suffix_sums(c_ik * at_X)
    grid_c <- w[j] * r * c_ik * !at_X
    S <- survival_at$S[at_rows, , drop = FALSE]
    beyond <- survival_at$beyond[at_rows, , drop = FALSE]
    u <- terms$u[at_rows, , drop = FALSE]
    u1 <- terms$u1[at_rows]
    u[is.na(u)] <- 0
    u1[is.na(u1)] <- 0
    F_i <- u1 + rowSums(c_ik)
    late <- pos > J
    t_F <- ifelse(late, Q, inputs$qtime[pmin(pos, J)])
    lam_F <- cumhaz_at(base, t_F) * r
    lam_X <- cumhaz_at(base, X) * r
    lam_s <- outer(r, cumhaz_at(base, at))
    q_s <- cbind(q, 1)[, after, drop = FALSE]
    before <- outer(pos, after, "<")
    # entered after s: 1, but 0 for an entry after the grid at or before s,
    # which counts at its own time
    after_entry <- 1 - before
    own <- matrix(FALSE, length(j), length(at))
    if (any(late)) {
      own[late, ] <- outer(Q[late], at, "<=")
      after_entry[late, ] <- after_entry[late, ] - own[late, ]
    }
    f <- S * (F_i * after_entry)
    cs <- before * q_s * beyond - u * (before + after_entry)
    beta_s <- f * lam_F - S * suffix_ell[, after, drop = FALSE] + cs * lam_s
    X_s <- -S * suffix_X[, after, drop = FALSE]
    # censored before s: P(T > s | T > X), read at s and at X
    gone <- which(!ev)
    if (length(gone)) {
      bb <- outer(X[gone], at, "<") * beyond[gone, , drop = FALSE] *
        (before[gone, , drop = FALSE] * q_s[gone, , drop = FALSE] + own[gone, , drop = FALSE])
      beta_s[gone, ] <- beta_s[gone, ] + bb * (lam_X[gone] - lam_s[gone, , drop = FALSE])
      X_s[gone, ] <- X_s[gone, ] + bb
      cs[gone, ] <- cs[gone, ] - bb
    }
    beta_c <- unname(cbind(combine(beta_s), -suffix_ell[, 1L] + F_i * lam_F))
    X_c <- r * cbind(combine(X_s), -suffix_X[, 1L])
    F_c <- r * cbind(combine(f), F_i)
    s_c <- r * cs
    grid_bins <- bin_of(inputs$qtime)
    s_bins <- bin_of(at)
    for (g in seq_len(n_strata)) {
      rows <- which(code[j] == g)
      if (!length(rows)) next
      wg <- w[j][rows]
      acc$beta[[g]] <- acc$beta[[g]] +
        crossprod(pieces$xc[j[rows], , drop = FALSE], wg * beta_c[rows, , drop = FALSE])
      bins <- dr_bin_sums(wg * X_c[rows, , drop = FALSE], pieces$bin_exit[j[rows]], K_all) +
        dr_bin_sums(wg * F_c[rows, , drop = FALSE], bin_of(t_F[rows]), K_all)
      # the curve's own times, the same for every subject
      s_sum <- colSums(wg * s_c[rows, , drop = FALSE])
      spread_s <- if (is.null(widths)) diag(s_sum, length(at)) else matrix(s_sum * widths)
      bins[, seq_len(ncol(spread_s))] <- bins[, seq_len(ncol(spread_s))] +
        dr_bin_sums(spread_s, s_bins, K_all)
      # the window's grid times: S_i(s) summed at k >= k_s
      gc <- grid_c[rows, , drop = FALSE]
      if (is.null(widths)) {
        grid <- -crossprod(gc, S[rows, , drop = FALSE])
        grid[outer(seq_len(J), after, "<")] <- 0
      } else {
        cum <- S[rows, , drop = FALSE] * rep(widths, each = length(rows))
        for (jj in seq_along(widths)[-1L]) cum[, jj] <- cum[, jj - 1L] + cum[, jj]
        reach <- cbind(0, cum)[, findInterval(seq_len(J), after) + 1L, drop = FALSE]
        grid <- matrix(-colSums(gc * reach), J, 1L)
      }
      grid <- cbind(grid, -colSums(gc))
      bins <- bins + dr_bin_sums(grid, grid_bins, K_all)
      acc$bins[[g]] <- acc$bins[[g]] + bins
    }
  }
  acc
}

# The derivative of the curves (columns of `gamma`) through the bridge's
# censoring weights, from the subjects `i`: `beta` (p x C) and `bins`
# (K x C).
dr_event_bridge <- function(inputs, model, event, i, w, gamma, pieces) {
  J <- length(inputs$qtime)
  pZ <- ncol(inputs$Z)
  K_all <- length(pieces$dL0)
  out <- list(beta = matrix(0, ncol(pieces$xc), ncol(gamma)), bins = matrix(0, K_all, ncol(gamma)))
  for (group in outcome_groups(model, i)) {
    j <- group$members[!event[group$members]]
    if (!length(j)) next
    base <- group$model
    h <- pieces$stratum[j[1L]]
    r <- pieces$r[j]
    X <- inputs$exit[j]
    W <- inputs$W[j, , drop = FALSE]
    part <- dr_bridge_chunk(inputs, model, event, j, w)
    at_X <- outer(X, inputs$qtime, "<=")
    x <- part$x * at_X
    # d theta / d Lambda_i(g_k) = psi_ik' Gamma_k, and its opposite at X_i
    per_subject <- dr_bridge_spread(x, W) %*% gamma
    grid_sums <- colSums(dr_bridge_spread(x * r, W))
    grid <- rowsum(grid_sums * gamma, rep(seq_len(J), pZ), reorder = TRUE)
    b <- findInterval(inputs$qtime, base$time)
    grid_bins <- ifelse(b > 0L, b + pieces$offsets[h], 0L)
    out$bins <- out$bins + dr_bin_sums(grid, grid_bins, K_all) -
      dr_bin_sums(r * per_subject, pieces$bin_exit[j], K_all)
    lam <- outer(r, cumhaz_at(base, inputs$qtime)) - cumhaz_at(base, X) * r
    out$beta <- out$beta +
      crossprod(pieces$xc[j, , drop = FALSE], dr_bridge_spread(x * lam, W)) %*% gamma
  }
  out
}

# The curves' derivatives in the event model, from the sums of
# dr_event_numerator() (`acc`) and the bridge's part (`bridge`): for the
# columns `num` of every stratum over the denominator's column `den_col`,
# D = (N - theta N_0) / den; then summed into the jumps of the baseline
# (from the last event time down, stratum by stratum) and beta's total
# derivative (beta's own, and its share through Breslow's baseline).
dr_event_gradient <- function(acc, bridge, num, den_col, theta, den, pieces) {
  n_strata <- length(acc$beta)
  level <- function(x, g) (x[, num, drop = FALSE] - outer(x[, den_col], theta[g, ])) / den[g]
  beta <- do.call(cbind, lapply(seq_len(n_strata), function(g) level(acc$beta[[g]], g)))
  bins <- do.call(cbind, lapply(seq_len(n_strata), function(g) level(acc$bins[[g]], g)))
  if (!is.null(bridge)) {
    beta <- beta + bridge$beta
    bins <- bins + bridge$bins
  }
  # the jump at u is read by every point at or after it, in its stratum
  g_u <- bins
  for (h in unique(pieces$block)) {
    k <- which(pieces$block == h)
    g_u[k, ] <- dr_col_cumsum(bins[rev(k), , drop = FALSE])[rev(seq_along(k)), , drop = FALSE]
  }
  beta <- beta - crossprod(pieces$xbar * pieces$dL0, g_u)
  list(beta = beta, jump = g_u)
}

# Each subject's share through the event model in the curves of
# `gradient` (dr_event_gradient()), for the subjects `i`: an n_i x C matrix,
#   w_j {dN_j g(X_j) / S0(X_j) - r_j sum_{Q_j < u <= X_j} g(u) dL0(u) / S0(u)}
#   + phi_j(beta)' beta-derivative.
dr_event_share <- function(pieces, gradient, i) {
  per_jump <- gradient$jump * (pieces$dL0 / pieces$S0)
  cum <- per_jump
  for (h in unique(pieces$block)) {
    k <- which(pieces$block == h)
    cum[k, ] <- dr_col_cumsum(per_jump[k, , drop = FALSE])
  }
  # bin 0, before the stratum's first event time, reads 0; the sums start
  # again in every stratum
  cum <- rbind(0, cum)
  at_exit <- pieces$bin_exit[i] + 1L
  at_entry <- pieces$bin_entry[i] + 1L
  own <- rbind(0, gradient$jump / pieces$S0)[at_exit, , drop = FALSE]
  w <- pieces$w[i]
  w * (pieces$dN[i] * own - pieces$r[i] * (cum[at_exit, , drop = FALSE] -
                                               cum[at_entry, , drop = FALSE])) +
    pieces$phi_beta[i, , drop = FALSE] %*% gradient$beta
}

# The event model's share in the influence functions of the curves at
# `at` (or, with `widths`, of their integral), NULL for a model given from
# outside: the model's pieces and the curves' derivatives in it, from one
# pass over the subjects' `chunks`. `theta` (n_strata x columns) and `den`
# are the curves and their denominators' sums; `num` and `den_col` the
# numerators' and the denominator's columns among those of
# dr_event_numerator(); `gamma` the bridge's (dr_bridge_gamma()).
dr_event_derivative <- function(inputs, model, event, at, widths, w, code, n_strata, theta,
                                den, num, den_col, gamma, chunks) {
  if (!dr_event_fitted(model)) return(NULL)
  pieces <- dr_event_pieces(model, inputs, event, w)
  columns <- (if (is.null(widths)) length(at) else 1L) + 1L
  p <- ncol(pieces$xc)
  K <- length(pieces$dL0)
  acc <- list(beta = rep(list(matrix(0, p, columns)), n_strata),
              bins = rep(list(matrix(0, K, columns)), n_strata))
  bridge <- list(beta = matrix(0, p, ncol(gamma)), bins = matrix(0, K, ncol(gamma)))
  # about twenty n x length(at) matrices a chunk
  for (i in dr_subject_chunks(length(event), 20 * (length(at) + length(inputs$qtime)))) {
    acc <- dr_event_numerator(inputs, model, event, i, at, widths, w, code, n_strata,
                              pieces, acc)
  }
  for (i in chunks) {
    part <- dr_event_bridge(inputs, model, event, i, w, gamma, pieces)
    bridge$beta <- bridge$beta + part$beta
    bridge$bins <- bridge$bins + part$bins
  }
  list(pieces = pieces,
       gradient = dr_event_gradient(acc, bridge, num, den_col, theta, den, pieces))
}
