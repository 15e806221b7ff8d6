# The closed-form design of the doubly robust curve's tests, also run by
# bench/dr-efficiency.R.

# One binary covariate z; T | z exponential (rate mu exp(gamma z)); entry on
# a grid of times with P(Q <= g | z) = exp(-(tau - g)(alpha + beta z)). The
# nuisances are known in closed form; a "wrong" one drops z (the rate of
# z = 0 for all).
closed_form_sample <- function(n_draw, seed, mu = 0.5, gamma = 1.5, alpha = 0.2,
                               beta = 2, tau = 2, J = 101L) {
  set.seed(seed)
  grid <- seq(0, tau, length.out = J)
  z <- stats::rbinom(n_draw, 1, 0.5)
  cdf <- exp(-outer(alpha + beta * z, tau - grid))
  Q <- grid[1L + rowSums(stats::runif(n_draw) > cdf)]
  TT <- stats::rexp(n_draw, mu * exp(gamma * z))
  seen <- Q < TT
  list(Q = Q[seen], TT = TT[seen], z = z[seen], grid = grid,
       theta = function(t) 0.5 * (exp(-mu * t) + exp(-mu * exp(gamma) * t)),
       mu = mu, gamma = gamma, coef = c(alpha, beta), tau = tau)
}

closed_form_estimates <- function(d, truncation_right, event_right, time) {
  n <- length(d$Q)
  J <- length(d$grid)
  coef <- if (truncation_right) d$coef else c(d$coef[1], 0)
  # B_k = (tau - g_{k-1}) coef: P(Q < v) for v in (g_{k-1}, g_k]; none before g_1
  B <- rbind(c(50, 0), outer(d$tau - d$grid[-J], coef), 0)
  Z <- cbind(1, d$z)
  risk <- if (event_right) exp(d$gamma * d$z) else rep(1, n)
  cumhaz <- function(t) d$mu * pmax(t, 0)
  terms <- Selvarin:::dr_terms(Z, B, d$grid, rep(TRUE, J + 1L), match(d$Q, d$grid), d$Q,
                               d$TT, rep(TRUE, n), cumhaz, risk, time)
  dr <- Selvarin:::dr_ratio(terms$u, terms$u1, rep(1, n))
  q_T <- exp(rowSums(Z * B[findInterval(d$TT, d$grid, left.open = TRUE) + 1L, ]))
  S <- function(t) exp(-cumhaz(t) * risk)
  list(dr = dr$estimate, se = dr$se, weights = sum(q_T * (d$TT > time)) / sum(q_T),
       outcome = sum(S(time) / S(d$Q)) / sum(1 / S(d$Q)))
}
