# Simulation study: bias of the cumulative coefficients B+(s) and of the
# event-time survival curve S(t), and coverage of their 95% bootstrap bands,
# on data with a known truth (design "additive" of the package's simulator:
# the reverse-time truncation hazard additive in (1, z, x), the event time
# depending on z and x, residual censoring from entry).
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/simulation-study.R [n_sets] [n] [R] [out.rds]
# Defaults: 200 data sets of n = 200 subjects, R = 100 bootstrap replicates,
# results in bench/simulation-study.rds. On one core this takes about
# 12 minutes.
#
# Each data set is fitted with ipcw = "km" on the grid of its distinct
# truncation times. Two bootstraps per data set:
#   * qbridge_boot() on the fit: bands for B (it resamples each subject with
#     its row of censoring weights, which stay as built from the full data);
#   * a bootstrap that re-does what the fit did in every replicate: rebuilds
#     the Kaplan-Meier censoring weights from the resample, refits on the
#     fit's grid, and recomputes q and S(t); percentile bands for B and S.

suppressPackageStartupMessages(library(Selvarin))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 200L
n <- if (length(args) >= 2) as.integer(args[2]) else 200L
R <- if (length(args) >= 3) as.integer(args[3]) else 100L
out_file <- if (length(args) >= 4) args[4] else "bench/simulation-study.rds"
censoring_rate <- 0.3
b_times <- c(0.5, 1, 1.5)
s_times <- c(0.25, 0.5, 1, 2)
level <- 0.95

# B+(s) is row m(s) + 1 of B, m(s) the number of grid times before s.
b_plus <- function(B, qtime, s) B[findInterval(s, qtime, left.open = TRUE) + 1L, , drop = FALSE]

fit_km <- function(d, qtime = NULL) {
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  suppressWarnings(qbridge_fit(d$TT, d$Q, Z, Z, qtime = qtime, status = d$status,
                               ipcw = "km"))
}

one_set <- function(set) {
  d <- Selvarin:::simulate_truncated(n, "additive", censoring = censoring_rate,
                                     seed = 10000 + set)
  truth <- attr(d, "truth")
  fit <- fit_km(d)
  B_est <- b_plus(fit$B, fit$qtime, b_times)
  S_est <- qbridge_survival(fit, times = s_times)$surv

  # qbridge_boot(): bands for B at the grid rows that hold B+(s)
  boot <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = R, seed = set)))
  rows <- findInterval(b_times, fit$qtime, left.open = TRUE) + 1L
  J <- length(fit$qtime)
  band <- function(m) {
    m <- rbind(m, 0)  # B+ is 0 after the last grid time, without spread
    m[rows, , drop = FALSE]
  }
  B_lower_boot <- band(boot$boot$lower)
  B_upper_boot <- band(boot$boot$upper)

  # the bootstrap that rebuilds the censoring weights in every replicate
  set.seed(set)
  reps <- lapply(seq_len(R), function(r) {
    idx <- sample.int(n, n, replace = TRUE)
    f <- fit_km(d[idx, ], qtime = fit$qtime)
    B <- b_plus(f$B, f$qtime, b_times)
    B[!c(f$valid %||% (seq_len(J) > max(c(0L, f$failed))), TRUE)[rows], ] <- NA
    list(B = B, S = suppressWarnings(qbridge_survival(f, times = s_times)$surv))
  })
  alpha <- (1 - level) / 2
  qs <- function(x) stats::quantile(x, c(alpha, 1 - alpha), na.rm = TRUE, names = FALSE)
  B_arr <- simplify2array(lapply(reps, `[[`, "B"))
  S_mat <- simplify2array(lapply(reps, `[[`, "S"))
  B_lim <- apply(B_arr, c(1, 2), qs)
  S_lim <- apply(S_mat, 1, qs)

  B_true <- truth$B(b_times)
  S_true <- truth$surv(s_times)
  list(B_err = B_est - B_true, S_err = S_est - S_true,
       B_cover_boot = B_lower_boot <= B_true & B_true <= B_upper_boot,
       B_cover_rebuilt = B_lim[1, , ] <= B_true & B_true <= B_lim[2, , ],
       S_cover_rebuilt = S_lim[1, ] <= S_true & S_true <= S_lim[2, ],
       censored = mean(d$status == 0))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

started <- proc.time()[["elapsed"]]
results <- vector("list", n_sets)
for (set in seq_len(n_sets)) {
  results[[set]] <- one_set(set)
  if (set %% 20 == 0) {
    cat(sprintf("%d of %d data sets, %.0f s\n", set, n_sets,
                proc.time()[["elapsed"]] - started))
  }
}
elapsed <- proc.time()[["elapsed"]] - started

stack <- function(name) simplify2array(lapply(results, `[[`, name))
B_err <- stack("B_err")            # times x terms x sets
S_err <- stack("S_err")            # times x sets
terms <- c("(Intercept)", "z", "x")
B_table <- do.call(rbind, lapply(seq_along(b_times), function(i) {
  data.frame(quantity = sprintf("B_%s(%g)", terms, b_times[i]),
             truth = as.vector(attr(Selvarin:::simulate_truncated(10, "additive", seed = 1),
                                    "truth")$B(b_times[i])),
             bias = apply(B_err[i, , , drop = FALSE], 2, mean),
             sd = apply(B_err[i, , , drop = FALSE], 2, stats::sd),
             cover_boot = apply(stack("B_cover_boot")[i, , , drop = FALSE], 2, mean, na.rm = TRUE),
             cover_rebuilt = apply(stack("B_cover_rebuilt")[i, , , drop = FALSE], 2, mean, na.rm = TRUE))
}))
S_truth <- attr(Selvarin:::simulate_truncated(10, "additive", seed = 1), "truth")$surv(s_times)
S_table <- data.frame(quantity = sprintf("S(%g)", s_times), truth = S_truth,
                      bias = rowMeans(S_err), sd = apply(S_err, 1, stats::sd),
                      cover_boot = NA_real_,
                      cover_rebuilt = rowMeans(stack("S_cover_rebuilt"), na.rm = TRUE))
table <- rbind(B_table, S_table)
rownames(table) <- NULL

cat(sprintf(paste0("\n%d data sets, n = %d, %.0f%% censored on average, R = %d ",
                   "bootstrap replicates, %.0f s\n\n"),
            n_sets, n, 100 * mean(vapply(results, `[[`, 0, "censored")), R, elapsed))
print(format(table, digits = 3), row.names = FALSE)
saveRDS(list(table = table, n_sets = n_sets, n = n, R = R,
             censoring_rate = censoring_rate, elapsed = elapsed), out_file)
