# What the bootstrap needs to re-do the survival curve in every replicate:
# the censoring weights rebuilt from the resample when the fit built them
# with ipcw = "km", and the curve at the fit's event times. The replicate's
# refit and statistics call these (boot-data.R, boot-statistics.R).

# The fit's distinct event times, the default times of qbridge_survival().
survival_times <- function(fit) {
  status <- fit_status(fit)
  exit <- fit_exit(fit)
  sort(unique(if (is.null(status)) exit else exit[status == 1]))
}

# The times at which the bootstrap gives the curve bands: the distinct event
# times, or, when there are more than `max_times` of them, that many at
# evenly spaced quantiles (the last always among them), so that a bootstrap
# of a million subjects keeps R x max_times values rather than R x n.
survival_band_times <- function(fit,
                                max_times = getOption("Selvarin.survival_band_times", 500L)) {
  times <- survival_times(fit)
  m <- length(times)
  if (m <= max_times) return(times)
  times[unique(ceiling(seq(1, m, length.out = max_times)))]
}

# NULL when the fit has no survival curve (censoring weights given as a
# matrix); else what a replicate needs beyond the estimator's inputs to
# rebuild its censoring and its curve: the method, the truncation times
# before binning, the exit times and status, the outcome model's covariates
# and the times of the curve.
survival_boot_data <- function(fit) {
  method <- censoring_method(fit)
  if (identical(method, "matrix")) return(NULL)
  list(method = method, entry = fit_entry(fit), exit = fit_exit(fit),
       status = fit_status(fit), outcome = fit$censoring$x,
       times = survival_band_times(fit))
}

# The censoring of a resample: for ipcw = "km" and "outcome", rebuilt from
# the resample exactly as the fit built it from the data; otherwise the rows
# of the fit's matrix (NULL without one). A resample on which it cannot be
# built (infinite weights, an outcome model that cannot be fitted, no event)
# gives `ipcw = NA`: its refit is skipped and it counts as failed.
replicate_censoring <- function(data, idx) {
  sv <- data$survival
  if (is.null(sv) || !(sv$method %in% censoring_methods)) {
    return(list(ipcw = if (!is.null(data$ipcw)) data$ipcw[idx, , drop = FALSE],
                exit = data$TT[idx],
                value = list(method = if (is.null(sv)) "matrix" else sv$method,
                             status = sv$status[idx])))
  }
  built <- tryCatch(
    rebuild_censoring(sv$method, entry = sv$entry[idx], exit = sv$exit[idx],
                      status = sv$status[idx], weights = data$weights[idx],
                      qtime = data$qtime, entry_grid = data$Q[idx],
                      outcome = if (!is.null(sv$outcome)) sv$outcome[idx, , drop = FALSE]),
    qbridge_error = function(e) NULL)
  if (is.null(built)) return(list(ipcw = NA, exit = NULL, value = NULL))
  built
}

# The curve of a replicate at the fit's band times, a one-column matrix;
# list() when the fit has no curve.
replicate_survival <- function(refit, data, idx) {
  sv <- data$survival
  if (is.null(sv)) return(list())
  n_times <- length(sv$times)
  if (is.null(refit$B)) {
    return(list(survival = matrix(NA_real_, n_times, 1L)))
  }
  exit <- sv$exit[idx]
  Z <- data$Z[idx, , drop = FALSE]
  rows <- b_plus_row(exit, data$qtime)
  inputs <- list(exit = exit, weights = data$weights[idx],
                 q = exp(rowSums(Z * refit$B[rows, , drop = FALSE])),
                 censoring = refit$censoring, Z = Z, B = refit$B,
                 qtime = data$qtime, valid_rows = rep(TRUE, nrow(refit$B)))
  parts <- curve_mass(inputs, sv$times)
  list(survival = matrix(curve_values(parts, sv$times, warn = FALSE), n_times, 1L))
}

# The fit's own curve at its band times, as the bootstrap's estimate; list()
# when the fit has no curve.
survival_estimate <- function(fit) {
  if (is.null(survival_boot_data(fit))) return(list())
  times <- survival_band_times(fit)
  s <- suppressWarnings(qbridge_survival(fit, times = times))$surv
  list(survival = matrix(s, length(times), 1L,
                         dimnames = list(format_times(times), "survival")))
}
