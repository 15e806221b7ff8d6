# Cost of qbridge_survival(method = "dr") beside the weights' curve, on
# registry_sim's design (ipcw = "outcome", 200 grid times), at 20 times.
#   Rscript bench/dr-cost.R [n ...]   (default 1e5; with Selvarin installed)
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else 1e5
cat(sprintf("%s; load %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            paste(readLines("/proc/loadavg"), collapse = "")))
times <- seq(0.5, 10, length.out = 20)
for (n in sizes) {
  d <- Selvarin:::simulate_registry(n, seed = 1)
  fit_time <- system.time(
    fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                                    data = d, ipcw = "outcome", ngrid = 200)))
  gc(reset = TRUE)
  weights_time <- system.time(w <- suppressWarnings(qbridge_survival(fit, times = times)))
  gc(reset = TRUE)
  dr_time <- system.time(dr <- suppressWarnings(qbridge_survival(fit, times = times,
                                                                 method = "dr")))
  dr_mb <- sum(gc()[, 6L])
  cat(sprintf(paste0("n = %g (%.0f%% censored): fit %.1f s; weights' curve %.1f s; ",
                     "DR curve %.1f s, peak R memory since reset %.0f MB\n"),
              n, 100 * mean(d$status == 0), fit_time[["elapsed"]],
              weights_time[["elapsed"]], dr_time[["elapsed"]], dr_mb))
}
