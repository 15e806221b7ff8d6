# Memory and time of the weighted sample and the answers built from it at
# registry scale: n = 10^5 subjects of the registry_sim design
# (Selvarin:::simulate_registry(): about 65% censored), a lean fit with
# ipcw = "outcome" on 200 grid times. Measured: the size of the fit's
# inputs (fit$inputs, with its n x J censoring weights) and of the whole
# lean fit; qbridge_sample()'s rows, size and the peak of R's heap while it
# runs (gc(reset = TRUE) before, "max used" after); and the time of
# qbridge_sample(), qbridge_survival() by z, qbridge_rmst() by z and
# qbridge_coxph() of ~ z + x and ~ z.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/sample-memory.R [n]
# Default n = 100000; about 2 minutes and 2 GB.

suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
mb <- function(x) as.numeric(object.size(x)) / 2^20

d <- Selvarin:::simulate_registry(n, seed = 1)
t_fit <- system.time(fit <- suppressWarnings(suppressMessages(
  qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "outcome",
          ngrid = 200, keep = "coef"))))[["elapsed"]]

invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
t_sample <- system.time(s <- qbridge_sample(fit))[["elapsed"]]
peak <- sum(gc()[, 6]) - before

timed <- function(expr) system.time(suppressWarnings(expr))[["elapsed"]]
t_curve <- timed(curve <- qbridge_survival(fit, by = ~ z))
t_rmst <- timed(qbridge_rmst(fit, tau = 2, by = ~ z))
t_cox_zx <- timed(cox_zx <- qbridge_coxph(fit, ~ z + x))
t_cox_z <- timed(qbridge_coxph(fit, ~ z))

cat(sprintf("n = %d, %.0f%% censored, J = %d; %s, %s; load average %s\n",
            nrow(d), 100 * mean(d$status == 0), length(fit$qtime),
            R.version.string, format(Sys.time(), tz = "UTC", usetz = TRUE),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(data.frame(
  inputs_MB = round(mb(fit$inputs)), fit_MB = round(mb(fit)),
  sample_rows = nrow(s), support = length(attr(s, "support")),
  coarsened = attr(s, "coarsened"), sample_MB = round(mb(s)),
  sample_over_inputs = round(mb(s) / mb(fit$inputs), 2),
  peak_MB = round(peak), peak_over_inputs = round(peak / mb(fit$inputs), 2)))
print(data.frame(fit_s = t_fit, sample_s = t_sample, curve_by_s = t_curve,
                 rmst_by_s = t_rmst, coxph_zx_s = t_cox_zx, coxph_z_s = t_cox_z))
print(coef(cox_zx))
