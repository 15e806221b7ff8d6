# Truth recovery on the simulator's proximal designs without censoring:
# entry and the event driven by an unmeasured factor U, seen through the
# proxies z (the Z part) and w (the W part). Presets "A" and "B" of
# Selvarin:::simulate_proximal() with followup_max = NULL, and the design
# of the bundled trunc_sim (preset A with the observed covariate a, rounded
# times, case weights; Selvarin:::proximal_trunc_sim()), fitted with a in
# both parts and the weights. For each data set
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
#   Rscript bench/proximal-recovery.R [n_sets] [n] [ngrid] [designs]
# Defaults: 200 data sets of n = 2000 per design, every truncation time a
# grid time (ngrid 0), designs A,B,trunc_sim; about 5 min on one core.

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

trunc_sim_truth <- attr(Selvarin:::simulate_proximal(10, "A", followup_max = NULL,
                                                     p_a = 0.5, beta_a = 0.05,
                                                     gamma_a = 0.5), "truth")$surv(times)

one_set <- function(design, seed) {
  if (design == "trunc_sim") {
    d <- Selvarin:::proximal_trunc_sim(n, seed = seed)
    truth <- trunc_sim_truth
    d$status <- 1
    d$z <- d$z1
    d$w <- d$w1
    wt <- d$wt
    zw <- cbind(Q, TT) ~ a + z | a + w
    zz <- cbind(Q, TT) ~ a + z | a + z
  } else {
    d <- Selvarin:::simulate_proximal(n, design, followup_max = NULL, seed = seed)
    truth <- attr(d, "truth")$surv(times)
    wt <- rep(1, n)
    zw <- cbind(Q, TT) ~ z | w
    zz <- cbind(Q, TT) ~ z | z
  }
  d$wt <- wt
  curve <- function(f) {
    fit <- suppressWarnings(qbridge(f, data = d, ngrid = ngrid, weights = wt))
    qbridge_survival(fit, times = times)$surv
  }
  km <- summary(survfit(Surv(Q, TT, status) ~ 1, data = d, weights = wt, timefix = FALSE),
                times = times)$surv
  rbind(zw = curve(zw), zz = curve(zz), km = km) - rep(truth, each = 3)
}

start <- proc.time()[["elapsed"]]
designs <- if (length(args) >= 4) strsplit(args[4], ",")[[1]] else c("A", "B", "trunc_sim")
for (design in designs) {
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
