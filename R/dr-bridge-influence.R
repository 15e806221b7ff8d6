# The doubly robust curve's influence function with the bridge's own
# estimation: the term that the bridge B, estimated from the same subjects,
# adds to the terms of R/dr-estimating.R with B held at its estimate.
#
# The bridge's linearisation. At grid time k (from the last down) the
# increment dB_k = B_{k+1} - B_k solves
#   Psi_k = sum_i w_i o_ik W_i e_ik r_ik = 0,
#   r_ik = dN_ik - risk_ik Z_i'dB_k,  e_ik = exp(Z_i'B_{k+1}) = q_{i,k+1},
# with dN_ik = -1 where the binned entry is g_k, risk_ik = 1 where the
# subject is in the estimator's risk set at g_k, and o_ik the censoring
# weight (1 without censoring). With A_k = sum_i w_i o_ik W_i Z_i' risk_ik
# e_ik (the system solved at k) and M_k = dPsi_k / dB_{k+1} = sum_i w_i o_ik
# W_i e_ik r_ik Z_i' (e tying g_k to the later grid), a first-order
# expansion gives each subject's influence on B_k:
#   phi_i(B_k) = P_k phi_i(B_{k+1}) - A_k^-1 psi_ik,
#   P_k = I - A_k^-1 M_k,  psi_ik = w_i o_ik W_i e_ik r_ik,  phi(B_{J+1}) = 0.
#
# The curve's derivative in B. theta_s = sum w U_s / sum w U_0, and B_k
# enters U only through q_ik = exp(Z_i'B_k), so
#   D_k(s) = d theta_s / d B_k
#          = sum_i w_i q_ik Z_i (dU_s,i/dq_k - theta_s dU_0,i/dq_k) / sum w U_0.
# From the suffix sums of dr_terms(), with sigma_ik = 1 / S(min(g_k, X_i))
# in the window p_i..hi_i of a subject entering at p_i and sigma0_i =
# 1 / S(g_{p_i}), the terms are, in q:
#   U_1 = q_{p+1} sigma0 - sum_{k=p+1..hi} (q_k - q_{k+1}) sigma_k  (p <= hi),
#   U_1 = q_p sigma0                                                   (p > hi),
# so delta_ik = dU_1/dq_k is sigma0 at p + 1, plus sigma_{k-1} for
# p + 2 <= k <= hi + 1, minus sigma_k for p + 1 <= k <= hi (sigma0 at p
# alone when p > hi). For the first grid time after s, k_s: a subject that
# entered after s has U_s = S(s) U_1; one that entered before has U_s =
# q_{k_s} P(T > s) - S(s) R(k_s), whose derivative is S(s) delta_ik beyond
# k_s, P(T > s) - S(s) sigma_{i,k_s} at k_s and 0 before. So
#   sum_i w_i q_ik Z_i dU_s,i/dq_k = sum_i S_i(s) w_i q_ik delta_ik Z_i
# for k > k_s (a product of an n x J pZ and an n x m matrix), 0 for k <
# k_s, and the subjects who entered before s take their own value at k_s.
#
# The influence function. sum_k D_k' phi_i(B_k), unrolled, is
#   -sum_k psi_ik' A_k^-T Lambda_k,  Lambda_1 = D_1,  Lambda_{k+1} = P_k' Lambda_k + D_{k+1},
# a forward pass over the grid with pZ x m matrices; each subject's share is
# then a product of its n x J pZ scores with the J pZ x m matrix of
# Gamma_k = A_k^-T Lambda_k. The bridge is one for all strata of a curve by
# group, so every subject has a share in every stratum's curve.
#
# Cost: two products of O(n J pZ m) for m times, O(n J pZ^2) for the systems
# and O(J pZ^2 m) for the pass, subjects taken in chunks of at most
# getOption("Selvarin.replay_cells", 2e7) values of n x J pZ.
#
# The event model is held here; its own estimation, with the censoring
# weights it gives the bridge under ipcw = "outcome" and the censored
# subjects' terms it fills in, is R/dr-event-influence.R's share, added to
# this one by dr_curve_bridge_se() and dr_rmst_covariance().

