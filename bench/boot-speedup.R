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
# ceilings that the machine sets, the speed-up of plain CPU-bound R code split
# in two (about 2x on two real, idle cores; two virtual cores that share
# physical ones give less).
#
# A third arm repeats the multisession runs with workers started while
# options(socketOptions = "no-delay") was set. R opens this session's end of
# each worker socket with the socket options in effect at that moment, and
# without TCP_NODELAY there a message of more than about 4 kB to a worker
# waits for the worker's delayed acknowledgement (40 ms or more); the
# framework's expression for every future is such a message (about 35 kB),
# and the workers' own ends of the sockets already have the option.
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

# What the machine itself allows: a fixed amount of plain CPU-bound R work
# (about as long as the bootstrap above), once in this session and once
# split in two halves that run at the same time. "cores" times the halves
# inside two forked copies of this session, so no framework is involved:
# it is what two processes get out of the two cores when both are busy, and
# no code run on two workers can beat it. The other two run the halves as
# two futures on multisession workers, with R's default socket options and
# with no-delay, and include the framework's cost of sending a future.
spin <- function(m) { x <- 0; for (i in seq_len(m)) x <- x + sqrt(i); x }
m <- 1e7
halves_forked <- function() {
  jobs <- lapply(1:2, function(i) {
    parallel::mcparallel(system.time(spin(m / 2))[["elapsed"]])
  })
  max(unlist(parallel::mccollect(jobs)))
}
halves_futures <- function() {
  system.time({
    f <- lapply(1:2, function(i) future::future(spin(m / 2)))
    invisible(lapply(f, future::value))
  })[["elapsed"]]
}
ceiling_of <- function(halves) {
  replicate(3, system.time(spin(m))[["elapsed"]] / halves())
}
ceil_cores <- ceiling_of(halves_forked)
ceil_futures <- function(socket_options) {
  old <- options(socketOptions = socket_options)
  on.exit(options(old))
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  invisible(future::value(future::future(spin(10))))
  ceiling_of(halves_futures)
}
ceil_default <- ceil_futures(getOption("socketOptions"))
ceil_nodelay <- ceil_futures("no-delay")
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
ceil_line <- function(label, x) {
  cat(sprintf("  %-34s %s\n", label, paste(sprintf("%.2fx", x), collapse = " ")))
}
cat("ceilings for two workers (plain CPU-bound R code):\n")
ceil_line("cores (two forked processes):", ceil_cores)
ceil_line("futures, multisession:", ceil_default)
ceil_line("futures, multisession, no-delay:", ceil_nodelay)
if (!same) quit(status = 1)
