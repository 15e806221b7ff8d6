# What the bootstrap needs to re-do the survival curve in every replicate:
# the censoring weights rebuilt from the resample when the fit built them
# with ipcw = "km", and the curve at the band times. The replicate's
# refit and statistics call these (boot-data.R, boot-statistics.R).

# The fit's distinct event times, the default times of qbridge_survival().
survival_times <- function(fit) {
  status <- fit_status(fit)
  exit <- fit_exit(fit)
  sort(unique(if (is.null(status)) exit else exit[status == 1]))
}

# The times at which the bootstrap keeps every replicate's curve: the
# distinct event times, or, when there are more than `max_times` of them,
# that many at evenly spaced quantiles (the first and the last always among
# them), so that a bootstrap of a million subjects keeps R x max_times
# values rather than R x n; and for each of `times` (those asked of
# qbridge_boot()) the last event time at or before it. Every curve, the
# fit's and each replicate's, is flat from one event time of the fit to the
# next, so a curve at that event time is the curve at the time asked for.
survival_band_times <- function(fit, times = NULL,
                                max_times = getOption("Selvarin.survival_band_times", 500L)) {
  jumps <- survival_times(fit)
  m <- length(jumps)
  kept <- if (m <= max_times) jumps else jumps[unique(ceiling(seq(1, m, length.out = max_times)))]
  if (length(times) == 0L) return(kept)
  at <- findInterval(times, jumps)
  sort(unique(c(kept, jumps[at[at > 0L]])))
}

# NULL when the fit has no survival curve (censoring weights given as a
# matrix); else what a replicate needs beyond the estimator's inputs and its
# censoring to rebuild its curve: the times of the curve. `times` are the
# times asked of qbridge_boot(), added to the band times.
survival_boot_data <- function(fit, times = NULL) {
  if (!censoring_has_sample(fit$censoring)) return(NULL)
  list(times = survival_band_times(fit, times))
}

# What the replicate's weighted sample is made from: the inputs of
# fit_curve_inputs() for the resample and its refit, and the row of B at
# each exit (`exit_rows`); NULL when the fit has no sample (censoring
# weights given as a matrix) or the replicate's censoring could not be
# built (it was not refitted).
replicate_curve_inputs <- function(refit, data, idx) {
  if (is.null(data$survival) || is.null(refit$censoring)) return(NULL)
  exit <- data$censoring$subjects$exit[idx]
  Z <- data$Z[idx, , drop = FALSE]
  rows <- grid_position(exit, data$qtime)
  list(exit = exit, weights = data$weights[idx],
       q = exp(rowSums(Z * refit$B[rows, , drop = FALSE])),
       censoring = refit$censoring, Z = Z, B = refit$B,
       qtime = data$qtime, valid_rows = rep(TRUE, nrow(refit$B)),
       exit_rows = rows)
}

# The curve of a replicate at the band times, a one-column matrix, and the
# first row of B that it reads (survival_first_row(); boot_blank() decides
# from it whether a failure of the replicate's pseudo-inverse leaves the
# curve standing); list() when the fit has no curve or no band times are
# kept (a replay of the replicates, boot-replay.R).
replicate_survival <- function(inputs, data) {
  sv <- data$survival
  if (is.null(sv) || length(sv$times) == 0L) return(list())
  n_times <- length(sv$times)
  if (is.null(inputs)) {
    return(list(survival = matrix(NA_real_, n_times, 1L),
                survival_first_row = matrix(NA_real_, 1L, 1L)))
  }
  curve <- pooled_curve(inputs, sv$times)
  list(survival = matrix(curve$surv, n_times, 1L),
       survival_first_row = matrix(survival_first_row(inputs$exit_rows, curve$subject_mass,
                                                      data$J), 1L, 1L))
}

# The pooled curve of `inputs` at `times`, from the sample whose support is
# those times (exact there), and each subject's mass.
pooled_curve <- function(inputs, times) {
  rows <- sample_rows(inputs, times, unit = rep(1L, length(inputs$exit)), sum_units = TRUE)
  list(surv = stratum_surv(stratum_samples(rows, 1L)[[1L]], times),
       subject_mass = rows$subject_mass)
}

# The first row of B that a curve reads: the curve depends on B only through
# the q of the subjects with a mass, each read at the row of its exit time
# (`rows`) or, for a censored subject whose mass the outcome model spreads
# beyond its exit, at later rows; J + 1, the zero start of the recursion,
# when none is read.
survival_first_row <- function(rows, mass, J) {
  as.double(min(rows[mass != 0 | is.na(mass)], J + 1L))
}

# The fit's own curve at the band times `times`, as the bootstrap's estimate;
# list() when the fit has no curve. Bands the fit may carry from an earlier
# bootstrap play no part.
survival_estimate <- function(fit, times = survival_band_times(fit)) {
  if (is.null(survival_boot_data(fit))) return(list())
  s <- pooled_curve(fit_curve_inputs(fit), times)$surv
  list(survival = matrix(s, length(times), 1L,
                         dimnames = list(format_times(times), "survival")))
}

# The statistic the fit's replicates recompute for a curve by group or a
# conditional curve: the curve of every stratum at its times `held`
# (S(t) / S(start) with `start`), from the sample summed within the strata
# `code` on `support`.
curve_statistic_recipe <- function(held, start, code, n_strata, support) {
  list(fun = curve_statistic, support = support, unit = code, sum = TRUE,
       extra = list(held = held, start = start, n_strata = n_strata),
       length = sum(lengths(held)))
}

curve_statistic <- function(rows, idx, extra) {
  samples <- stratum_samples(rows, extra$n_strata)
  unlist(lapply(seq_along(extra$held), function(g) {
    stratum_surv(samples[[g]], extra$held[[g]], extra$start)
  }), use.names = FALSE)
}

# The bands of the curves of every stratum at their times `held`, from the
# replicates the fit carries (boot_replay()), `estimate` being the curves'
# values in the order of the strata. Every replicate's curves are stacked,
# R values per row, so a curve of many rows is replayed in blocks of rows
# of at most `max_cells` values in all: each block costs R rebuilds of the
# sample, and gives its rows the same numbers as one replay of them all.
curve_replay <- function(fit, held, start, code, n_strata, support, estimate,
                         max_cells = getOption("Selvarin.replay_cells", 2e7)) {
  per_block <- max(1L, floor(max_cells / fit$boot$R))
  row <- seq_along(estimate)
  stratum <- rep(seq_len(n_strata), lengths(held))
  position <- sequence(lengths(held))
  parts <- lapply(split(row, ceiling(row / per_block)), function(i) {
    part <- lapply(seq_len(n_strata), function(g) held[[g]][position[i][stratum[i] == g]])
    recipe <- curve_statistic_recipe(part, start, code, n_strata, support)
    boot_replay(fit, recipe, estimate[i])
  })
  out <- parts[[1L]]
  for (name in c("estimate", "lower", "upper", "se")) {
    out[[name]] <- unlist(lapply(parts, `[[`, name), use.names = FALSE)
  }
  out$R_used <- min(vapply(parts, `[[`, 0L, "R_used"))
  out
}
