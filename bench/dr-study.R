# The doubly robust curve against the truth: a 2 x 2 design, truncation
# model right or wrong times event model right or wrong, with and without
# registry censoring, n = 1000 and 5000.
#
# Design: simulate_truncated(design = "additive") with its defaults (z
# binary, x uniform; entry in reverse time with hazard 0.4 + 0.4 z + 0.6 x
# on (0, 2]; T exponential with rate 0.5 exp(0.7 z + x)); registry
# censoring is follow-up after entry uniform on (0, 1.5), a study's close.
# "Right" models use z and x; "wrong" ones drop x: the truncation model
# Surv(Q, TT, status) ~ z | z, the event model outcome = ~ z. Every fit
# uses ipcw = "outcome" with the event model as `outcome` (without
# censoring it only names the event model of method = "dr").
# Methods: DR (qbridge_survival(method = "dr"), with its influence-function
# standard error), the q weights alone (method = "weights") and the event
# model alone, sum S_i(t) / S_i(Q_i) / sum 1 / S_i(Q_i) with the fit's Cox
# model (no standard error). Truth: attr(d, "truth")$surv.
#
#   Rscript bench/dr-study.R [sets] [n ...]   (Selvarin installed)
# writes bench/dr-study-<n>.rds (one row per data set, cell, method, time)
# and prints the table. Sets are seeded 1..sets, so runs add up. Column
# `se_of` says what DR's standard error holds: "both models' estimation"
# (the bridge's and the event model's, R/dr-curve-se.R) for sets run now,
# "both models held" for the sets run before either was added.
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args)) as.integer(args[1L]) else 30L
sizes <- if (length(args) > 1L) as.integer(args[-1L]) else c(1000L, 5000L)
times <- c(0.5, 1, 2)
followup <- list(none = NULL, registry = 1.5)
cumhaz_at <- get("cumhaz_at", asNamespace("Selvarin"))
se_of_now <- "both models' estimation"

outcome_alone <- function(fit, d, times) {
  model <- fit$censoring$model
  r <- exp(model$lp)
  inv <- exp(cumhaz_at(model, d$Q) * r)
  vapply(times, function(t) sum(exp(-cumhaz_at(model, t) * r) * inv) / sum(inv), 0)
}

one_set <- function(n, censoring, seed) {
  d <- Selvarin:::simulate_truncated(n, "additive", followup_max = followup[[censoring]],
                                     seed = seed)
  truth <- attr(d, "truth")$surv(times)
  rows <- list()
  for (trunc_right in c(TRUE, FALSE)) for (event_right in c(TRUE, FALSE)) {
    f <- if (trunc_right) {
      survival::Surv(Q, TT, status) ~ z + x | z + x
    } else {
      survival::Surv(Q, TT, status) ~ z | z
    }
    outcome <- if (event_right) ~ z + x else ~ z
    fit <- suppressWarnings(qbridge(f, data = d, ipcw = "outcome", outcome = outcome))
    dr <- suppressWarnings(qbridge_survival(fit, times = times, method = "dr"))
    w <- suppressWarnings(qbridge_survival(fit, times = times))
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, censoring = censoring, seed = seed,
      truncation = if (trunc_right) "right" else "wrong",
      event = if (event_right) "right" else "wrong",
      time = rep(times, 3L), truth = rep(truth, 3L),
      method = rep(c("dr", "weights", "outcome"), each = length(times)),
      estimate = c(dr$surv, w$surv, outcome_alone(fit, d, times)),
      se = c(dr$std.err, rep(NA, 2L * length(times))),
      se_of = se_of_now)
  }
  do.call(rbind, rows)
}

summarise <- function(res) {
  key <- interaction(res$n, res$censoring, res$truncation, res$event, res$method,
                     res$time, drop = TRUE, lex.order = TRUE)
  out <- do.call(rbind, lapply(split(res, key), function(r) {
    z <- stats::qnorm(0.975)
    # the standard error of the kind most sets have
    now <- r$se_of == names(which.max(table(r$se_of)))
    data.frame(n = r$n[1], censoring = r$censoring[1], truncation = r$truncation[1],
               event = r$event[1], method = r$method[1], time = r$time[1],
               sets = nrow(r),
               bias = mean(r$estimate - r$truth),
               bias_se = stats::sd(r$estimate) / sqrt(nrow(r)),
               sd = stats::sd(r$estimate),
               mean_se = if (all(is.na(r$se))) NA else mean(r$se[now]),
               coverage = if (all(is.na(r$se))) NA else
                 mean((abs(r$estimate - r$truth) <= z * r$se)[now]))
  }))
  rownames(out) <- NULL
  out
}

for (n in sizes) {
  file <- sprintf("bench/dr-study-%d.rds", n)
  done <- if (file.exists(file)) readRDS(file) else NULL
  if (!is.null(done) && is.null(done$se_of)) done$se_of <- "both models held"
  # seed by seed, both censorings, so that a run cut short leaves them even
  for (seed in seq_len(sets)) for (censoring in names(followup)) {
    if (!is.null(done) && any(done$seed == seed & done$censoring == censoring)) next
    done <- rbind(done, one_set(n, censoring, seed))
    saveRDS(done, file)
  }
  print(format(summarise(done), digits = 3), row.names = FALSE)
}
