# The doubly robust curve's estimating functions under a design's own laws:
# their moments, and the estimator with the true nuisances at growing n.
# Why it is far off on registry_sim's design even with the true nuisances,
# and why it spreads more than the weights on the study's design.
#
# Designs (simulate_truncated(design = "additive") without censoring):
# z ~ Bernoulli(1/2), x ~ U(0, 1); reverse-time entry hazard
# h = alpha + beta_z z + beta_x x on (0, tau], so G(v) = P(Q < v) =
# exp(-(tau - v) h), with mass exp(-tau h) at Q = 0; T exponential with rate
# r = lambda exp(gamma_z z + gamma_x x). theta = P(T* > 1).
#   registry: simulate_registry(followup_max = NULL), tau = 10,
#             h = 0.2 + 0.1 z + 0.2 x, r = 0.3 exp(0.7 z + x);
#   additive: the study's (bench/dr-study.R), tau = 2,
#             h = 0.4 + 0.4 z + 0.6 x, r = 0.5 exp(0.7 z + x).
#
# Part 1: for nu = 1 and nu = 1(T > 1), the terms of
#   U = nu(T) / G(T) + a(Q) - int_Q^T a(v) dG(v) / G(v)
# (IPW, a(Q), the integral) in closed form given (Q, T), and their first two
# moments over the truncated sample by Gauss-Legendre quadrature in q, t and
# x. The means must be theta / P(Q < T) (IPW and U) and 0 (a(Q) minus the
# integral); the variance says how fast the sample mean settles.
# Part 2: the estimator with the true G (on a grid of 501 times) and the
# true event model, at n = 2,000, 20,000 and 200,000, beside the weights
# with the true G and the event model alone with the true S.
#   Rscript bench/dr-moments.R design [part2 sets at 2k, 20k, 200k]
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
design <- if (length(args)) args[1L] else "registry"
reps <- if (length(args) > 1L) as.integer(args[-1L]) else c(200L, 40L, 8L)
par <- switch(design,
  registry = list(tau = 10, alpha = 0.2, beta_z = 0.1, beta_x = 0.2, lambda = 0.3,
                  gamma_z = 0.7, gamma_x = 1),
  additive = list(tau = 2, alpha = 0.4, beta_z = 0.4, beta_x = 0.6, lambda = 0.5,
                  gamma_z = 0.7, gamma_x = 1))
draw <- function(n, seed) {
  do.call(Selvarin:::simulate_truncated, c(list(n, "additive", seed = seed), par))
}
s <- 1
tau <- par$tau

gauss_legendre <- function(k) {
  # Golub-Welsch
  b <- seq_len(k - 1L) / sqrt(4 * seq_len(k - 1L)^2 - 1)
  e <- eigen(diag(0, k) + rbind(cbind(0, diag(b, k - 1L)), 0) +
               t(rbind(cbind(0, diag(b, k - 1L)), 0)), symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1L, ]^2)
}
GL <- gauss_legendre(80L)
nodes <- function(a, b) {
  if (b <= a) return(list(x = numeric(), w = numeric()))
  list(x = (a + b) / 2 + (b - a) / 2 * GL$x, w = (b - a) / 2 * GL$w)
}
pieces <- function(cuts) {
  parts <- lapply(seq_len(length(cuts) - 1L), function(i) nodes(cuts[i], cuts[i + 1L]))
  list(x = unlist(lapply(parts, `[[`, "x")), w = unlist(lapply(parts, `[[`, "w")))
}

# terms at (q, t) for one (z, x); q may be 0 (the atom)
terms_zx <- function(q, t, h, r) {
  G <- function(v) ifelse(v >= tau, 1, exp(-(tau - v) * h))
  S <- function(v) exp(-r * v)
  # int_a^b exp(c v) dv
  ie <- function(c, a, b) ifelse(b > a, (exp(c * b) - exp(c * a)) / c, 0)
  b <- pmin(t, tau)
  K <- h * exp(tau * h)
  a1 <- ifelse(q > 0, (1 - S(q)) / (S(q) * G(q)), 0)
  M1 <- K * (ie(r - h, q, b) - ie(-h, q, b))
  as <- ifelse(q > s, (S(s) - S(q)) / (S(q) * G(q)), 0)
  lo <- pmax(q, s)
  Ms <- K * (S(s) * ie(r - h, lo, b) - ie(-h, lo, b))
  I1 <- 1 / G(t)
  Is <- (t > s) / G(t)
  list(I1 = I1, A1 = a1, M1 = M1, U1 = I1 + a1 - M1,
       Is = Is, As = as, Ms = Ms, Us = Is + as - Ms)
}

# E[f 1(Q < T)] over (Q, T) for one (z, x), for every term and its square,
# and the same restricted to subjects with S(Q | z, x) < eps
moments_zx <- function(h, r, theta, eps) {
  qc <- -log(eps) / r
  tt <- pieces(sort(unique(c(0, s, min(qc, tau), tau, tau + 60 / r))))
  out <- NULL
  for (j in seq_along(tt$x)) {
    t <- tt$x[j]
    ft <- r * exp(-r * t) * tt$w[j]
    qq <- pieces(sort(unique(pmin(c(0, s, qc, min(t, tau)), min(t, tau)))))
    q <- c(0, qq$x)
    wq <- c(exp(-tau * h), h * exp(-(tau - qq$x) * h) * qq$w)
    v <- terms_zx(q, t, h, r)
    v$D <- v$Us - theta * v$U1
    v$Dw <- v$Is - theta * v$I1
    v$aug1 <- v$A1 - v$M1
    v$augs <- v$As - v$Ms
    late <- q > qc
    row <- c(p = sum(wq), p_late = sum(wq[late]),
             vapply(v, function(f) sum(wq * f), 0),
             setNames(vapply(v, function(f) sum(wq * f^2), 0), paste0(names(v), "^2")),
             D2_late = sum(wq[late] * v$D[late]^2))
    out <- if (is.null(out)) row * ft else out + row * ft
  }
  out
}

