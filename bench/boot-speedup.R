# Speed-up of qbridge_boot() with two workers over sequential evaluation,
# against the machine's own ceiling measured in the same run. Run from the
# package root with the package installed (workers load it from the library
# path):
#
#   Rscript bench/boot-speedup.R [size] [repeats]
#
# size "small" (the default): n = 2000 subjects of the bundled data's design
#   on its default grid of 61 truncation times, R = 1000 replicates;
# size "large": n = 100,000 subjects with continuous truncation times on a
#   grid of 200 quantiles (ngrid = 200), R = 100 replicates.
#
# Arms, in this order in every repeat, so that a change in the load of the
# machine hits all alike: sequential; plan(multicore, workers = 2) (forked
# workers); plan(multisession, workers = 2) with R's default socket options;
# the same with options(socketOptions = "no-delay") set before the workers
# start. Workers are started and warmed up (package loaded) before each timed
# parallel run, so their start-up is not part of the figures. Every arm must
# give bands identical() to the sequential ones.
#
# The ceiling: a fixed amount of plain CPU-bound R work (a few seconds),
# once in this session and once split in two halves run side by side in two
# forked copies of it; the ratio of the times is what two processes get out
# of the machine when both are busy, and no code on two workers can beat it.
# It is measured in every repeat, next to the bootstrap arms. The figure of
# merit is speed-up / ceiling (target: at least 0.9).
#
# The machine may be shared: the script prints the load average before and
# after, and medians over the repeats.
suppressPackageStartupMessages(library(Selvarin))
args <- commandArgs(trailingOnly = TRUE)
size <- if (length(args) >= 1) args[1] else "small"
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L

quiet <- function(expr) suppressWarnings(suppressMessages(expr))
design <- function(d) {
  list(Z = cbind("(Intercept)" = 1, a = d$a, z1 = d$z1),
       W = cbind("(Intercept)" = 1, a = d$a, w1 = d$w1))
}
if (size == "small") {
  n <- 2000L
  R <- 1000L
  d <- Selvarin:::simulate_truncated(n, "proxy", seed = 20261216)
  m <- design(d)
  fit <- quiet(qbridge_fit(d$TT, d$Q, m$Z, m$W, weights = d$wt))
} else if (size == "large") {
  n <- 100000L
  R <- 100L
  d <- Selvarin:::simulate_truncated(n, "proxy", entry_step = NULL,
                                     seed = 20261216)
  m <- design(d)
  fit <- quiet(qbridge_fit(d$TT, d$Q, m$Z, m$W, weights = d$wt, ngrid = 200))
} else {
  stop("size must be \"small\" or \"large\"")
}
rm(d, m)
fit$dN <- fit$risk_q <- fit$B_int <- fit$dB_int <- NULL  # not needed here
invisible(gc())

load <- function() readLines("/proc/loadavg", warn = FALSE)
timed <- function(R) {
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  b <- quiet(qbridge_boot(fit, R = R, seed = 1))
  list(time = proc.time()[["elapsed"]] - t0, boot = b$boot)
}
# Peak resident memory of each worker (VmHWM), in MB, read by two futures.
worker_peak_mb <- function() {
  f <- lapply(1:2, function(i) future::future({
    s <- readLines("/proc/self/status")
    c(pid = Sys.getpid(),
      mb = as.numeric(gsub("[^0-9]", "", grep("^VmHWM", s, value = TRUE))) / 1024)
  }, seed = NULL))
  v <- vapply(f, future::value, numeric(2))
  v["mb", !duplicated(v["pid", ])]
}
arms <- list(
  multicore = list(plan = quote(future::plan(future::multicore, workers = 2)),
                   socket = NULL),
  multisession = list(plan = quote(future::plan(future::multisession, workers = 2)),
                      socket = NULL),
  `multisession, no-delay` = list(
    plan = quote(future::plan(future::multisession, workers = 2)),
    socket = "no-delay"))
parallel_run <- function(arm) {
  old <- options(socketOptions = arm$socket)
  on.exit(options(old))
  eval(arm$plan)
  on.exit(future::plan(future::sequential), add = TRUE)
  invisible(quiet(qbridge_boot(fit, R = 4, seed = 2)))  # warm-up
  out <- timed(R)
  out$peak <- if (!inherits(future::plan("next"), "multicore")) worker_peak_mb()
  out
}

spin <- function(m) { x <- 0; for (i in seq_len(m)) x <- x + sqrt(i); x }
spin_m <- 6e7
ceiling_once <- function() {
  one <- system.time(spin(spin_m))[["elapsed"]]
  jobs <- lapply(1:2, function(i) {
    parallel::mcparallel(system.time(spin(spin_m / 2))[["elapsed"]])
  })
  one / max(unlist(parallel::mccollect(jobs)))
}

cat(sprintf("qbridge_boot, %s: n = %d, J = %d, pZ = %d, R = %d; %d cores; %d repeats\n",
            size, n, length(fit$qtime), ncol(fit$inputs$Z), R,
            parallel::detectCores(), repeats))
cat("load average before:", load(), "\n")
times <- matrix(NA_real_, repeats, 1L + length(arms),
                dimnames = list(NULL, c("sequential", names(arms))))
ceil <- numeric(repeats)
peak <- list()
same <- TRUE
for (i in seq_len(repeats)) {
  future::plan(future::sequential)
  s <- timed(R)
  times[i, "sequential"] <- s$time
  for (a in names(arms)) {
    p <- parallel_run(arms[[a]])
    times[i, a] <- p$time
    if (!is.null(p$peak)) peak[[a]] <- c(peak[[a]], p$peak)
    same <- same && identical(p$boot, s$boot)
  }
  ceil[i] <- ceiling_once()
  cat(sprintf("  repeat %d: %s; ceiling %.2fx; load %s\n", i,
              paste(sprintf("%s %.2f s", colnames(times), times[i, ]), collapse = ", "),
              ceil[i], load()))
}
cat("load average after: ", load(), "\n")

seq_med <- median(times[, "sequential"])
cat(sprintf("ceiling (two forked CPU-bound processes): median %.2fx (%s)\n",
            median(ceil), paste(sprintf("%.2f", ceil), collapse = " ")))
cat(sprintf("%-24s %9s %9s %10s\n", "arm", "median s", "speed-up", "/ ceiling"))
for (a in colnames(times)) {
  med <- median(times[, a])
  cat(sprintf("%-24s %9.2f %8.2fx %10.2f\n", a, med, seq_med / med,
              seq_med / med / median(ceil)))
}
# speed-up over ceiling per repeat: both measured side by side
per_repeat <- times[, "sequential"] / times[, names(arms), drop = FALSE] / ceil
cat("speed-up / ceiling per repeat:\n")
print(round(per_repeat, 2))
for (a in names(peak)) {
  cat(sprintf("peak memory of a %s worker: %.0f MB (max over repeats)\n", a, max(peak[[a]])))
}
cat(sprintf("result bytes of one refit: %.0f MB; bands identical in every arm: %s\n",
            Selvarin:::result_bytes(n, length(fit$qtime), 3, 3) / 2^20, same))
if (!same) quit(status = 1)
