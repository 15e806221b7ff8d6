# The doubly robust curve's estimating functions with closed-form nuisances:
# one binary covariate z; T | z exponential (a Cox model with baseline
# hazard mu and relative risk exp(gamma z)); Q | z on a grid of J times with
# P(Q <= g | z) = exp(-(tau - g)(alpha + beta z)). "Wrong" drops z from a
# model (its rate at the mean z). Estimates of theta = P(T* > 1) from one
# large truncated sample, for the 2 x 2 of right and wrong models, beside
# the weights alone and the event model alone.
#   Rscript bench/dr-closed-form.R   (with Selvarin installed)
library(Selvarin)
dr_terms <- get("dr_terms", asNamespace("Selvarin"))
dr_ratio <- get("dr_ratio", asNamespace("Selvarin"))

set.seed(20261217)
n_draw <- 4e5
mu <- 0.5; gamma <- 1; alpha <- 0.4; beta <- 1; tau <- 2; J <- 201
grid <- seq(0, tau, length.out = J)
z <- rbinom(n_draw, 1, 0.5)
h <- alpha + beta * z
# Q on the grid: P(Q <= g_k) = exp(-(tau - g_k) h)
cdf <- exp(-outer(h, tau - grid))
Q <- grid[1L + rowSums(runif(n_draw) > cdf)]
T <- rexp(n_draw, mu * exp(gamma * z))
seen <- Q < T
d <- data.frame(Q = Q[seen], T = T[seen], z = z[seen])
n <- nrow(d)
theta <- 0.5 * (exp(-mu) + exp(-mu * exp(gamma)))

Z <- cbind(1, d$z)
bridge <- function(right) {
  # B_k = (tau - g_{k-1}) (alpha, beta): P(Q < v) for v in (g_{k-1}, g_k]
  coef <- if (right) c(alpha, beta) else c(alpha + beta / 2, 0)
  B <- rbind(c(50, 0), outer(tau - grid[-J], coef), 0)
  B
}
risk_of <- function(right) if (right) exp(gamma * d$z) else rep(exp(gamma / 2), n)
cumhaz <- function(t) mu * pmax(t, 0)
entry_pos <- match(d$Q, grid)

rows <- list()
for (g_right in c(TRUE, FALSE)) for (f_right in c(TRUE, FALSE)) {
  B <- bridge(g_right)
  risk <- risk_of(f_right)
  terms <- dr_terms(Z, B, grid, rep(TRUE, J + 1L), entry_pos, d$Q, d$T,
                    rep(TRUE, n), cumhaz, risk, 1)
  dr <- dr_ratio(terms$u, terms$u1, rep(1, n))
  q_T <- exp(rowSums(Z * B[findInterval(d$T, grid, left.open = TRUE) + 1L, ]))
  weights <- sum(q_T * (d$T > 1)) / sum(q_T)
  S <- function(t) exp(-cumhaz(t) * risk)
  outcome <- sum(S(1) / S(d$Q)) / sum(1 / S(d$Q))
  rows[[length(rows) + 1L]] <- data.frame(
    truncation = if (g_right) "right" else "wrong",
    event = if (f_right) "right" else "wrong",
    dr = dr$estimate, dr_se = dr$se, weights = weights, outcome = outcome)
}
out <- do.call(rbind, rows)
cat(sprintf("n = %d truncated subjects; theta = P(T* > 1) = %.4f; naive %.4f\n",
            n, theta, mean(d$T > 1)))
print(format(out, digits = 4), row.names = FALSE)