# The bridge's pieces for the subjects `Z` (rows; `W` the equations'
# covariates), with the bridge `B` on `qtime` (raw rows: 0 where the
# pseudo-inverse failed), binned entry positions `entry_pos`, exits `exit`,
# `event` (FALSE: censored, weighted by the event model beyond its exit),
# the event model's baseline `cumhaz(t)` and relative risks `risk`, and case
# weights `w`. n x J matrices: `x`, w o e r (the score psi_ik is x_ik W_i);
# `a`, w o e risk (A_k = sum a_ik W_i Z_i'); `g`, w q delta; `sigma`,
# `delta` and `q`; with `hi`, the last grid position of each window.
dr_bridge_pieces <- function(Z, W, B, qtime, entry_pos, exit, event, cumhaz, risk, w) {
  n <- nrow(Z)
  J <- length(qtime)
  hi <- ifelse(event, grid_position(exit, qtime) - 1L, J)
  q <- exp(Z %*% t(B[seq_len(J), , drop = FALSE]))
  e <- cbind(q[, -1L, drop = FALSE], 1)
  dB <- B[-1L, , drop = FALSE] - B[seq_len(J), , drop = FALSE]
  K <- matrix(seq_len(J), n, J, byrow = TRUE)
  window <- K >= entry_pos & K <= hi
  L0_grid <- matrix(cumhaz(qtime), n, J, byrow = TRUE)
  L0_exit <- cumhaz(exit)
  sigma <- exp(pmin(L0_grid, L0_exit) * risk)
  on_grid <- entry_pos <= J
  sigma0 <- numeric(n)
  sigma0[on_grid] <- exp(L0_grid[cbind(which(on_grid), entry_pos[on_grid])] * risk[on_grid])
  # dU_1 / dq_k
  shifted <- cbind(0, sigma[, -J, drop = FALSE])
  delta <- (K == entry_pos + 1L) * sigma0 +
    (K >= entry_pos + 2L & K <= hi + 1L) * shifted -
    (K >= entry_pos + 1L & K <= hi) * sigma
  inside <- entry_pos <= hi
  delta[!inside, ] <- 0
  alone <- which(!inside & on_grid)
  delta[cbind(alone, entry_pos[alone])] <- sigma0[alone]
  # the censoring weights of the bridge's fit: S(g_k) / S(X) from the exit on
  omega <- matrix(1, n, J)
  censored <- which(!event)
  if (length(censored)) {
    omega[censored, ] <- exp(-pmax(L0_grid[censored, , drop = FALSE] - L0_exit[censored], 0) *
                               risk[censored])
  }
  entering <- -(K == entry_pos)
  r <- entering - window * (Z %*% t(dB))
  woe <- w * omega * e
  list(x = woe * r, a = woe * window, g = w * q * delta, sigma = sigma, delta = delta,
       q = q, hi = hi)
}

# dr_bridge_pieces() for the subjects `i` of `inputs` (fit_curve_inputs()
# with the equations' covariates `W`), one baseline of the event model at a
# time: the fit's kept pieces when they are (R/dr-bridge-cache.R).
dr_bridge_chunk <- function(inputs, model, event, i, w) {
  whole <- dr_bridge_cached(inputs, model, event, w, function(all) {
    dr_bridge_compute(inputs, model, event, all, w)
  })
  if (!is.null(whole)) return(dr_bridge_rows_of(whole, i))
  dr_bridge_compute(inputs, model, event, i, w)
}

dr_bridge_compute <- function(inputs, model, event, i, w) {
  entry_pos <- grid_position(inputs$entry[i], inputs$qtime)
  groups <- outcome_groups(model, i)
  parts <- lapply(groups, function(group) {
    j <- group$members
    at <- match(j, i)
    base <- group$model
    list(at = at, part = dr_bridge_pieces(
      inputs$Z[j, , drop = FALSE], inputs$W[j, , drop = FALSE], inputs$B, inputs$qtime,
      entry_pos[at], inputs$exit[j], event[j], function(t) cumhaz_at(base, t),
      exp(model$lp[j]), w[j]))
  })
  if (length(parts) == 1L) return(c(parts[[1L]]$part, list(entry_pos = entry_pos)))
  J <- length(inputs$qtime)
  out <- list(entry_pos = entry_pos, hi = integer(length(i)))
  for (name in c("x", "a", "g", "sigma", "delta", "q")) out[[name]] <- matrix(0, length(i), J)
  for (p in parts) {
    for (name in c("x", "a", "g", "sigma", "delta", "q")) out[[name]][p$at, ] <- p$part[[name]]
    out$hi[p$at] <- p$part$hi
  }
  out
}

# The columns `m` x `pZ` of each subject's n x J matrix `x` times each
# column of `V`: the n x J pZ matrix whose column k + (l - 1) J is x_k V_l.
dr_bridge_spread <- function(x, V) {
  do.call(cbind, lapply(seq_len(ncol(V)), function(l) x * V[, l]))
}

# sum_i x_ik V_il U_il' for every k: a J x p x p array.
dr_bridge_system_sums <- function(x, V, U) {
  p <- ncol(V)
  out <- array(0, c(ncol(x), p, p))
  for (l in seq_len(p)) for (l2 in seq_len(p)) out[, l, l2] <- colSums(x * (V[, l] * U[, l2]))
  out
}

