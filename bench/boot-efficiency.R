# Two-worker efficiency of qbridge_boot(), with and without the allocator
# setting that keeps freed memory in the workers (?qbridge_boot), and a
# bootstrap of 1,000 replicates at nafld1's day-scale shape. Run from the
# package root with the package installed; it needs both cores to itself.
# Beside other sessions' work, `nice` does not give it that: the kernel
# shares the CPU between sessions first (sched_autogroup), so run it in a
# session of its own with a higher weight,
#   setsid -w bash -c 'echo -10 > /proc/self/autogroup; exec Rscript bench/boot-efficiency.R'
#
#   Rscript bench/boot-efficiency.R                    # both parts
#   Rscript bench/boot-efficiency.R --part=efficiency  # or --part=nafld1
#   Rscript bench/boot-efficiency.R --R=400 --nafld1_R=1000
#
# Efficiency: the speed-up of plan(multisession, workers = 2) over the
# sequential run of the same R replicates (n = 2,000 of the additive design
# on its default grid: every distinct entry time), divided by the ceiling,
# the speed-up of plain CPU-bound R work split over two forked processes in
# the same run. Arms alternate within a round so that a change in load hits
# all. Every parallel run must give bands identical() to the sequential one.
# A second ceiling is the workload's own: the same replicates (resample,
# refit, statistics) run as two forked halves against one forked process
# running them all, without the future framework; the bootstrap's speed-up
# over it is what the package and the framework lose. The burn ceiling
# moved between 1.0 and 2.7 on this virtual machine under other sessions'
# load, the workload's own between 1.73 and 1.92.
#
# The nafld1 part reports the peak resident memory (VmHWM) of the session
# and of each worker.
suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
  library(future)
})
source("bench/bench-args.R")
part <- bench_option("part", "both")
R <- as.integer(bench_option("R", "400"))
nafld1_R <- as.integer(bench_option("nafld1_R", "1000"))
ns <- asNamespace("Selvarin")
tunables <- "glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295"
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
elapsed <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

ceiling_ratio <- function(work = 4e7) {
  burn <- function(k) { x <- 0; for (i in seq_len(k)) x <- x + sqrt(i); x }
  one <- elapsed(burn(work))
  two <- elapsed(parallel::mclapply(1:2, function(i) burn(work / 2), mc.cores = 2))
  one / two
}

with_plan <- function(workers_env, expr) {
  if (is.null(workers_env)) {
    plan(multisession, workers = 2)
  } else {
    plan(multisession, workers = 2, rscript_envs = workers_env)
  }
  on.exit(plan(sequential), add = TRUE)
  # warm up: the workers load the package before the timed run
  invisible(value(lapply(1:2, function(i) future(requireNamespace("Selvarin", quietly = TRUE)))))
  force(expr)
}

# The replicates of `fit` in one forked process, and split over two: the
# speed-up of the workload itself on this machine.
workload_ratio <- function(fit, R) {
  data <- ns$boot_data(fit, ns$boot_kept_statistics(fit))
  work <- function(k, seed) {
    set.seed(seed)
    for (i in seq_len(k)) {
      idx <- ns$boot_resample(data)
      refit <- ns$capture_console(ns$boot_refit(data, idx))$value
      ns$boot_statistics(refit, data, idx)
      refit <- NULL
    }
    TRUE
  }
  one <- elapsed(parallel::mccollect(parallel::mcparallel(work(R, 1))))
  two <- elapsed(parallel::mccollect(list(parallel::mcparallel(work(R %/% 2, 1)),
                                          parallel::mcparallel(work(R - R %/% 2, 2)))))
  one / two
}

efficiency <- function(fit, label) {
  plan(sequential)
  rows <- list()
  for (round in 1:2) {
    seq_time <- elapsed(b_seq <- quiet(qbridge_boot(fit, R = R, seed = 1)))
    par_default <- with_plan(NULL, elapsed(b_def <- quiet(qbridge_boot(fit, R = R, seed = 1))))
    par_tuned <- with_plan(c(GLIBC_TUNABLES = tunables),
                           elapsed(b_tun <- quiet(qbridge_boot(fit, R = R, seed = 1))))
    ceil <- ceiling_ratio()
    own <- workload_ratio(fit, R)
    stopifnot(identical(b_seq$boot$bands, b_def$boot$bands),
              identical(b_seq$boot$bands, b_tun$boot$bands))
    rows[[round]] <- data.frame(fit = label, round = round, load = load_avg(),
                                sequential = seq_time, two_default = par_default,
                                two_tuned = par_tuned, ceiling = ceil, workload = own,
                                eff_default = seq_time / par_default / ceil,
                                eff_tuned = seq_time / par_tuned / ceil,
                                of_workload = seq_time / par_default / own)
  }
  do.call(rbind, rows)
}

if (part %in% c("both", "efficiency")) {
  d <- ns$simulate_truncated(2000, "additive", seed = 1, censoring = 0)
  plain <- quiet(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d))
  dc <- ns$simulate_truncated(2000, "additive", seed = 1, censoring = 0.3)
  censored <- quiet(qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = dc, ipcw = "km"))
  cat(sprintf("grid times: plain %d, censored %d; R = %d\n",
              length(plain$qtime), length(censored$qtime), R))
  out <- rbind(efficiency(plain, "plain"), efficiency(censored, "censored km"))
  print(out, digits = 3)
}

if (part %in% c("both", "nafld1")) {
  d <- subset(survival::nafld1, futime > 0)
  d <- data.frame(entry = d$age * 365.25, exit = d$age * 365.25 + d$futime,
                  event = d$status, male = d$male)
  fit <- quiet(qbridge(Surv(entry, exit, event) ~ male | male, data = d,
                       ipcw = "outcome", ngrid = 500))
  plan(sequential)
  sample_R <- 50L
  seq_sample <- elapsed(quiet(qbridge_boot(fit, R = sample_R, seed = 2)))
  peak_mb <- function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) / 1024
  }
  workers_peak <- NULL
  two <- with_plan(c(GLIBC_TUNABLES = tunables), {
    t <- elapsed(b <- quiet(qbridge_boot(fit, R = nafld1_R, seed = 2)))
    # each worker's peak: two futures that overlap, so one lands on each
    workers_peak <- value(lapply(1:2, function(i) future({
      Sys.sleep(1)
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      c(pid = Sys.getpid(), mb = as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) / 1024)
    })))
    t
  })
  ceil <- ceiling_ratio()
  per_rep <- seq_sample / sample_R
  cat(sprintf(paste0("nafld1 day scale (n = %d, %d grid times, outcome): %d replicates on two ",
                     "workers in %.1f s (load %s); sequential %.3f s a replicate (from %d), ",
                     "so %.1f s for %d; speed-up %.2f, ceiling %.2f, efficiency %.2f",
                     "\n"),
              nrow(d), length(fit$qtime), nafld1_R, two, load_avg(), per_rep, sample_R,
              per_rep * nafld1_R, nafld1_R, per_rep * nafld1_R / two, ceil,
              per_rep * nafld1_R / two / ceil))
  cat(sprintf("peak resident memory: session %.0f MB, workers %s MB\n", peak_mb(),
              paste(sprintf("%.0f", vapply(workers_peak, `[[`, 0, "mb")), collapse = " and ")))
}
