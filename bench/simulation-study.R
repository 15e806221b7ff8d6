# Simulation study: bias of the cumulative coefficients B+(s) and of the
# event-time survival curve S(t), and coverage of their 95% bootstrap bands,
# on data with a known truth (design "additive" of the package's simulator:
# the reverse-time truncation hazard additive in (1, z, x), the event time
# depending on z and x, residual censoring from entry).
#
# Not run by CI. From the package's source directory, with the package
# installed:
#   Rscript bench/simulation-study.R [n_sets] [n] [R] [out.rds] [followup] [method]
# Defaults: 200 data sets of n = 200 subjects, R = 100 bootstrap replicates,
# results in bench/simulation-study.rds, residual follow-up exponential at
# rate 0.3 ("exponential"), ipcw = "km". On one core this takes about
# 5 minutes.
#
# followup = "administrative" draws the residual follow-up uniform on (0, 2):
# the study closes, and nobody is followed longer than the spread of the
# entry times, (0, 2). method = "outcome" fits with ipcw = "outcome" instead
# of "km"; "both" fits each data set both ways.
#
# Each data set is fitted on the grid of its distinct truncation times, and
# qbridge_boot() gives 95% percentile bands: in every replicate it rebuilds
# the censoring weights (the Kaplan-Meier estimate, or the outcome model)
# from the resample, refits on the fit's grid and recomputes q and S(t),
# kept at the times of the table. The coverage of the bands for S(t) is also
# given by the number of events a band rests on.

suppressPackageStartupMessages(library(Selvarin))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 200L
n <- if (length(args) >= 2) as.integer(args[2]) else 200L
R <- if (length(args) >= 3) as.integer(args[3]) else 100L
out_file <- if (length(args) >= 4) args[4] else "bench/simulation-study.rds"
followup <- if (length(args) >= 5) args[5] else "exponential"
methods <- if (length(args) >= 6) args[6] else "km"
methods <- if (methods == "both") c("km", "outcome") else methods
censoring_rate <- 0.3
followup_max <- 2
b_times <- c(0.5, 1, 1.5)
s_times <- c(0.25, 0.5, 1, 2)
level <- 0.95

# B+(s) is row m(s) + 1 of B, m(s) the number of grid times before s.
b_plus <- function(B, qtime, s) B[findInterval(s, qtime, left.open = TRUE) + 1L, , drop = FALSE]

fit_one <- function(d, method) {
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  suppressWarnings(qbridge_fit(d$TT, d$Q, Z, Z, status = d$status, ipcw = method))
}

simulate_set <- function(set) {
  if (followup == "administrative") {
    Selvarin:::simulate_truncated(n, "additive", followup_max = followup_max,
                                  seed = 10000 + set)
  } else {
    Selvarin:::simulate_truncated(n, "additive", censoring = censoring_rate,
                                  seed = 10000 + set)
  }
}

one_set <- function(set) {
  d <- simulate_set(set)
  stats::setNames(lapply(methods, function(method) one_fit(d, method, set)), methods)
}

one_fit <- function(d, method, set) {
  truth <- attr(d, "truth")
  fit <- fit_one(d, method)
  B_est <- b_plus(fit$B, fit$qtime, b_times)
  S_est <- qbridge_survival(fit, times = s_times)$surv

  boot <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = R, seed = set,
                                                         times = s_times)))
  rows <- findInterval(b_times, fit$qtime, left.open = TRUE) + 1L
  band <- function(m) rbind(m, 0)[rows, , drop = FALSE]  # B+ = 0 after the grid
  S_band <- qbridge_survival(boot, times = s_times)

  B_true <- truth$B(b_times)
  S_true <- truth$surv(s_times)
  list(B_err = B_est - B_true, S_err = S_est - S_true,
       B_cover = band(boot$boot$lower) <= B_true & B_true <= band(boot$boot$upper),
       S_cover = S_band$lower <= S_true & S_true <= S_band$upper,
       S_events = pmin(S_band$n.event, sum(d$status == 1) - S_band$n.event),
       censored = mean(d$status == 0))
}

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

summarise <- function(method) {
  res <- lapply(results, `[[`, method)
  stack <- function(name) simplify2array(lapply(res, `[[`, name))
  B_err <- stack("B_err")            # times x terms x sets
  S_err <- stack("S_err")            # times x sets
  terms <- c("(Intercept)", "z", "x")
  truth <- attr(simulate_set(1), "truth")
  B_table <- do.call(rbind, lapply(seq_along(b_times), function(i) {
    data.frame(quantity = sprintf("B_%s(%g)", terms, b_times[i]),
               truth = as.vector(truth$B(b_times[i])),
               bias = apply(B_err[i, , , drop = FALSE], 2, mean),
               sd = apply(B_err[i, , , drop = FALSE], 2, stats::sd),
               coverage = apply(stack("B_cover")[i, , , drop = FALSE], 2, mean, na.rm = TRUE))
  }))
  S_table <- data.frame(quantity = sprintf("S(%g)", s_times), truth = truth$surv(s_times),
                        bias = rowMeans(S_err), sd = apply(S_err, 1, stats::sd),
                        coverage = rowMeans(stack("S_cover"), na.rm = TRUE))
  table <- rbind(B_table, S_table)
  rownames(table) <- NULL
  cat(sprintf(paste0("\nipcw = \"%s\", %s follow-up: %d data sets, n = %d, %.0f%% ",
                     "censored on average, R = %d bootstrap replicates\n\n"),
              method, followup, n_sets, n,
              100 * mean(vapply(res, `[[`, 0, "censored")), R))
  print(format(table, digits = 3), row.names = FALSE)
  # Coverage of the bands for S(t) by the number of events they rest on: the
  # fewer of the events at or before t and those after it (print() of a curve
  # marks bands on fewer than 5).
  S_cover <- as.vector(stack("S_cover"))
  S_events <- cut(as.vector(stack("S_events")), c(-1, 2, 4, 9, Inf),
                  labels = c("0-2", "3-4", "5-9", "10+"))
  by_events <- data.frame(events = levels(S_events),
                          bands = as.vector(table(S_events)),
                          coverage = as.vector(tapply(S_cover, S_events, mean)))
  cat("\nCoverage of the bands for S(t) by the events they rest on:\n")
  print(format(by_events, digits = 3), row.names = FALSE)
  list(table = table, by_events = by_events)
}

summaries <- lapply(stats::setNames(nm = methods), summarise)
cat(sprintf("\n%.0f s in all\n", elapsed))
saveRDS(list(tables = lapply(summaries, `[[`, "table"),
             table = summaries[[1L]]$table,
             by_events = lapply(summaries, `[[`, "by_events"),
             n_sets = n_sets, n = n, R = R, followup = followup,
             censoring_rate = censoring_rate, followup_max = followup_max,
             elapsed = elapsed), out_file)
