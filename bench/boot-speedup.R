# Speed-up of qbridge_boot() with two multisession workers over sequential
# evaluation, at R = 200 replicates and n = 2000 subjects (target: at least
# 1.7x on a 2-core machine). Run from the package root with the package
# installed (multisession workers load it from the library path):
#
#   Rscript bench/boot-speedup.R [n] [R] [times]
#
# The data follow the generator of data-raw/trunc_sim.R at n subjects, on its
# grid of 61 truncation times. Each plan is timed `times` times after one
# warm-up run (workers started and the package loaded in them); the medians
# are compared, and the bands of the two plans must be identical().
# The speed-up is only meaningful on an otherwise idle machine: the script
# prints the load average so that a busy machine shows in the figures.
suppressPackageStartupMessages(library(Selvarin))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2000L
R <- if (length(args) >= 2) args[2] else 200L
times <- if (length(args) >= 3) args[3] else 5L

# The data generator and the fit constructor that the tests use.
withr_ok <- requireNamespace("withr", quietly = TRUE)
stopifnot(withr_ok)
source("tests/testthat/helper-boot.R")
d <- boot_sim_data(n, 20261216)
fit <- boot_sim_fit(d)

time_plan <- function(label) {
  res <- suppressMessages(qbridge_boot(fit, R = R, seed = 1))  # warm-up
  el <- numeric(times)
  for (i in seq_len(times)) {
    el[i] <- system.time(suppressMessages(qbridge_boot(fit, R = R, seed = 1)),
                         gcFirst = TRUE)[["elapsed"]]
  }
  cat(sprintf("%-28s median %6.3f s  (runs: %s)\n", label, median(el),
              paste(sprintf("%.3f", el), collapse = " ")))
  list(time = median(el), boot = res$boot)
}

cat(sprintf("qbridge_boot: n = %d, J = %d, pZ = %d, R = %d; %d cores; load average %s\n",
            n, length(fit$qtime), ncol(fit$inputs$Z), R,
            parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
future::plan(future::sequential)
seq_run <- time_plan("sequential")
future::plan(future::multisession, workers = 2)
par_run <- time_plan("multisession, 2 workers")
future::plan(future::sequential)

same <- identical(seq_run$boot, par_run$boot)
cat(sprintf("speed-up %.2fx (target >= 1.7x); bands identical: %s\n",
            seq_run$time / par_run$time, same))
if (!same) quit(status = 1)
