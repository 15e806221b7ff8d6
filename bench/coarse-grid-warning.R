# How often the warning of class "qbridge_coarse_grid" fires, and how far
# the binned grid moved the answer, on the README's own design: registry_sim's
# (Selvarin:::simulate_registry(), entries over ten years, follow-up at most
# two after entry), ~ z + x | z + x with ipcw = "outcome".
#   before  the old rule: more than 1% of the subjects enter and leave between
#           two grid times (counting censored subjects by their observed exit);
#   after   the rule of R/coarse-grid.R: the first-order movement of the
#           events' survival curve from those entries exceeds 0.01.
#   moved   the largest difference of the survival curve at t = 0.5, 1, 2, 3, 5
#           between the fit on the coarse grid and one on a grid five times
#           finer (its median and largest over the data sets), and its
#           largest where the new rule fires / does not fire.
# Settings: n = 1500 and 6000 at ngrid = 200 (the README's), and n = 1500 at
# ngrid = 30, a grid that is coarse for this follow-up.
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/coarse-grid-warning.R [n_sets]
# Default 400 data sets at n = 1500 and 100 at n = 6000; about 10 min on one
# core.

suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 400L
cat(sprintf("%s, %s, load %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            R.version.string, paste(readLines("/proc/loadavg"), collapse = "")))
times <- c(0.5, 1, 2, 3, 5)
f <- Surv(Q, TT, status) ~ z + x | z + x

one_set <- function(n, ngrid, seed) {
  d <- Selvarin:::simulate_registry(n, seed = seed)
  fired <- FALSE
  quiet <- function(expr) {
    withCallingHandlers(expr,
      qbridge_coarse_grid = function(w) {
        fired <<- TRUE
        invokeRestart("muffleWarning")
      },
      warning = function(w) invokeRestart("muffleWarning"),
      message = function(m) invokeRestart("muffleMessage"))
  }
  coarse <- quiet(qbridge(f, data = d, ipcw = "outcome", ngrid = ngrid, keep = "coef"))
  after <- fired
  fine <- quiet(qbridge(f, data = d, ipcw = "outcome", ngrid = 5 * ngrid, keep = "coef"))
  curve <- function(fit) suppressWarnings(qbridge_survival(fit, times = times)$surv)
  old_between <- sum(coarse$inputs$Q != coarse$subjects$entry &
                       coarse$subjects$exit <= coarse$inputs$Q)
  c(before = old_between > 0.01 * n, after = after,
    moved = max(abs(curve(coarse) - curve(fine))))
}

start <- proc.time()[["elapsed"]]
cat(sprintf("\n%6s %6s %5s %7s %7s %12s %12s %14s %14s\n", "n", "ngrid", "sets", "before",
            "after", "moved_median", "moved_max", "max_if_fired", "max_if_silent"))
for (setting in list(c(1500, 200, n_sets), c(6000, 200, max(25L, n_sets %/% 4L)),
                     c(1500, 30, max(25L, n_sets %/% 4L)))) {
  r <- vapply(seq_len(setting[3]), function(i) one_set(setting[1], setting[2], 4e5 + i),
              numeric(3))
  fired <- r["after", ] == 1
  top <- function(x) if (length(x)) sprintf("%.4f", max(x)) else "-"
  cat(sprintf("%6d %6d %5d %7.3f %7.3f %12.4f %12.4f %14s %14s\n", setting[1], setting[2],
              setting[3], mean(r["before", ]), mean(fired), stats::median(r["moved", ]),
              max(r["moved", ]), top(r["moved", fired]), top(r["moved", !fired])))
}
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - start))
