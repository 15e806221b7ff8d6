# The doubly robust curve's heavy tail: the spread of the augmentation
# that the truncation and event models imply, against the one the sample
# shows, and the warning when the curve rests on subjects too rare to be
# drawn (R/dr-estimating.R, "Heavy tails"; bench/dr-moments.R).

# The spread of the augmentation that the two models imply, against the
# spread this sample shows. Each subject's a_1(Q) = q(Q) {1 / S(Q | z) - 1}
# is squared; under the models, a subject with covariates z is seen entering
# at g_k with probability proportional to P(Q = g_k | z) S(g_k | z), where
# P(Q = g_k | z) = 1 / q_{k+1} - 1 / q_k, so the mean square that the models
# expect given z is sum_k P(Q = g_k | z) S_k a_k^2 / sum_k P(Q = g_k | z) S_k.
# Where that mean rests on entries too rare to be drawn (late entrants whom
# the event model gives almost no chance of being event-free), the sample's
# own mean square falls far below it: the estimating functions' variance is
# then mostly in subjects that the sample does not have, and the curve and
# its influence-function standard error both miss it. Arguments as for
# dr_terms(); returns `expected` and `observed` (n each; NA where a q is
# unknown). q at the first grid time is taken as q at the second, as in
# dr_terms().
dr_tail <- function(Z, B, qtime, valid_rows, entry_pos, entry, cumhaz, risk) {
  n <- nrow(Z)
  J <- length(qtime)
  L0_grid <- cumhaz(qtime)
  q_at <- function(k) {
    k <- max(k, 2L)
    if (k > J) return(rep(1, n))
    if (!valid_rows[k]) return(rep(NA_real_, n))
    exp(drop(Z %*% B[k, ]))
  }
  num <- den <- numeric(n)
  observed <- rep(NA_real_, n)
  q_next <- q_at(J + 1L)
  for (k in J:1L) {
    q_k <- q_at(k)
    S_k <- exp(-L0_grid[k] * risk)
    a_k <- q_k * (1 / S_k - 1)
    seen <- pmax(1 / q_next - if (k > 1L) 1 / q_k else 0, 0) * S_k
    num <- num + seen * a_k^2
    den <- den + seen
    at <- which(entry_pos == k)
    observed[at] <- a_k[at]^2
    q_next <- q_k
  }
  late <- which(entry_pos > J)
  observed[late] <- (exp(cumhaz(entry[late]) * risk[late]) - 1)^2
  list(expected = num / den, observed = observed)
}

# The share of the spread of the augmentation that the two models imply
# and this sample does not show (R/dr-estimating.R, dr_tail()), above which
# the curve is said to rest on subjects too rare to be drawn.
dr_tail_ratio <- 4

# One warning, and TRUE, when the mean square of the augmentation that the
# models imply for a stratum's subjects is more than dr_tail_ratio times the
# one they show.
warn_dr_tail <- function(members, tail, w, label = NULL) {
  ok <- members[!is.na(tail$expected[members]) & !is.na(tail$observed[members])]
  if (length(ok) == 0L) return(FALSE)
  expected <- sum(w[ok] * tail$expected[ok])
  observed <- sum(w[ok] * tail$observed[ok])
  ratio <- expected / observed
  if (!is.finite(ratio) || ratio <= dr_tail_ratio) return(FALSE)
  qbridge_warn(sprintf(paste0(
    "In the doubly robust curve%s, the truncation and event models imply a mean ",
    "square of the augmentation's terms %s times the one these %d subjects show: ",
    "most of the terms' variance lies in subjects the models make too rare ",
    "to be drawn, late entrants whom the event model gives almost no chance of ",
    "being event-free at entry. The curve can then be far off, even with both ",
    "models right, and its std.err understates its spread. Use method = ",
    "\"weights\" on this design, or check the DR curve against it and against ",
    "the bootstrap."),
    if (is.null(label)) "" else sprintf(" of %s", label),
    format(signif(ratio, 2), big.mark = ","), length(members)),
    class = "qbridge_dr_heavy_tail", diagnostics = TRUE)
  TRUE
}

# dr_tail() for every subject, one baseline of the event model at a time.
dr_fit_tail <- function(fit, model) {
  n <- nrow(fit$inputs$Z)
  expected <- observed <- rep(NA_real_, n)
  entry <- fit_entry(fit)
  entry_pos <- grid_position(entry, fit$qtime)
  valid_rows <- fit_valid_rows(fit)
  for (group in outcome_groups(model, seq_len(n))) {
    i <- group$members
    base <- group$model
    part <- dr_tail(fit$inputs$Z[i, , drop = FALSE], fit$B, fit$qtime, valid_rows,
                    entry_pos[i], entry[i], function(t) cumhaz_at(base, t),
                    exp(model$lp[i]))
    expected[i] <- part$expected
    observed[i] <- part$observed
  }
  list(expected = expected, observed = observed)
}
