# Time of the doubly robust answers of one fit asked one after the other,
# as a user asks them: the curve at its default times, the restricted mean,
# then both by group, on registry_sim's design (~ z + x | z + x, 200 grid
# times, registry follow-up, ipcw = "outcome"). Run it against two builds
# to compare them (e.g. with and without the bridge's pieces kept between
# answers, R/dr-bridge-cache.R):
#
#   Rscript bench/dr-answers-time.R --lib=LIB [--n=1e4] [--reps=3]
#
# Prints each answer's elapsed seconds (the median of the repetitions, each
# on a fresh R process, so that nothing is kept from a previous one) and
# the load average. For figures, raise the session's priority:
#   setsid bash -c 'echo -10 > /proc/self/autogroup; exec Rscript bench/dr-answers-time.R ...'
source("bench/bench-args.R")
lib <- bench_option("lib", "")
n <- as.numeric(bench_option("n", "1e4"))
reps <- as.integer(bench_option("reps", "3"))
libs <- c(if (nzchar(lib)) normalizePath(lib), .libPaths())

child <- function(n) {
  suppressPackageStartupMessages(library(Selvarin))
  d <- Selvarin:::simulate_registry(n, seed = 1)
  fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                  ipcw = "outcome", ngrid = 200))
  steps <- list(
    "DR curve" = function() qbridge_survival(fit, method = "dr"),
    "DR RMST, tau = 5" = function() qbridge_rmst(fit, tau = 5, method = "dr"),
    "DR curve by z" = function() qbridge_survival(fit, by = ~ z, method = "dr"),
    "DR RMST by z" = function() qbridge_rmst(fit, tau = 5, by = ~ z, method = "dr"))
  vapply(steps, function(f) system.time(suppressWarnings(f()))[["elapsed"]], numeric(1))
}

cat(sprintf("%s; Selvarin from %s; n = %g\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            dirname(find.package("Selvarin", lib.loc = libs)), n))
times <- sapply(seq_len(reps), function(r) callr::r(child, list(n), libpath = libs))
load <- readLines("/proc/loadavg")
out <- data.frame(step = rownames(times), seconds = apply(times, 1L, stats::median))
out <- rbind(out, data.frame(step = "all four", seconds = stats::median(colSums(times))))
print(out, row.names = FALSE)
cat(sprintf("load average after: %s\n", load))
