# The censored subjects' spread under ipcw = "outcome": the fit, its curve
# at the default times and one bootstrap replicate (curve included), for
# builds side by side, each in a fresh child process, the builds' order
# rotating over the rounds; and the curve's peak memory.
#
#   Rscript bench/spread-speed.R --libs=/tmp/lib-main,/tmp/lib-mine
#   Rscript bench/spread-speed.R --libs=/tmp/lib-mine --shapes=sim1e6 --rounds=1
#
# Run from the package root. Linux only (reads /proc). Shapes:
#   nafld1   survival::nafld1 on a scale of age in days, ~ male | male,
#            ngrid = 500 (end-to-end.R's shape): few covariate patterns
#   sim2e4, sim1e5, sim1e6
#            Selvarin:::simulate_registry(n), ~ z + x | z + x, ngrid = 200
#            (end-to-end.R's sim shapes): x is continuous, so every
#            censored subject is spread on its own
# A child fits once (R's heap grown), then times a second fit, the curve
# (qbridge_survival(fit)) and, after dropping the fit as a bootstrap worker
# would hold only the bootstrap's data, one replicate (resample, refit with
# the censoring rebuilt, its statistics: the curve at the band times). Each
# step after gc(). The curve's memory: the child's peak resident set
# (VmHWM, reset before the curve) less its resident set before it, beside
# the fit's bytes. Reported: elapsed and CPU (user + sys) seconds of each
# step, curve / fit and replicate / fit, and the load average after each
# child. Options: --libs (comma separated; default the installed package),
# --shapes (default nafld1,sim2e4,sim1e5), --rounds (default 3).

source("bench/bench-args.R")
libs <- strsplit(bench_option("libs", ""), ",")[[1]]
if (!length(libs)) libs <- ""
shapes <- strsplit(bench_option("shapes", "nafld1,sim2e4,sim1e5"), ",")[[1]]
rounds <- as.integer(bench_option("rounds", "3"))
if (!requireNamespace("callr", quietly = TRUE)) stop("needs the R package callr")

child <- function(shape) {
  suppressPackageStartupMessages({library(survival); library(Selvarin)})
  options(Selvarin.max_result_gb = 64)
  ns <- asNamespace("Selvarin")
  quiet <- function(x) suppressWarnings(suppressMessages(x))
  status_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) * 1024
  }
  if (shape == "nafld1") {
    d <- subset(survival::nafld1, futime > 0)
    d <- data.frame(entry = d$age * 365.25, exit = d$age * 365.25 + d$futime,
                    event = d$status, male = d$male)
    formula <- Surv(entry, exit, event) ~ male | male
    ngrid <- 500
  } else {
    n <- c(sim2e4 = 2e4, sim1e5 = 1e5, sim1e6 = 1e6)[[shape]]
    r <- ns$simulate_registry(n, seed = 20270101)
    d <- data.frame(entry = r$Q, exit = r$TT, event = r$status, z = r$z, x = r$x)
    formula <- Surv(entry, exit, event) ~ z + x | z + x
    ngrid <- 200
  }
  fit_on <- function() quiet(qbridge(formula, data = d, ipcw = "outcome", ngrid = ngrid))
  timed <- function(expr_fun) {
    gc(verbose = FALSE)
    start <- proc.time()
    value <- expr_fun()
    used <- proc.time() - start
    list(value = value, elapsed = used[["elapsed"]],
         cpu = used[["user.self"]] + used[["sys.self"]])
  }
  fit <- fit_on()
  fit <- NULL
  fit_t <- timed(fit_on)
  fit <- fit_t$value
  fit_t$value <- NULL   # the replicate below runs without the fit alive
  gc(verbose = FALSE)
  before <- status_bytes("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  curve_t <- timed(function() quiet(qbridge_survival(fit)))
  peak <- status_bytes("VmHWM")
  curve_t$value <- NULL
  fit_bytes <- as.numeric(object.size(fit))
  data <- ns$boot_data(fit, ns$boot_kept_statistics(fit))
  fit <- NULL
  replicate_t <- timed(function() {
    set.seed(1)
    idx <- ns$boot_resample(data)
    refit <- quiet(ns$boot_refit(data, idx))
    quiet(ns$boot_statistics(refit, data, idx))
  })
  data.frame(step = c("fit", "curve", "replicate"),
             elapsed = c(fit_t$elapsed, curve_t$elapsed, replicate_t$elapsed),
             cpu = c(fit_t$cpu, curve_t$cpu, replicate_t$cpu),
             curve_extra_MB = (peak - before) / 2^20, fit_MB = fit_bytes / 2^20)
}

load_average <- function() scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)
cat("Load average at the start:", load_average(), "\n")
raw <- NULL
for (shape in shapes) {
  for (round in seq_len(rounds)) {
    order <- (seq_along(libs) + round - 2L) %% length(libs) + 1L
    for (b in order) {
      lib <- libs[b]
      paths <- c(if (nzchar(lib)) normalizePath(lib), .libPaths())
      m <- tryCatch(callr::r(child, args = list(shape = shape), libpath = paths),
                    error = function(e) {
                      cat(sprintf("  %s, %s, round %d: the child failed (%s)\n", shape,
                                  lib, round, conditionMessage(e)))
                      NULL
                    })
      if (is.null(m)) next
      load1 <- as.numeric(load_average()[1])
      raw <- rbind(raw, data.frame(shape = shape, build = if (nzchar(lib)) lib else "installed",
                                   round = round, m, load = load1))
      cat(sprintf("  %s round %d %s: fit %.2f s, curve %.2f s, replicate %.2f s (CPU), load %.2f\n",
                  shape, round, basename(lib), m$cpu[1], m$cpu[2], m$cpu[3], load1))
    }
  }
}
cat("Load average at the end:", load_average(), "\n")

med <- stats::median
rows <- do.call(rbind, lapply(split(raw, list(raw$shape, raw$build), drop = TRUE), function(x) {
  per_round <- function(step, what) {
    vapply(split(x[[what]][x$step == step], x$round[x$step == step]), med, 0)
  }
  f_e <- per_round("fit", "elapsed")
  f_c <- per_round("fit", "cpu")
  data.frame(shape = x$shape[1], build = x$build[1], rounds = length(f_e),
             fit_s = med(f_e), fit_cpu = med(f_c),
             curve_s = med(per_round("curve", "elapsed")),
             curve_cpu = med(per_round("curve", "cpu")),
             replicate_s = med(per_round("replicate", "elapsed")),
             replicate_cpu = med(per_round("replicate", "cpu")),
             curve_fit = med(per_round("curve", "elapsed") / f_e),
             curve_fit_cpu = med(per_round("curve", "cpu") / f_c),
             replicate_fit = med(per_round("replicate", "elapsed") / f_e),
             replicate_fit_cpu = med(per_round("replicate", "cpu") / f_c),
             curve_extra_MB = med(x$curve_extra_MB), fit_MB = med(x$fit_MB),
             load = med(x$load))
}))
options(width = 250)
cat("\nMedians over rounds (ratios: medians of per-round ratios; elapsed, then CPU):\n")
print(format(rows, digits = 3), row.names = FALSE)
