# What a censored proxy fit costs now that it gets ipcw = "latent" by
# default: qbridge(Surv(Q, TT, status) ~ z | w) on design A of
# simulate_proximal() (about 75% censored) at 400 grid times, and the
# latent-factor model's fit within it (latent_factor_fit(), the same
# settings), with its iterations. One size per process, so that each
# measurement starts in a fresh session; run it at raised priority and read
# the load average it prints beside the figures:
#   setsid bash -c 'echo -10 > /proc/self/autogroup; exec Rscript bench/latent-cost.R 10000'
#   setsid bash -c 'echo -10 > /proc/self/autogroup; exec Rscript bench/latent-cost.R 100000'
library(Selvarin)
ns <- asNamespace("Selvarin")
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
load <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")
d <- ns$simulate_proximal(n, "A", seed = 1)
cat(sprintf("%s, R %s, n = %d, %.0f%% censored; load before: %s\n", Sys.info()[["nodename"]],
            getRversion(), n, 100 * mean(d$status == 0), load()))
cols <- ns$latent_columns(cbind(1, z = d$z), cbind(1, w = d$w))
model_time <- system.time(
  model <- ns$latent_factor_fit(d$Q, d$TT, d$status, cols$proxies, cols$covariates,
                                rep(1, n), ns$latent_factor_control()))
invisible(gc())
fit_time <- system.time(
  fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                                  ngrid = 400)))
stopifnot(fit$censoring$default)
cat(sprintf(paste0("latent_factor_fit(): %.1f s elapsed (%.1f s CPU), %d iterations, ",
                   "converged: %s\nqbridge(), the model and the fit with its candidate ",
                   "answers: %.1f s elapsed (%.1f s CPU)\npeak memory of the session: %.0f MB; ",
                   "load after: %s\n"),
            model_time[["elapsed"]], model_time[["user.self"]] + model_time[["sys.self"]],
            model$iterations, model$convergence == 0L, fit_time[["elapsed"]],
            fit_time[["user.self"]] + fit_time[["sys.self"]], sum(gc()[, 6]), load()))