truth <- attr(draw(10, 1), "truth")
theta <- truth$surv(s)
eps <- 1e-3
xs <- nodes(0, 1)
tab <- NULL
for (z in 0:1) for (i in seq_along(xs$x)) {
  x <- xs$x[i]
  m <- moments_zx(par$alpha + par$beta_z * z + par$beta_x * x,
                  par$lambda * exp(par$gamma_z * z + par$gamma_x * x), theta, eps)
  tab <- if (is.null(tab)) m * xs$w[i] / 2 else tab + m * xs$w[i] / 2
}
alpha <- tab[["p"]]
cat(sprintf("%s design without censoring: theta = S(%g) = %.4f, P(Q < T) = %.4f\n",
            design, s, theta, alpha))
cat("per truncated subject: mean (should be) and SD of each term\n")
show <- function(name, should) {
  mu <- tab[[name]] / alpha
  sd <- sqrt(tab[[paste0(name, "^2")]] / alpha - mu^2)
  cat(sprintf("  %-5s mean %12.5g (%9.5g)  SD %12.5g\n", name, mu, should, sd))
}
show("I1", 1 / alpha); show("A1", NA); show("M1", NA); show("aug1", 0); show("U1", 1 / alpha)
show("Is", theta / alpha); show("As", NA); show("Ms", NA); show("augs", 0); show("Us", theta / alpha)
show("D", 0); show("Dw", 0)
sd_D <- sqrt(tab[["D^2"]] / alpha)
sd_Dw <- sqrt(tab[["Dw^2"]] / alpha)
cat(sprintf(paste0("the ratio's influence function (Us - theta U1) / E U1 has SD %.4g ",
                   "per subject: SE %.3g at n = 1000, %.3g at 10^6; the weights' with the ",
                   "true G, (Is - theta I1) / E I1, %.4g: SE %.3g at n = 1000\n"),
            sd_D * alpha, sd_D * alpha / sqrt(1000), sd_D * alpha / sqrt(1e6),
            sd_Dw * alpha, sd_Dw * alpha / sqrt(1000)))
cat(sprintf(paste0("subjects with S(Q | z) < %g: %.3g of the sample, %.1f%% of the ",
                   "variance of Us - theta U1 (1 in %.0f subjects)\n"),
            eps, tab[["p_late"]] / alpha, 100 * tab[["D2_late"]] / tab[["D^2"]],
            alpha / tab[["p_late"]]))

# Part 2: the estimator with the true nuisances
dr_terms <- get("dr_terms", asNamespace("Selvarin"))
dr_ratio <- get("dr_ratio", asNamespace("Selvarin"))
coefs <- c(par$alpha, par$beta_z, par$beta_x)
grid <- seq(0, tau, length.out = 501L)
J <- length(grid)
# q_k = 1 / P(Q_binned < v) for v in (g_{k-1}, g_k]; q_1 is never used
B <- rbind(c(50, 0, 0), outer(tau - grid[-J], coefs), 0)
one <- function(n, seed) {
  d <- draw(n, seed)
  Z <- cbind(1, d$z, d$x)
  risk <- exp(par$gamma_z * d$z + par$gamma_x * d$x)
  cumhaz <- function(t) par$lambda * pmax(t, 0)
  pos <- Selvarin:::grid_position(d$Q, grid)
  tm <- dr_terms(Z, B, grid, rep(TRUE, J + 1L), pos, d$Q, d$TT, rep(TRUE, n),
                 cumhaz, risk, s)
  dr <- dr_ratio(tm$u, tm$u1, rep(1, n))
  qT <- exp(pmax(tau - d$TT, 0) * drop(Z %*% coefs))
  inv <- exp(par$lambda * d$Q * risk)
  share <- max(abs(tm$u1)) / sum(abs(tm$u1))
  c(n = n, seed = seed, dr = dr$estimate, dr_se = dr$se,
    weights = sum(qT * (d$TT > s)) / sum(qT),
    outcome = sum(exp(-par$lambda * s * risk) * inv) / sum(inv), max_share = share)
}
res <- NULL
for (k in seq_along(reps)) {
  n <- c(2000L, 20000L, 200000L)[k]
  if (design == "additive") n <- c(1000L, 5000L, 50000L)[k]
  for (seed in seq_len(reps[k])) res <- rbind(res, one(n, seed))
}
res <- as.data.frame(res)
cat(sprintf("\nwith the true nuisances, theta = %.4f\n", theta))
for (n in unique(res$n)) {
  r <- res[res$n == n, ]
  cat(sprintf(paste0("n = %6d, %3d sets: DR mean %.4f median %.4f SD %.4f ",
                     "(5%%-95%%: %.3f-%.3f), mean IF-SE %.4f, coverage %.2f; ",
                     "weights %.4f (SD %.4f); outcome %.4f; largest share of sum|U1| ",
                     "median %.2f\n"),
              n, nrow(r), mean(r$dr), median(r$dr), sd(r$dr),
              quantile(r$dr, 0.05), quantile(r$dr, 0.95), mean(r$dr_se),
              mean(abs(r$dr - theta) <= 1.96 * r$dr_se), mean(r$weights), sd(r$weights),
              mean(r$outcome), median(r$max_share)))
}
