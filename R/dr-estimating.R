# The doubly robust estimating functions of the survival curve.
#
# Notation. In the population, (Q*, T*, Z) with Q* independent of T* given
# Z; a subject is seen when Q* < T*. theta_nu = E nu(T*). Two nuisances:
#   G(v | z) = P(Q < v | z), the truncation model, exp(-z'B+(v)) from the
#            q-bridge, so that q(v) = 1 / G(v | z);
#   S(v | z) = P(T > v | z), the event model, a delayed-entry Cox model,
#            exp(-L0(v) r) with r = exp(z'beta).
# Each subject contributes
#   U_nu = nu(T) q(T) + a_nu(Q) - sum_{v: Q <= v < T} a_nu(v) lambda(v),
#   a_nu(v) = E_S[nu(T*) 1(T* <= v) | z] / {S(v | z) G(v | z)},
# where lambda(v) = dG(v) / G(v+) is the reverse-time hazard of Q, and
# theta_nu is estimated by sum w U_nu / sum w U_1.
#
# On the grid g_1 < ... < g_J the bridge is a step function: with
# q_k = exp(z'B_k) (B_{J+1} = 0), G(v) = 1 / q_k for v in (g_{k-1}, g_k],
# the entries are binned to the first grid time at or after Q (grid.R), and
# the reverse hazard at g_k is lambda_k = 1 - q_{k+1} / q_k. The sum runs
# over the grid times where the subject is at risk, Q <= g_k < T: the fit's
# own risk set.
#
# Why it works (exact on the grid, for binned entries):
#  1. G right, any a: given (T, Z), Q has mass dG(g_k) / G(T) at each
#     g_k < T, and P(Q <= g_k | T, Z) = G(g_k+) / G(T); so
#     E[a(Q) | T, Z] = E[sum_{Q <= g_k < T} a(g_k) lambda_k | T, Z], and the
#     augmentation has mean zero. U_nu has the mean of the inverse weighting
#     alone, theta_nu / P(Q < T).
#  2. S right, G wrong (Gt in place of G, a built from Gt): with
#     H_k = E[nu(T) 1(T <= g_k) | z] and R_k = G(g_k+) / Gt(g_k+), the
#     expectation over the truncated sample given z is, up to the factor
#     1 / P(Q < T), sum_k R_k (H_{k+1} - H_k) for the weighting term and,
#     for the augmentation, sum_k H_k (R_k - R_{k-1}): a summation by parts
#     leaves H_{J+1} R_J = theta_nu(z), since both G and Gt reach 1 at the
#     last grid time. The bias of the weights cancels.
#  3. Both terms have the same factor 1 / P(Q < T) for nu and for nu = 1,
#     so the ratio is theta_nu if either model is right.
# Approximated: entries between grid times are binned (a subject that enters
# and leaves between two grid times has an empty window), and the event
# model is Breslow's step function, not the truth.
#
# The sums. Since a_nu(g_k) lambda_k = (q_k - q_{k+1}) (E_S[nu 1(T <= g_k)]
# / S(g_k)) and, for nu(t) = 1(t > s), E[1(s < T <= g_k)] = S(s) - S(g_k)
# for g_k > s (0 before), every term is a suffix sum over the window of
#   c_k = (q_k - q_{k+1}) / S(g_k),
# and the q differences telescope. With k_s the first grid time after s and
# R(k) = sum_{k' >= k, in the window} c_k':
#   U_1 = q_kQ / S(g_kQ) - R(kQ);
#   U_s = q_{k_s} 1(T > s) - S(s) R(k_s)   when the entry is at or before s,
#   U_s = S(s) U_1                          when it is after s.
# The window's first term cancels q_kQ in U_1, which is computed as
# q_{kQ+1} / S(g_kQ) - R(kQ + 1): q at the first grid time is never needed.
# One pass over the grid from the last time down, adding c_k to the subjects
# at risk, gives R at every k: O(n pZ J) for exp(Z'B_k) and O(n m) for m
# times.
#
# Censoring (ipcw = "outcome"): a subject censored at X has T > X unknown;
# its term is replaced by its expectation under the event model given
# T > X, which keeps the mean when that model is right. The window then
# runs to the end of the grid with weight P(T > g_k | T > X) =
# min(1, S(g_k) / S(X)), so c_k = (q_k - q_{k+1}) / S(min(g_k, X)), and
# 1(T > s) becomes min(1, S(s) / S(X)).
#
# Standard error: theta = sum w U_s / sum w U_1 is a ratio of means; its
# influence function with the nuisances held at their estimates is
# (U_s - theta U_1) / mean(w U_1) (dr_ratio()). The curve's std.err adds
# the estimation of both models, fitted from the same subjects: the
# bridge's (R/dr-bridge-influence.R) and the event model's
# (R/dr-event-influence.R). Where the truncation model is right the event
# model's estimation adds nothing to first order without censoring (the
# estimating function has the mean of the weighting term whatever the event
# model), but it does where the truncation model is wrong, and under
# censoring, where the event model also fills in the censored terms and
# weights the bridge's censored subjects, even when both models are right.
# A model given from outside (no covariates kept) is held.

