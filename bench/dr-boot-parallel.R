# The doubly robust curve's and restricted mean's bootstrap bands replayed
# under future::plan(multisession, workers = 2) against the same replay in
# this session: identical() bands, with censoring (ipcw = "outcome") and by
# group. Workers load the installed package.
#   Rscript bench/dr-boot-parallel.R [n] [R]
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1L]) else 300L
R <- if (length(args) > 1L) as.integer(args[2L]) else 8L
d <- Selvarin:::simulate_truncated(n, "additive", followup_max = 1.5, seed = 7)
fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                ipcw = "outcome", ngrid = 40))
b <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = R, seed = 3)))
answers <- function() {
  list(curve = suppressWarnings(qbridge_survival(b, times = c(0.3, 0.6, 1, 1.5), by = ~ z,
                                                 method = "dr")),
       rmst = suppressWarnings(qbridge_rmst(b, tau = 1.5, by = ~ z, method = "dr")))
}
future::plan(future::sequential)
t0 <- proc.time()[["elapsed"]]
sequential <- answers()
t1 <- proc.time()[["elapsed"]]
future::plan(future::multisession, workers = 2)
parallel <- answers()
t2 <- proc.time()[["elapsed"]]
future::plan(future::sequential)
same <- vapply(names(sequential), function(k) identical(sequential[[k]], parallel[[k]]), NA)
cat(sprintf("n %d, R %d: identical bands (curve, rmst): %s; sequential %.1f s, multisession %.1f s (load %s)\n",
            n, R, paste(same, collapse = ", "), t1 - t0, t2 - t1,
            strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]))
if (!all(same)) quit(status = 1L)
