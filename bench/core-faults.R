# What one bootstrap replicate's call of the registered routine costs the
# kernel: system time, minor page faults and peak resident memory per call,
# in a child process whose allocator settings are given in its environment.
#
#   Rscript bench/core-faults.R                 # n = 2000, default grid, 20 calls
#   Rscript bench/core-faults.R --n=2000 --calls=40 --censored
#
# Each setting runs in its own fresh child (callr), in rounds that
# alternate the order of the settings. Settings:
#   default   glibc's own: blocks above the dynamic mmap threshold (at most
#             32 MB) are mapped afresh and given back on free
#   tunables  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:
#             glibc.malloc.trim_threshold=4294967295 (as the variables
#             MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ do): the
#             results come from the heap, and freed memory stays in the
#             process for the next call
# A worker of future's multisession plan takes these through
# plan(multisession, rscript_envs = c(GLIBC_TUNABLES = "...")); a forked
# (multicore) worker inherits the session's, set before R started.

args <- commandArgs(trailingOnly = TRUE)
source("bench/bench-args.R")
option <- bench_option
n <- as.integer(option("n", "2000"))
calls <- as.integer(option("calls", "20"))
rounds <- as.integer(option("rounds", "2"))
censored <- isTRUE(option("censored", FALSE))
lib <- option("lib", "")
lib_paths <- c(if (nzchar(lib)) normalizePath(lib), .libPaths())

child <- function(n, calls, censored) {
  suppressPackageStartupMessages(library(Selvarin))
  ns <- asNamespace("Selvarin")
  stat <- function() {
    s <- readLines("/proc/self/status")
    kb <- function(f) as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", grep(paste0("^", f, ":"), s, value = TRUE)))
    c(hwm = kb("VmHWM") / 1024, minflt = as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10]))
  }
  d <- ns$simulate_truncated(n, "additive", seed = 1,
                             censoring = if (censored) 0.3 else 0)
  fit <- if (censored) {
    suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km"))
  } else {
    suppressWarnings(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d))
  }
  data <- ns$boot_data(fit, ns$boot_kept_statistics(fit))
  last <- NULL
  one <- function(r) {
    set.seed(r)
    idx <- ns$boot_resample(data)
    last <<- ns$capture_console(ns$boot_refit(data, idx))$value$B
    invisible(NULL)
  }
  one(0L)
  gc()
  writeLines("5", "/proc/self/clear_refs")
  s0 <- stat()
  t0 <- proc.time()
  for (r in seq_len(calls)) one(r)
  t <- proc.time() - t0
  s1 <- stat()
  # the last refit's B, its bits as a checksum: the same in every setting
  file <- tempfile()
  writeBin(serialize(last, NULL, xdr = FALSE), file)
  data.frame(B_md5 = substr(unname(tools::md5sum(file)), 1, 8), J = length(fit$qtime), user = t[["user.self"]] / calls,
             sys = t[["sys.self"]] / calls, elapsed = t[["elapsed"]] / calls,
             faults = (s1[["minflt"]] - s0[["minflt"]]) / calls, peak_MB = s1[["hwm"]],
             result_MB = 4 * 8 * n * length(fit$qtime) / 2^20)
}

settings <- list(
  default = character(),
  tunables = c(GLIBC_TUNABLES = "glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295"))
cat("Load average at the start:", readLines("/proc/loadavg"), "\n")
out <- NULL
for (round in seq_len(rounds)) {
  for (name in if (round %% 2L) names(settings) else rev(names(settings))) {
    env <- c(callr::rcmd_safe_env(), R_LIBS = paste(lib_paths, collapse = ":"), settings[[name]])
    m <- callr::r(child, args = list(n = n, calls = calls, censored = censored),
                  libpath = lib_paths, env = env)
    m$setting <- name
    m$round <- round
    m$load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
    out <- rbind(out, m)
  }
}
cat(sprintf("n = %d, %s, %d replicates per child (resample and refit)\n", n,
            if (censored) "30% censored, ipcw = \"km\"" else "no censoring", calls))
options(width = 200)
print(format(out, digits = 3), row.names = FALSE)
