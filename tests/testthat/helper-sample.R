# Fixtures for the weighted sample and the answers built from it.

# A small registry (entry that depends on z and x, follow-up at most 2 after
# entry), fitted with ipcw = "outcome"; row names of the data that are not
# 1..n, to see that `subject` is the row of the data.
sample_registry <- function(n = 200, seed = 1) {
  d <- Selvarin:::simulate_registry(n, seed = seed)
  rownames(d) <- as.character(1000 + seq_len(n))
  d$w <- withr::with_seed(seed, round(stats::runif(n, 0.5, 2), 2))
  d$group <- factor(ifelse(d$x > 0.5, "high", "low"))
  d
}

fit_registry <- function(d, ...) {
  quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                  weights = w, ipcw = "outcome", ngrid = 20, ...))
}

# Residual censoring from entry (exponential), fitted with ipcw = "km"; the
# grouping `g` is not in the fit's formula.
km_registry <- function(n = 160, seed = 31) {
  d <- Selvarin:::simulate_truncated(n, "additive", censoring = 0.4, seed = seed)
  d$g <- factor(ifelse(d$x > 0.5, "b", "a"))
  d
}

fit_km <- function(d) {
  quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km"))
}
