# Noise of the comparisons on simulated data with a known truth, with entry
# that depends on the covariates and follow-up that ends at a study's close:
# the simulator's "additive" design (Selvarin:::simulate_truncated()), the
# event hazard lambda exp(0.7 z + x), residual follow-up uniform on
# (0, followup_max). Two settings:
#   "registry"  the design of registry_sim (Selvarin:::simulate_registry():
#               entries over 10 years, follow-up at most 2, lambda = 0.3,
#               about 65% censored);
#   "short"     the simulator's default truncation (entries over 2 time
#               units, stronger dependence on z and x), lambda = 0.5 and
#               follow-up at most 1 (about 64% censored).
# For each data set, fitted with ipcw = "outcome", the errors against the
# truth of: the curves by z, the medians by z, the restricted means by z up
# to tau and their difference, the Cox coefficients of ~ z + x (0.7 and 1),
# and the conditional curve S(t) / S(t0); beside the naive delayed-entry
# Kaplan-Meier curves by z and the delayed-entry coxph(). The test file
# test-compare-truth.R sets its tolerances from these figures.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/compare-truth.R [n_sets] [n] [ngrid] [setting]
# Defaults: 40 data sets of n = 2000 subjects on 100 grid times (0 for every
# truncation time), setting "registry"; about 70 s on one core.

suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 40L
n <- if (length(args) >= 2) as.integer(args[2]) else 2000L
ngrid <- if (length(args) >= 3) as.integer(args[3]) else 100L
if (ngrid == 0L) ngrid <- NULL
setting <- if (length(args) >= 4) args[4] else "registry"
lambda <- if (setting == "registry") 0.3 else 0.5
simulate <- function(seed) {
  if (setting == "registry") return(Selvarin:::simulate_registry(n, seed = seed))
  Selvarin:::simulate_truncated(n, "additive", followup_max = 1, seed = seed)
}

# The truth of the design, by z (0 or 1): S_z(t) = int_0^1 exp(-lambda
# exp(0.7 z + x) t) dx, its median, and int_0^tau S_z.
rate <- function(z, x) lambda * exp(0.7 * z + x)
surv_z <- function(z, t) {
  vapply(t, function(s) stats::integrate(function(x) exp(-rate(z, x) * s), 0, 1,
                                         rel.tol = 1e-10)$value, 0)
}
surv_all <- function(t) (surv_z(0, t) + surv_z(1, t)) / 2
median_z <- function(z) stats::uniroot(function(t) surv_z(z, t) - 0.5, c(0, 20),
                                       tol = 1e-10)$root
rmst_z <- function(z, tau) {
  stats::integrate(function(x) (1 - exp(-rate(z, x) * tau)) / rate(z, x), 0, 1,
                   rel.tol = 1e-10)$value
}
times <- if (setting == "registry") c(0.5, 1, 2) else c(0.25, 0.5, 1)
tau <- if (setting == "registry") 2 else 1
start <- if (setting == "registry") 1 else 0.5
after <- if (setting == "registry") c(2, 3) else c(1, 1.5)
truth <- list(
  surv = c(surv_z(0, times), surv_z(1, times)),
  median = c(median_z(0), median_z(1)),
  rmst = c(rmst_z(0, tau), rmst_z(1, tau), rmst_z(1, tau) - rmst_z(0, tau)),
  coef = c(z = 0.7, x = 1),
  start = surv_all(after) / surv_all(start))

errors_of <- function(seed) {
  d <- simulate(seed)
  fit <- suppressWarnings(suppressMessages(
    qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "outcome",
            ngrid = ngrid)))
  s <- suppressWarnings(qbridge_survival(fit, times = times, by = ~ z))
  km <- summary(survfit(Surv(Q, TT, status) ~ z, data = d), times = times, extend = TRUE)
  m <- suppressWarnings(median(qbridge_survival(fit, by = ~ z)))$median
  r <- suppressWarnings(qbridge_rmst(fit, tau = tau, by = ~ z))$estimate[1:3]
  cx <- coef(suppressWarnings(qbridge_coxph(fit, ~ z + x)))
  naive_cx <- coef(coxph(Surv(Q, TT, status) ~ z + x, data = d))
  cond <- suppressWarnings(qbridge_survival(fit, times = after, start = start))$surv
  list(surv = s$surv - truth$surv, naive_surv = km$surv - truth$surv,
       median = m - truth$median, rmst = r - truth$rmst,
       coef = cx - truth$coef, naive_coef = naive_cx - truth$coef,
       start = cond - truth$start)
}

t0 <- proc.time()[["elapsed"]]
errors <- lapply(seq_len(n_sets), function(k) errors_of(5000 + k))
elapsed <- proc.time()[["elapsed"]] - t0
summarise <- function(name) {
  e <- do.call(rbind, lapply(errors, `[[`, name))
  round(rbind(mean = colMeans(e), sd = apply(e, 2, stats::sd)), 4)
}
cat(sprintf("setting %s: %d data sets of n = %d, ngrid = %s, %.0f s; %s\n", setting,
            n_sets, n, if (is.null(ngrid)) "all" else ngrid, elapsed,
            paste(format(Sys.time(), tz = "UTC", usetz = TRUE))))
cat("truth:\n")
str(truth)
for (name in names(errors[[1]])) {
  cat("\n", name, "\n", sep = "")
  print(summarise(name))
}
