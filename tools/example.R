# The main job on the bundled example: fit the q-bridge to trunc_sim with
# Z = (1, a, z1) indexing the coefficients and W = (1, a, w1) the equations,
# on the grid of distinct truncation times, and print a short summary.
library(Selvarin)
d <- trunc_sim
Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
qtime <- sort(unique(d$Q))
console <- capture.output(
  fit <- .Call("_Selvarin_qbridge", d$TT, d$Q, qtime, Z, W, d$wt, 0,
               PACKAGE = "Selvarin"),
  type = "message")

cat(sprintf("q-bridge fit: %d subjects, %d grid times, %d coefficients\n",
            length(d$TT), length(qtime), ncol(Z)))
cat(sprintf("console diagnostics: %d line(s)\n", length(console)))
show <- unique(round(seq(1, length(qtime), length.out = 6)))
B <- fit$B[show, , drop = FALSE]
dimnames(B) <- list(format(qtime[show]), colnames(Z))
cat("cumulative coefficients B at selected grid times:\n")
print(signif(B, 4))
