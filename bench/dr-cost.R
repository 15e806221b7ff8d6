# Cost of the doubly robust curve beside the weights' curve, on
# registry_sim's design (~ z + x | z + x, 200 grid times), each size in a
# child R process of its own: the fit, then every answer with R's heap
# reset before it, its elapsed time and the peak of R's heap during it
# (gc()'s "max used"), and the child's peak resident memory (VmHWM) after
# the fit and at the end.
#
#   Rscript bench/dr-cost.R [--n=1e5,1e6] [--censoring=outcome|none]
#                           [--keep=all|coef] [--curves-only] [--max-gb=4]
#
# With Selvarin installed (R_LIBS for a library of your own). --censoring=none
# fits every exit as an event (the event model is then fitted by the
# curve); --keep=coef keeps a lean fit (the core still builds the whole
# result: at 10^6 on 200 grid times 6 GB, above the default guard of 4 GB,
# which --max-gb raises); --curves-only leaves out the restricted means.
source("bench/bench-args.R")
sizes <- as.numeric(strsplit(bench_option("n", "1e5,1e6"), ",")[[1]])
censoring <- bench_option("censoring", "outcome")
keep <- bench_option("keep", "all")
curves_only <- isTRUE(bench_option("curves-only", FALSE))
max_gb <- as.numeric(bench_option("max-gb", 4))

child <- function(n, censoring, keep, curves_only, max_gb) {
  suppressPackageStartupMessages(library(Selvarin))
  options(Selvarin.max_result_gb = max_gb)
  hwm <- function() {
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  d <- Selvarin:::simulate_registry(n, seed = 1)
  formula <- if (censoring == "outcome") {
    survival::Surv(Q, TT, status) ~ z + x | z + x
  } else {
    cbind(Q, TT) ~ z + x | z + x
  }
  fit_time <- system.time(fit <- suppressWarnings(
    qbridge(formula, data = d, ipcw = if (censoring == "outcome") "outcome",
            ngrid = 200, keep = keep)))[["elapsed"]]
  after_fit <- hwm()
  steps <- list(
    "weights' curve, 20 times" = function() qbridge_survival(fit, times = seq(0.5, 10, length.out = 20)),
    "DR curve, 20 times" = function() qbridge_survival(fit, times = seq(0.5, 10, length.out = 20),
                                                       method = "dr"),
    "weights' curve, default times" = function() qbridge_survival(fit),
    "DR curve, default times" = function() qbridge_survival(fit, method = "dr"),
    "weights' RMST, tau = 5" = function() qbridge_rmst(fit, tau = 5),
    "DR RMST, tau = 5" = function() qbridge_rmst(fit, tau = 5, method = "dr"))
  if (curves_only) steps <- steps[!grepl("RMST", names(steps))]
  rows <- lapply(names(steps), function(name) {
    invisible(gc(reset = TRUE))
    before <- sum(gc()[, 2L])
    seconds <- system.time(value <- suppressWarnings(steps[[name]]()))[["elapsed"]]
    peak <- sum(gc()[, 6L])
    data.frame(step = name, rows = NROW(value), seconds = seconds,
               heap_peak_mb = round(peak - before))
  })
  list(n = n, censored = mean(d$status == 0), fit = fit_time, J = length(fit$qtime),
       events = sum(d$status == 1), after_fit = after_fit, end = hwm(),
       steps = do.call(rbind, rows))
}

cat(sprintf("%s; load %s; censoring %s, keep %s\n",
            format(Sys.time(), tz = "UTC", usetz = TRUE),
            paste(readLines("/proc/loadavg"), collapse = ""), censoring, keep))
for (n in sizes) {
  got <- callr::r(child, list(n, censoring, keep, curves_only, max_gb), libpath = .libPaths())
  cat(sprintf(paste0("\nn = %g (%s), %d grid times: ",
                     "fit %.1f s; peak resident %.0f MB after the fit, %.0f MB at the end\n"),
              got$n, if (censoring == "outcome") {
                sprintf("%.0f%% censored", 100 * got$censored)
              } else "every exit an event", got$J, got$fit, got$after_fit, got$end))
  print(got$steps, row.names = FALSE)
}
