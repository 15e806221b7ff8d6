# Spread of the doubly robust curve against the q weights when the
# truncation model is saturated: one binary z, so exp(-(1, z)'B) can be any
# P(Q < t | z). Data of the closed-form design of bench/dr-closed-form.R
# (mu 0.5, gamma 1.5, alpha 0.2, beta 2, 101 grid times; about 1870
# subjects a set, 40 sets). For each set: the fitted q-bridge ~ z | z with
# its weights' curve and the DR curve (event model: Cox on z), and both
# again with the true nuisances. S(1) = 0.356.
#   Rscript bench/dr-efficiency.R   (from the package root, with Selvarin installed)
library(Selvarin)
# the design and its closed-form estimates, shared with the tests
source("tests/testthat/helper-dr.R")
res <- t(sapply(1:40, function(s) {
  d <- closed_form_sample(4000, seed = 100 + s)
  df <- data.frame(Q = d$Q, TT = d$TT, z = d$z)
  fit <- suppressWarnings(qbridge(cbind(Q, TT) ~ z | z, data = df))
  dr <- suppressWarnings(qbridge_survival(fit, times = 1, method = "dr"))
  w <- suppressWarnings(qbridge_survival(fit, times = 1))
  known <- closed_form_estimates(d, TRUE, TRUE, 1)
  c(dr = dr$surv, se = dr$std.err, weights = w$surv, dr_known = known$dr, weights_known = known$weights)
}))
cat("truth", closed_form_sample(10, 1)$theta(1), " n ~", length(closed_form_sample(4000, 101)$Q), "\n")
print(rbind(mean = colMeans(res), sd = apply(res, 2, sd)))
