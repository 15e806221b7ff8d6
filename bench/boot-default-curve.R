# The default curve of a bootstrapped fit, qbridge_survival(fit) after
# qbridge_boot(fit, R), against the fit and the curve of the fit without
# bootstrap: each in a fresh child process, builds interleaved over rounds.
#
#   Rscript bench/boot-default-curve.R --libs=/tmp/lib-before,/tmp/lib-after
#   Rscript bench/boot-default-curve.R --R=50 --rounds=3
#
# Shape: survival::nafld1 on a scale of age in days (entry = age x 365.25,
# exit = entry + futime), ~ male | male, ngrid = 500, with ipcw = "km" and
# "outcome". Each child fits, bootstraps R replicates (sequential plan),
# then times the curve without bands, the default curve with bands and the
# curve at ten times named in advance through qbridge_boot(times =) (its
# fast path). Elapsed and CPU (user + sys) seconds; the load average after
# each child.

args <- commandArgs(trailingOnly = TRUE)
source("bench/bench-args.R")
option <- bench_option
libs <- strsplit(option("libs", ""), ",")[[1]]
if (!length(libs)) libs <- ""
R <- as.integer(option("R", "20"))
rounds <- as.integer(option("rounds", "2"))
if (!requireNamespace("callr", quietly = TRUE)) stop("needs the R package callr")

child <- function(ipcw, R) {
  suppressPackageStartupMessages({library(survival); library(Selvarin)})
  quiet <- function(x) suppressWarnings(suppressMessages(x))
  d <- subset(survival::nafld1, futime > 0)
  d <- data.frame(entry = d$age * 365.25, exit = d$age * 365.25 + d$futime,
                  event = d$status, male = d$male)
  clock <- function(f) {
    gc(verbose = FALSE)
    t0 <- proc.time()
    v <- f()
    t <- proc.time() - t0
    list(value = v, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }
  fit <- clock(function() quiet(qbridge(Surv(entry, exit, event) ~ male | male, data = d,
                                         ipcw = ipcw, ngrid = 500)))
  plain <- clock(function() quiet(qbridge_survival(fit$value)))
  named <- quantile(d$exit[d$event == 1], (1:10) / 11)
  boot <- clock(function() quiet(qbridge_boot(fit$value, R = R, seed = 1, times = named)))
  curve <- clock(function() quiet(qbridge_survival(boot$value)))
  at <- clock(function() quiet(qbridge_survival(boot$value, times = named)))
  data.frame(ipcw = ipcw, rows = nrow(curve$value),
             fit = fit$elapsed, fit_cpu = fit$cpu, plain = plain$elapsed,
             boot = boot$elapsed, boot_cpu = boot$cpu,
             curve = curve$elapsed, curve_cpu = curve$cpu,
             named = at$elapsed, named_cpu = at$cpu,
             band_times = length(boot$value$boot$bands$survival$time))
}

cat("Load average at the start:", readLines("/proc/loadavg"), "\n")
out <- NULL
for (round in seq_len(rounds)) {
  for (lib in if (round %% 2L) libs else rev(libs)) {
    for (ipcw in c("km", "outcome")) {
      lp <- c(if (nzchar(lib)) lib, .libPaths())
      m <- callr::r(child, args = list(ipcw = ipcw, R = R), libpath = lp)
      m$lib <- if (nzchar(lib)) basename(lib) else "installed"
      m$round <- round
      m$load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      out <- rbind(out, m)
    }
  }
}
options(width = 200)
print(format(out, digits = 3), row.names = FALSE)
agg <- aggregate(cbind(fit, plain, boot, boot_cpu, curve, curve_cpu, named, load) ~ lib + ipcw,
                 data = out, FUN = median)
agg$curve_over_fit <- agg$curve / aggregate(fit ~ lib + ipcw, data = out, FUN = median)$fit
cat("\nMedians over rounds (R =", R, "replicates):\n")
print(format(agg, digits = 3), row.names = FALSE)
