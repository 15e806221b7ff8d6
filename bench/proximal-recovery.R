# Truth recovery on the simulator's proximal designs without censoring:
# entry and the event driven by an unmeasured factor U, seen through the
# proxies z (the Z part) and w (the W part). Presets "A" and "B" of
# Selvarin:::simulate_proximal() with followup_max = NULL. For each data set
# the error of S(t) against the true curve of the whole population, at
# t = 0.5, 1, 2, 3, 5, of:
#   zw   qbridge(cbind(Q, TT) ~ z | w): the proximal fit, which the design
#        identifies;
#   zz   qbridge(cbind(Q, TT) ~ z | z): the proxy taken for the factor itself;
#   km   the delayed-entry Kaplan-Meier curve, survfit(Surv(Q, TT, status) ~ 1).
# Prints the mean error, its standard error over the data sets and the
# standard deviation of one data set's error. test-simulate.R sets the
# tolerance of its recovery test from the standard deviation of zw.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/proximal-recovery.R [n_sets] [n] [ngrid]
# Defaults: 200 data sets of n = 2000 per design, every truncation time a
# grid time (ngrid 0); about 2 min on one core.

suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 200L
n <- if (length(args) >= 2) as.integer(args[2]) else 2000L
ngrid <- if (length(args) >= 3) as.integer(args[3]) else 0L
if (ngrid == 0L) ngrid <- NULL
times <- c(0.5, 1, 2, 3, 5)
cat(sprintf("%s, %s, load %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            R.version.string, paste(readLines("/proc/loadavg"), collapse = "")))

one_set <- function(design, seed) {
  d <- Selvarin:::simulate_proximal(n, design, followup_max = NULL, seed = seed)
  truth <- attr(d, "truth")$surv(times)
  curve <- function(f) {
    fit <- suppressWarnings(qbridge(f, data = d, ngrid = ngrid))
    qbridge_survival(fit, times = times)$surv
  }
  km <- summary(survfit(Surv(Q, TT, status) ~ 1, data = d, timefix = FALSE), times = times)$surv
  rbind(zw = curve(cbind(Q, TT) ~ z | w), zz = curve(cbind(Q, TT) ~ z | z), km = km) -
    rep(truth, each = 3)
}

start <- proc.time()[["elapsed"]]
for (design in c("A", "B")) {
  errors <- simplify2array(lapply(seq_len(n_sets), function(i) one_set(design, 1e5 + i)))
  mean_error <- apply(errors, 1:2, mean)
  sd_error <- apply(errors, 1:2, sd)
  cat(sprintf("\nDesign %s, %d data sets of n = %d, grid %s\n", design, n_sets, n,
              if (is.null(ngrid)) "every truncation time" else ngrid))
  for (m in rownames(mean_error)) {
    cat(sprintf("  %-3s mean error %s\n      its SE     %s\n      SD of one  %s\n", m,
                paste(sprintf("%7.4f", mean_error[m, ]), collapse = " "),
                paste(sprintf("%7.4f", sd_error[m, ] / sqrt(n_sets)), collapse = " "),
                paste(sprintf("%7.4f", sd_error[m, ]), collapse = " ")))
  }
}
cat(sprintf("\ntimes %s; %.0f s\n", paste(times, collapse = ", "),
            proc.time()[["elapsed"]] - start))
