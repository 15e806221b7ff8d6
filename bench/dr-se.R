# What the doubly robust curve's influence-function standard error leaves
# out: on the study's design (bench/dr-study.R, no censoring, n = 1000), the
# mean IF-SE against the SD of S(1) with each nuisance either known (the
# design's own G or S) or estimated (the fit's bridge ~ z + x | z + x, or
# its event model), the event model right (z and x) or wrong (x dropped: a
# fixed rate exp(0.7 z + 0.5), or a Cox model on z).
#   Rscript bench/dr-se.R [sets]
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args)) as.integer(args[1L]) else 100L
ns <- asNamespace("Selvarin")
dr_terms <- get("dr_terms", ns)
dr_ratio <- get("dr_ratio", ns)
s <- 1
cells <- expand.grid(G = c("known", "fitted"), F = c("known", "known wrong", "fitted wrong"),
                     stringsAsFactors = FALSE)
one <- function(seed) {
  d <- Selvarin:::simulate_truncated(1000, "additive", seed = seed)
  d$status <- 1
  n <- nrow(d)
  truth <- attr(d, "truth")
  Z <- cbind(1, d$z, d$x)
  fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d))
  grid <- fit$qtime
  J <- length(grid)
  B_true <- rbind(c(50, 0, 0), truth$B(grid[-J]), 0)
  B_true[1L, ] <- truth$B(grid[1L] / 2)
  pos <- Selvarin:::grid_position(d$Q, grid)
  wrong_cox <- survival::coxph(survival::Surv(Q, TT, status) ~ z, data = d)
  base <- survival::basehaz(wrong_cox, centered = FALSE)
  out <- numeric(0)
  for (i in seq_len(nrow(cells))) {
    B <- if (cells$G[i] == "known") B_true else fit$B
    valid <- if (cells$G[i] == "known") rep(TRUE, J + 1L) else Selvarin:::fit_valid_rows(fit)
    if (cells$F[i] == "fitted wrong") {
      cumhaz <- stats::stepfun(base$time, c(0, base$hazard))
      risk <- exp(coef(wrong_cox) * d$z)
    } else {
      cumhaz <- function(t) 0.5 * pmax(t, 0)
      risk <- if (cells$F[i] == "known") exp(0.7 * d$z + d$x) else exp(0.7 * d$z + 0.5)
    }
    tm <- dr_terms(Z, B, grid, valid, pos, d$Q, d$TT, rep(TRUE, n), cumhaz, risk, s)
    r <- dr_ratio(tm$u, tm$u1, rep(1, n))
    out <- c(out, r$estimate, r$se)
  }
  out
}
res <- t(vapply(seq_len(sets), one, numeric(2L * nrow(cells))))
theta <- attr(Selvarin:::simulate_truncated(10, "additive", seed = 1), "truth")$surv(s)
for (i in seq_len(nrow(cells))) {
  est <- res[, 2L * i - 1L]
  se <- res[, 2L * i]
  cat(sprintf("G %-6s F %-12s: %d sets, bias %+.4f, SD %.4f, mean IF-SE %.4f (%.2f of SD), coverage %.2f\n",
              cells$G[i], cells$F[i], sets, mean(est) - theta, sd(est), mean(se),
              mean(se) / sd(est), mean(abs(est - theta) <= 1.96 * se)))
}
