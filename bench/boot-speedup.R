# Speed-up of qbridge_boot() with two multisession workers over sequential
# evaluation, at R = 200 replicates and n = 2000 subjects (target: at least
# 1.7x on a 2-core machine). Run from the package root with the package
# installed (multisession workers load it from the library path):
#
#   Rscript bench/boot-speedup.R [n] [R] [pairs]
#
# The data follow the generator of data-raw/trunc_sim.R at n subjects, on its
# grid of 61 truncation times. Sequential and parallel runs alternate, so that
# a change in the load of the machine hits both alike; the workers are started
# and warmed up (package loaded) before each timed parallel run, so worker
# start-up is not part of the figures. Both plans must give identical() bands.
# The figures are only meaningful on an otherwise idle machine: the script
# prints the load average before and after, and it ends by measuring the
# ceiling that the machine sets, the speed-up of plain CPU-bound R code split
# between the same two workers (about 2x on two real, idle cores).
#
# A third arm repeats the multisession runs with workers started while
# options(socketOptions = "no-delay") was set. R opens this session's end of
# each worker socket with the socket options in effect at that moment, and
# without TCP_NODELAY there every message of more than about 4 kB to a worker
# (each future is one) waits about 40 ms for the worker's delayed
# acknowledgement; the workers' own ends already have it.
suppressPackageStartupMessages(library(Selvarin))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2000L
R <- if (length(args) >= 2) args[2] else 200L
pairs <- if (length(args) >= 3) args[3] else 5L

# The data generator and the fit constructor that the tests use.
stopifnot(requireNamespace("withr", quietly = TRUE))
source("tests/testthat/helper-boot.R")
fit <- boot_sim_fit(boot_sim_data(n, 20261216))
run <- function() suppressMessages(qbridge_boot(fit, R = R, seed = 1))
timed <- function() {
  gc()
  t0 <- proc.time()[["elapsed"]]
  b <- run()
  list(time = proc.time()[["elapsed"]] - t0, boot = b$boot)
}
load <- function() readLines("/proc/loadavg", warn = FALSE)

cat(sprintf("qbridge_boot: n = %d, J = %d, pZ = %d, R = %d; %d cores\n",
            n, length(fit$qtime), ncol(fit$inputs$Z), R,
            parallel::detectCores()))
cat("load average before:", load(), "\n")
seq_t <- par_t <- nd_t <- numeric(pairs)
same <- TRUE
parallel_run <- function(socket_options) {
  old <- options(socketOptions = socket_options)
  on.exit(options(old))
  future::plan(future::multisession, workers = 2)
  invisible(suppressMessages(qbridge_boot(fit, R = 10, seed = 2)))  # warm-up
  p <- timed()
  future::plan(future::sequential)
  p
}
for (i in seq_len(pairs)) {
  future::plan(future::sequential)
  s <- timed()
  p <- parallel_run(getOption("socketOptions"))
  q <- parallel_run("no-delay")
  seq_t[i] <- s$time
  par_t[i] <- p$time
  nd_t[i] <- q$time
  same <- same && identical(s$boot, p$boot) && identical(s$boot, q$boot)
}
cat("load average after: ", load(), "\n")

# What the machine itself allows: the same fixed amount of plain CPU-bound R
# work, once in this session and once split between the two workers. No code
# run on two workers can beat this ratio, whatever it does.
spin <- function(m) { x <- 0; for (i in seq_len(m)) x <- x + sqrt(i); x }
m <- 1e7
future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(spin(10))))
ceil <- replicate(3, {
  s <- system.time(spin(m))[["elapsed"]]
  p <- system.time({
    f <- lapply(1:2, function(i) future::future(spin(m / 2)))
    invisible(lapply(f, future::value))
  })[["elapsed"]]
  s / p
})
future::plan(future::sequential)
cat(sprintf("sequential               : median %.3f s, min %.3f s (%s)\n",
            median(seq_t), min(seq_t), paste(sprintf("%.3f", seq_t), collapse = " ")))
cat(sprintf("multisession, 2 workers  : median %.3f s, min %.3f s (%s)\n",
            median(par_t), min(par_t), paste(sprintf("%.3f", par_t), collapse = " ")))
cat(sprintf("multisession, no-delay   : median %.3f s, min %.3f s (%s)\n",
            median(nd_t), min(nd_t), paste(sprintf("%.3f", nd_t), collapse = " ")))
cat(sprintf("speed-up: %.2fx by medians, %.2fx by minima (target >= 1.7x); bands identical: %s\n",
            median(seq_t) / median(par_t), min(seq_t) / min(par_t), same))
cat(sprintf("speed-up with no-delay sockets: %.2fx by medians, %.2fx by minima\n",
            median(seq_t) / median(nd_t), min(seq_t) / min(nd_t)))
cat(sprintf("ceiling of this machine for two workers (plain CPU-bound R code): %s\n",
            paste(sprintf("%.2fx", ceil), collapse = " ")))
if (!same) quit(status = 1)
