# Size and power of qbridge_entry_test(): the Wald test of the entry time's
# coefficient in the delayed-entry Cox model of the event given the fit's
# covariates. Share of data sets where it rejects at the 5% level.
# Size, where entry is independent of the event given the covariates:
#   registry   the design of registry_sim (Selvarin:::simulate_registry(),
#              about 65% censored at the study's close), n = 2000,
#              ~ z + x | z + x with ipcw = "outcome": covariates z, x;
#   additive   the additive design without censoring, n = 1000,
#              ~ z + x | z + x: covariates z, x.
# Power, in the proximal presets (entry and the event driven by a factor
# seen through the proxies z and w), n = 2000 (or n_proximal):
#   A-zz, B-zz       no censoring, ~ z | z: covariate z;
#   A-zw, B-zw       no censoring, ~ z | w: covariates z, w;
#   A-outcome, B-outcome  censoring at the study's close (follow-up <= 2),
#                    ~ z | w with ipcw = "outcome" (outcome model ~ z):
#                    covariate z.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/entry-dependence.R [n_sets] [settings] [n_proximal]
# Default 200 data sets per setting (300 for registry), n = 2000 in the
# proximal settings; about 5 min on one core.

suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 200L
n_proximal <- if (length(args) >= 3) as.integer(args[3]) else 2000L
cat(sprintf("%s, %s, load %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            R.version.string, paste(readLines("/proc/loadavg"), collapse = "")))

quiet <- function(expr) {
  withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"),
                      message = function(m) invokeRestart("muffleMessage"))
}
proximal <- function(design, censored, f, ipcw = NULL) {
  function(seed) {
    d <- Selvarin:::simulate_proximal(n_proximal, design, followup_max = if (censored) 2,
                                      seed = seed)
    quiet(qbridge(f, data = d, ipcw = ipcw, ngrid = 100))
  }
}
settings <- list(
  registry = function(seed) {
    d <- Selvarin:::simulate_registry(2000, seed = seed)
    quiet(qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "outcome",
                  ngrid = 100))
  },
  additive = function(seed) {
    d <- Selvarin:::simulate_truncated(1000, "additive", seed = seed)
    quiet(qbridge(cbind(Q, TT) ~ z + x | z + x, data = d, ngrid = 100))
  },
  "A-zz" = proximal("A", FALSE, cbind(Q, TT) ~ z | z),
  "B-zz" = proximal("B", FALSE, cbind(Q, TT) ~ z | z),
  "A-zw" = proximal("A", FALSE, cbind(Q, TT) ~ z | w),
  "B-zw" = proximal("B", FALSE, cbind(Q, TT) ~ z | w),
  "A-outcome" = proximal("A", TRUE, Surv(Q, TT, status) ~ z | w, "outcome"),
  "B-outcome" = proximal("B", TRUE, Surv(Q, TT, status) ~ z | w, "outcome")
)
chosen <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else names(settings)

start <- proc.time()[["elapsed"]]
cat(sprintf("\nproximal settings at n = %d\n%-10s %5s %9s %9s  %s\n", n_proximal, "setting",
            "sets", "rejects", "(its SE)", "covariates"))
for (setting in chosen) {
  sets <- if (setting == "registry") max(n_sets, 300L) else n_sets
  tests <- lapply(seq_len(sets), function(i) qbridge_entry_test(settings[[setting]](9e5 + i)))
  p <- vapply(tests, function(t) t$p.value, 0)
  share <- mean(p < 0.05)
  cat(sprintf("%-10s %5d %9.3f %9.3f  %s\n", setting, sets, share,
              sqrt(share * (1 - share) / sets), tests[[1]]$data.name))
}
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - start))
