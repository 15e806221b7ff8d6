# A bootstrap replicate of a fit with ipcw = "latent" refits the
# latent-factor model on its resample, its search started from the full
# fit's parameters (treatment_of()). This times a replicate's censoring
# (the model's fit and its weight matrix) from that warm start and from the
# model's own cold start (latent_start(), as the full fit has it), on the
# same resamples, and says how far the two answers lie apart: the model's
# log-likelihood per unit weight, its effect of the factor, and the
# replicate's curve at the design's times.
#
# Run from the package root with the package installed:
#   Rscript bench/latent-boot-warm.R [n] [replicates] [design] [seed] [gtol]
# e.g. Rscript bench/latent-boot-warm.R 2000 10 A 1001
# (gtol: the search's convergence threshold, the package's by default)
library(Selvarin)
ns <- asNamespace("Selvarin")
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
R <- if (length(args) >= 2) as.integer(args[2]) else 10L
design <- if (length(args) >= 3) args[3] else "A"
seed <- if (length(args) >= 4) as.integer(args[4]) else 1001L
if (length(args) >= 5) options(Selvarin.latent_control = list(gtol = as.numeric(args[5])))

cat(sprintf("%s, R %s, load %s\n", Sys.info()[["nodename"]], getRversion(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
d <- ns$simulate_proximal(n, design, seed = seed)
truth <- attr(d, "truth")$surv
times <- vapply(c(0.85, 0.7, 0.5, 0.3, 0.15), function(p) {
  stats::uniroot(function(t) truth(t) - p, c(1e-6, 200))$root
}, 0)
fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ngrid = 400))
stopifnot(fit$censoring$default)
data <- ns$boot_data(fit)
warm <- data
cold <- data
cold$censoring$treatment$start <- NULL
set.seed(seed)
rows <- lapply(seq_len(R), function(r) {
  idx <- ns$boot_resample(data)
  one <- function(payload) {
    t0 <- proc.time()[["elapsed"]]
    refit <- ns$boot_refit(payload, idx)
    seconds <- proc.time()[["elapsed"]] - t0
    model <- refit$censoring$model
    # the replicate's curve from its weighted sample, as a bootstrap has it
    replicate <- fit
    replicate$B <- refit$B
    list(seconds = seconds, loglik = model$loglik, gamma = model$gamma,
         iterations = model$iterations, converged = model$convergence == 0L, refit = refit)
  }
  w <- one(warm)
  k <- one(cold)
  data.frame(replicate = r, seconds_cold = k$seconds, seconds_warm = w$seconds,
             iterations_cold = k$iterations, iterations_warm = w$iterations,
             converged = k$converged && w$converged,
             loglik_diff = w$loglik - k$loglik, gamma_diff = w$gamma - k$gamma,
             B_diff = max(abs(w$refit$B - k$refit$B), na.rm = TRUE))
})
runs <- do.call(rbind, rows)
print(runs, digits = 3, row.names = FALSE)
cat(sprintf(paste0("\nn = %d, design %s (seed %d), %d replicates, 400 grid times: ",
                   "a replicate's censoring %.2f s cold, %.2f s warm (medians; ",
                   "%d and %d iterations); warm - cold: log-likelihood per unit weight ",
                   "within %.1e, gamma within %.1e, B within %.1e.\n"),
            n, design, seed, R, stats::median(runs$seconds_cold), stats::median(runs$seconds_warm),
            as.integer(stats::median(runs$iterations_cold)),
            as.integer(stats::median(runs$iterations_warm)),
            max(abs(runs$loglik_diff)), max(abs(runs$gamma_diff)), max(abs(runs$B_diff))))

# The bootstrap itself, warm (as it runs) and cold (the fit's parameters
# taken away, so every replicate starts from latent_start()): its time and
# the curve's standard errors at the times; and the warm one again under
# plan(multisession, workers = 2), whose bands must be identical.
boot_with <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  b <- suppressWarnings(suppressMessages(qbridge_boot(f, R = R, seed = seed, times = times)))
  list(seconds = proc.time()[["elapsed"]] - t0, bands = b$boot$bands)
}
cold_fit <- fit
cold_fit$censoring$model$par <- NULL
b_warm <- boot_with(fit)
b_cold <- boot_with(cold_fit)
cat(sprintf("\nqbridge_boot(R = %d): %.1f s warm, %.1f s cold (sequential)\n", R,
            b_warm$seconds, b_cold$seconds))
se_at <- function(b) {
  band <- b$bands$survival
  band$se[findInterval(times, band$time), 1L]
}
print(data.frame(time = signif(times, 3), se_warm = se_at(b_warm), se_cold = se_at(b_cold)),
      digits = 3, row.names = FALSE)
if (requireNamespace("future", quietly = TRUE)) {
  old <- future::plan(future::multisession, workers = 2)
  b_par <- boot_with(fit)
  future::plan(old)
  cat(sprintf("multisession, 2 workers: %.1f s; bands identical to sequential: %s\n",
              b_par$seconds, identical(b_par$bands, b_warm$bands)))
}