# The rows 1..m at which the bridge's share is computed: all of them when
# `affordable` allows, else that many (at least 20) evenly spread, the first
# and last among them.
dr_bridge_rows <- function(m, affordable) {
  if (m <= max(affordable, 20)) return(seq_len(m))
  unique(round(seq(1, m, length.out = max(affordable, 20))))
}

# Pass one over the subjects' chunks: the systems A_k and M_k (J x pZ x pZ
# arrays `A`, `M`) and the curves' derivatives in B (`derivative`,
# dr_bridge_derivative()), with the `chunks` of subjects. With `widths`,
# the derivative of the curve's integral sum_j widths_j S(times_j) (a
# restricted mean; `start` NULL), one column per stratum: the sums
# sum_j widths_j S_i(s_j) over the times whose k_s is at or before k are taken
# for every k by a cumulative sum over the times, O(n (J pZ + m)), not a
# product.
dr_bridge_derivatives <- function(inputs, model, event, times, start, w, code, n_strata,
                                  estimate, widths = NULL) {
  n <- length(event)
  m <- length(times)
  J <- length(inputs$qtime)
  pZ <- ncol(inputs$Z)
  at <- c(times, start)
  after <- findInterval(at, inputs$qtime) + 1L
  chunks <- dr_subject_chunks(n, max(length(at), J * pZ) + m * n_strata)
  A <- M <- array(0, c(J, pZ, pZ))
  N <- lapply(seq_len(n_strata), function(g) {
    matrix(0, J * pZ, if (is.null(widths)) length(at) else 1L)
  })
  # the number of times whose k_s is at or before each grid time (times
  # sorted); dr_bridge_own_window() puts right the subjects' own value at k_s
  reached <- if (!is.null(widths)) findInterval(seq_len(J), after)
  N1 <- matrix(0, J * pZ, n_strata)
  for (i in chunks) {
    p <- dr_bridge_chunk(inputs, model, event, i, w)
    Z <- inputs$Z[i, , drop = FALSE]
    W <- inputs$W[i, , drop = FALSE]
    A <- A + dr_bridge_system_sums(p$a, W, Z)
    M <- M + dr_bridge_system_sums(p$x, W, Z)
    survival_at <- dr_bridge_survival(inputs, model, event, i, at)
    gz <- dr_bridge_spread(p$g, Z)
    for (g in seq_len(n_strata)) {
      rows <- which(code[i] == g)
      if (!length(rows)) next
      N1[, g] <- N1[, g] + colSums(gz[rows, , drop = FALSE])
      if (is.null(widths)) {
        part <- crossprod(gz[rows, , drop = FALSE], survival_at$S[rows, , drop = FALSE])
        N[[g]] <- N[[g]] + dr_bridge_own_window(part, p, rows, Z, w[i], survival_at, after, J)
      } else {
        cum <- survival_at$S[rows, , drop = FALSE] * rep(widths, each = length(rows))
        for (j in seq_along(widths)[-1L]) cum[, j] <- cum[, j - 1L] + cum[, j]
        reach <- cbind(0, cum)[, reached + 1L, drop = FALSE]
        own <- dr_bridge_own_window(matrix(0, J * pZ, length(at)), p, rows, Z, w[i],
                                    survival_at, after, J)
        N[[g]] <- N[[g]] + colSums(gz[rows, , drop = FALSE] * reach[, rep(seq_len(J), pZ)]) +
          drop(own %*% widths)
      }
    }
  }
  valid <- inputs$valid_rows[seq_len(J)]
  theta <- t(estimate$surv)
  if (!is.null(widths)) {
    theta <- theta %*% widths
    m <- 1L
  }
  D <- dr_bridge_derivative(N, N1, theta, estimate$den, start, valid, m)
  list(A = A, M = M, derivative = D, chunks = chunks)
}

# Pass two: the influence of each of the subjects `i` on every stratum's
# curve at `times`, an n_i x (m n_strata) matrix (column (g - 1) m + j):
# its terms with B held fixed, w (U_s - theta U_0) / sum w U_0 in its own
# stratum, and its share through B (dr_bridge_share()) in every one.
dr_curve_influence <- function(inputs, model, event, i, times, start, w, code, n_strata,
                               estimate, gamma) {
  m <- length(times)
  theta <- t(estimate$surv)
  influence <- dr_bridge_share(inputs, model, event, i, w, gamma)
  terms <- dr_chunk_terms(inputs, model, event, i, c(times, start))
  u <- terms$u[, seq_len(m), drop = FALSE]
  u0 <- if (is.null(start)) terms$u1 else terms$u[, m + 1L]
  for (g in seq_len(n_strata)) {
    rows <- which(code[i] == g)
    cols <- (g - 1L) * m + seq_len(m)
    influence[rows, cols] <- influence[rows, cols] +
      w[i][rows] * (u[rows, , drop = FALSE] - outer(u0[rows], theta[g, ])) / estimate$den[g]
  }
  influence
}

