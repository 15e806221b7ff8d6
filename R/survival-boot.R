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
# matrix, or censored subjects without weights); else what a replicate needs
# beyond the estimator's inputs.
survival_boot_data <- function(fit) {
  status <- fit_status(fit)
  method <- fit$censoring$method
  if (identical(method, "matrix")) return(NULL)
  if (is.null(method) && !is.null(status) && any(status == 0)) return(NULL)
  list(method = if (is.null(method)) "none" else method,
       entry = fit_entry(fit), status = status, times = survival_band_times(fit))
}

# The censoring weights of a resample: for ipcw = "km", rebuilt from the
# resample exactly as the fit built them from the data; otherwise the rows of
# the fit's matrix (NULL without one). A resample whose rebuilt weights would
# be infinite gives `ipcw = NA`: its refit is skipped and it counts as failed.
replicate_censoring <- function(data, idx) {
  sv <- data$survival
  if (is.null(sv) || !identical(sv$method, "km")) {
    return(list(ipcw = if (!is.null(data$ipcw)) data$ipcw[idx, , drop = FALSE],
                event_weight = NULL))
  }
  built <- tryCatch(
    censoring_weights_km(sv$entry[idx], data$TT[idx], sv$status[idx],
                         data$weights[idx], data$qtime, entry_grid = data$Q[idx]),
    qbridge_error = function(e) NULL)
  if (is.null(built)) return(list(ipcw = NA, event_weight = NULL))
  list(ipcw = built$ipcw, event_weight = built$censoring$event_weight)
}

# The curve of a replicate at the fit's event times, a one-column matrix;
# list() when the fit has no curve.
replicate_survival <- function(refit, data, idx) {
  sv <- data$survival
  if (is.null(sv)) return(list())
  n_times <- length(sv$times)
  if (is.null(refit$B)) {
    return(list(survival = matrix(NA_real_, n_times, 1L)))
  }
  exit <- data$TT[idx]
  rows <- b_plus_row(exit, data$qtime)
  q <- exp(rowSums(data$Z[idx, , drop = FALSE] * refit$B[rows, , drop = FALSE]))
  event <- if (is.null(sv$status)) rep(TRUE, length(idx)) else sv$status[idx] == 1
  d <- if (identical(sv$method, "km")) refit$event_weight else 1
  mass <- data$weights[idx] * d * q
  mass[!event] <- 0
  list(survival = matrix(weighted_survival_values(exit, mass, sv$times), n_times, 1L))
}

# The fit's own curve at its event times, as the bootstrap's estimate; list()
# when the fit has no curve.
survival_estimate <- function(fit) {
  if (is.null(survival_boot_data(fit))) return(list())
  times <- survival_band_times(fit)
  s <- suppressWarnings(qbridge_survival(fit, times = times))$surv
  list(survival = matrix(s, length(times), 1L,
                         dimnames = list(format_times(times), "survival")))
}
