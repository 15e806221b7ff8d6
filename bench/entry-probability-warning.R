# How often the warning of class "qbridge_entry_probability" fires on fits
# whose model is right, under the rule before and after it told proxies
# (W spanning columns that Z does not) from covariates (W in the span of Z).
#   before  some subject's q = exp(Z'B+(X)) is below 0.9, whatever Z and W;
#   after   with W in the span of Z, the same; with proxies, the mean of
#           exp(Z'B) over the risk set at some checked grid time is below 0.9
#           and below 1 by more than 3 standard errors (R/bridge-mean.R).
# Settings (fits whose model holds, unless said otherwise):
#   A, B      the proximal presets without censoring, ~ z | w, n = 2000;
#   A-km      preset A with exponential censoring at rate 0.1 after entry
#             (long follow-up), ~ z | w, ipcw = "km";
#   proxy     the simulator's "proxy" design (entry independent of all),
#             ~ a + z1 | a + w1, n = 400 (the old bundled trunc_sim);
#   additive  covariate-induced truncation, ~ z + x | z + x, n = 1000 (W = Z:
#             the rule is the same before and after);
#   wrong     preset A fitted with a W that is unrelated to U (w replaced by
#             noise): the bridge is not identified, the warning should fire.
# Prints, per setting, the share of data sets where each rule fires.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/entry-probability-warning.R [n_sets]
# Default 100 data sets per setting; about 5 min on one core (13 min with
# the machine shared).

suppressPackageStartupMessages(library(Selvarin))
args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 100L
cat(sprintf("%s, %s, load %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            R.version.string, paste(readLines("/proc/loadavg"), collapse = "")))

settings <- list(
  A = function(seed) {
    d <- Selvarin:::simulate_proximal(2000, "A", followup_max = NULL, seed = seed)
    list(f = cbind(Q, TT) ~ z | w, d = d, ipcw = NULL)
  },
  B = function(seed) {
    d <- Selvarin:::simulate_proximal(2000, "B", followup_max = NULL, seed = seed)
    list(f = cbind(Q, TT) ~ z | w, d = d, ipcw = NULL)
  },
  "A-km" = function(seed) {
    d <- Selvarin:::simulate_proximal(2000, "A", followup_max = NULL, censoring = 0.1,
                                      seed = seed)
    list(f = survival::Surv(Q, TT, status) ~ z | w, d = d, ipcw = "km")
  },
  proxy = function(seed) {
    d <- Selvarin:::simulate_truncated(400, "proxy", seed = seed)
    list(f = cbind(Q, TT) ~ a + z1 | a + w1, d = d, ipcw = NULL)
  },
  additive = function(seed) {
    d <- Selvarin:::simulate_truncated(1000, "additive", seed = seed)
    list(f = cbind(Q, TT) ~ z + x | z + x, d = d, ipcw = NULL)
  },
  wrong = function(seed) {
    d <- Selvarin:::simulate_proximal(2000, "A", followup_max = NULL, seed = seed)
    d$w <- stats::rnorm(nrow(d))
    list(f = cbind(Q, TT) ~ z | w, d = d, ipcw = NULL)
  }
)

fires <- function(setting, seed) {
  s <- settings[[setting]](seed)
  fired <- FALSE
  fit <- withCallingHandlers(
    qbridge(s$f, data = s$d, ipcw = s$ipcw),
    qbridge_entry_probability = function(w) {
      fired <<- TRUE
      invokeRestart("muffleWarning")
    },
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage"))
  before <- any(fitted(fit) < 0.9, na.rm = TRUE)
  c(before = before, after = fired)
}

start <- proc.time()[["elapsed"]]
cat(sprintf("\n%-9s %8s %8s   (share of %d data sets where the warning fires)\n",
            "setting", "before", "after", n_sets))
for (setting in names(settings)) {
  r <- vapply(seq_len(n_sets), function(i) fires(setting, 7e5 + i), logical(2))
  cat(sprintf("%-9s %8.2f %8.2f\n", setting, mean(r["before", ]), mean(r["after", ])))
}
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - start))