# The share through B of the subjects `i` in every column of `gamma`
# (dr_bridge_gamma()): -sum_k psi_ik' Gamma_k.
dr_bridge_share <- function(inputs, model, event, i, w, gamma) {
  p <- dr_bridge_chunk(inputs, model, event, i, w)
  -dr_bridge_spread(p$x, inputs$W[i, , drop = FALSE]) %*% gamma
}

# S_i(s) = P(T > s | z_i) at the times `at`, and P(T > s) of the subject
# (its event indicator, or P(T > s | T > X) when censored), for the subjects
# `i`: two n_i x length(at) matrices `S` and `beyond`.
dr_bridge_survival <- function(inputs, model, event, i, at) {
  S <- beyond <- matrix(0, length(i), length(at))
  for (group in outcome_groups(model, i)) {
    j <- group$members
    rows <- match(j, i)
    r <- exp(model$lp[j])
    L0 <- cumhaz_at(group$model, at)
    L0_exit <- cumhaz_at(group$model, inputs$exit[j])
    S[rows, ] <- exp(-outer(r, L0))
    observed <- event[j]
    beyond[rows[observed], ] <- outer(inputs$exit[j][observed], at, `>`) + 0
    beyond[rows[!observed], ] <- exp(-pmax(outer(-L0_exit[!observed], L0, `+`), 0) *
                                       r[!observed])
  }
  list(S = S, beyond = beyond)
}

# The derivative sums sum_i w_i q_ik Z_i dU_s,i/dq_k of a stratum's `rows`
# (of the chunk's pieces `p`) at every time, from `part`, the same sums with
# S_i(s) delta_ik at every k: 0 before k_s, and at k_s the subjects who
# entered before s take their own value, P(T > s) - S(s) sigma (in the
# window) instead of S(s) delta.
dr_bridge_own_window <- function(part, p, rows, Z, w, survival_at, after, J) {
  pZ <- ncol(Z)
  for (j in seq_along(after)) {
    k <- after[j]
    if (k > 1L) part[outer(seq_len(min(k, J + 1L) - 1L), (seq_len(pZ) - 1L) * J, `+`), j] <- 0
    if (k > J) next
    before <- rows[p$entry_pos[rows] < k]
    if (!length(before)) next
    S <- survival_at$S[before, j]
    own <- survival_at$beyond[before, j] - S * p$sigma[before, k] * (k <= p$hi[before]) -
      S * p$delta[before, k]
    v <- w[before] * p$q[before, k] * own
    part[k + (seq_len(pZ) - 1L) * J, j] <- part[k + (seq_len(pZ) - 1L) * J, j] +
      colSums(v * Z[before, , drop = FALSE])
  }
  part
}

# The curves' derivatives in B, D_k = (N_k - theta N0_k) / den, N0 the sums
# of the denominator's terms (U_1, or U at `start`); 0 at grid times whose
# row of B is not an estimate. A J pZ x m n_strata matrix: row k + (l - 1) J
# is the derivative in B_kl, column (g - 1) m + j the j-th time of stratum g.
dr_bridge_derivative <- function(N, N1, theta, den, start, valid, m) {
  D <- do.call(cbind, lapply(seq_along(N), function(g) {
    base <- if (is.null(start)) N1[, g] else N[[g]][, m + 1L]
    (N[[g]][, seq_len(m), drop = FALSE] - outer(base, theta[g, ])) / den[g]
  }))
  D[!rep(valid, length.out = nrow(D)), ] <- 0
  D
}

# Gamma_k = A_k^-T Lambda_k for every grid time and column of the
# derivatives `D`: the forward pass Lambda_1 = D_1, Lambda_{k+1} = P_k'
# Lambda_k + D_{k+1}, with P_k = I - A_k^-1 M_k. Rows as in `D`. Below a
# failed grid time D is 0, and so is Gamma.
dr_bridge_gamma <- function(A, M, D) {
  J <- dim(A)[1L]
  pZ <- dim(A)[2L]
  rows_of <- function(k) k + (seq_len(pZ) - 1L) * J
  gamma <- matrix(0, J * pZ, ncol(D))
  lambda <- matrix(0, pZ, ncol(D))
  for (k in seq_len(J)) {
    lambda <- lambda + D[rows_of(k), , drop = FALSE]
    if (!any(lambda != 0)) next
    A_inv <- dr_pinv(matrix(A[k, , ], pZ, pZ))
    gamma[rows_of(k), ] <- crossprod(A_inv, lambda)
    lambda <- crossprod(diag(pZ) - A_inv %*% matrix(M[k, , ], pZ, pZ), lambda)
  }
  gamma
}

# The Moore-Penrose inverse of a small square matrix.
dr_pinv <- function(A) {
  s <- svd(A)
  keep <- s$d > max(dim(A)) * max(s$d) * .Machine$double.eps
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}