# Spread: by point 1, the augmentation has mean zero given (T, Z) when G is
# right, and the weighting term is a function of (T, Z), so the two are
# uncorrelated and Var U = Var(weighting term) + Var(augmentation). With
# the true G the augmentation only adds variance; it pays for the
# protection against a wrong G. (In influence-function terms, U is the
# weighting term with G estimated without restriction, so the curve spreads
# as the weights do with a saturated truncation model, and more than the
# weights with a restricted one.)
#
# Heavy tails: a_nu grows like 1 / {S(v | z) G(v | z)}. A subject that
# enters late with a high hazard, one the event model hardly expected to be
# seen, has a term of the order of 1 / S(Q | z). The mean is still right,
# but where such subjects are possible and rare the variance lies in them:
# a sample that has none misses it, one that has one rests on it
# (bench/dr-moments.R measures both on registry_sim's design). dr_tail()
# compares the mean square of a_1(Q) that the models imply with the
# sample's.

# The estimating functions of the subjects `Z` (rows), with the bridge `B`
# (J + 1 rows; `valid_rows` FALSE where the fit has no estimate) on `qtime`,
# binned entries at the grid positions `entry_pos` (J + 1 for an entry after
# the grid), raw entries `entry`, exits `exit` and `event` (FALSE: censored),
# an event model given by `cumhaz(t)`, the baseline cumulative hazard at t,
# and each subject's relative risk `risk`; at the times `times`. Returns
# `u1` (n) and `u` (n x length(times)); NA where a q is unknown.
dr_terms <- function(Z, B, qtime, valid_rows, entry_pos, entry, exit, event,
                     cumhaz, risk, times) {
  n <- nrow(Z)
  J <- length(qtime)
  m <- length(times)
  hi <- ifelse(event, grid_position(exit, qtime) - 1L, J)
  # the event model's log S at the grid, at each exit, at each time
  L0_grid <- cumhaz(qtime)
  L0_exit <- cumhaz(exit)
  L0_times <- cumhaz(times)
  after <- findInterval(times, qtime) + 1L   # k_s: the first grid time after s
  q_at <- function(k) {
    if (k > J) return(rep(1, n))
    if (!valid_rows[k]) return(rep(NA_real_, n))
    exp(drop(Z %*% B[k, ]))
  }
  # P(T > s), or P(T > s | T > X) for the censored, for the subjects `i`
  beyond <- function(j, i) {
    ifelse(event[i], as.double(exit[i] > times[j]),
           exp(-pmax(L0_times[j] - L0_exit[i], 0) * risk[i]))
  }
  u1 <- rep(NA_real_, n)
  u <- matrix(NA_real_, n, m)
  R <- numeric(n)
  q_next <- q_at(J + 1L)
  at_times <- split(seq_len(m), factor(after, levels = seq_len(J + 1L)))
  for (k in (J + 1L):1L) {
    q_k <- if (k > J) q_next else q_at(k)
    if (k <= J) {
      # U_1 = q_kQ / S(g_kQ) - R(kQ): the window's first term cancels
      # q_kQ, which is not needed (nor well estimated at the first grid
      # time), so R is taken before it is added
      entering <- which(entry_pos == k)
      inside <- k <= hi[entering]
      q_first <- ifelse(inside, q_next[entering], q_k[entering])
      u1[entering] <- q_first * exp(L0_grid[k] * risk[entering]) - R[entering]
      at_risk <- which(entry_pos <= k & k <= hi)
      if (length(at_risk)) {
        # 1 / S(min(g_k, X)): for an event g_k < X
        inv_S <- exp(pmin(L0_grid[k], L0_exit[at_risk]) * risk[at_risk])
        R[at_risk] <- R[at_risk] + (q_k[at_risk] - q_next[at_risk]) * inv_S
      }
    }
    for (j in at_times[[k]]) {
      # subjects entered at or before s: their own window after s
      i <- which(entry_pos < k)
      u[i, j] <- q_k[i] * beyond(j, i) - exp(-L0_times[j] * risk[i]) * R[i]
    }
    q_next <- q_k
  }
  # entries after the last grid time: q = 1, no window
  late <- which(entry_pos > J)
  u1[late] <- exp(cumhaz(entry[late]) * risk[late])
  # entries after s: S(s) U_1 (an entry after the grid counts at its own
  # time); an entry after the grid at or before s: its own 1(T > s)
  for (j in seq_len(m)) {
    i <- which(entry_pos >= after[j])
    own <- entry_pos[i] > J & entry[i] <= times[j]
    u[i[!own], j] <- exp(-L0_times[j] * risk[i[!own]]) * u1[i[!own]]
    u[i[own], j] <- beyond(j, i[own])
  }
  list(u1 = u1, u = u)
}

# The ratio estimate sum w u / sum w u1 at every column of `u`, with the
# standard error of its influence function (nuisances held fixed).
dr_ratio <- function(u, u1, w) {
  den <- sum(w * u1)
  est <- colSums(w * u) / den
  resid <- u - outer(u1, est)
  se <- sqrt(colSums((w * resid)^2)) / abs(den)
  list(estimate = unname(est), se = unname(se))
}
