# The statistics of a bootstrap replicate, and the fit's own values of the
# same statistics. Bands are made for every statistic listed here, by the
# same code (boot-bands.R); a new statistic needs three things:
#   * its value in a replicate, in boot_statistics(): a numeric matrix of the
#     same shape in every replicate (rows for times, columns for terms);
#   * the fit's value, in boot_estimates(), of that shape and with NA where
#     the fit has no estimate (bands are NA there too);
#   * what a failure of the replicate's pseudo-inverse leaves of it, in
#     boot_blank(); by default nothing (NA throughout).
# A replicate may also carry a value that only boot_blank() reads (it has no
# estimate in boot_estimates(), so no band is made for it): the first row of
# B that the replicate's survival curve reads is one. It may carry a value
# kept for later, too: the outcome model's coefficients, from which the
# fit's answers recompute the replicate's weighted sample (boot-replay.R).
# Everything in boot_statistics() runs on the workers, once per replicate.
# Inputs that must be rebuilt from the resample before the refit (censoring
# weights estimated from the data, for one) belong in boot_refit(), with what
# they are rebuilt from added to boot_data().
#
# Every statistic of the weighted sample (weighted-sample.R) goes through
# one entry, `statistic`: a recipe held in `data$statistic`,
#   list(fun, support, unit, sum, extra, length),
# whose `fun(rows, idx, extra)` maps the rows of the replicate's sample on
# `support` to a numeric vector of `length` values. The rows' units are
# `unit[idx]` (the subjects' positions without `unit`), summed within units
# when `sum` is TRUE; `idx` are the rows of the data behind the replicate's
# subjects. Curves by group and conditional curves, restricted means, Cox
# coefficients and a user's statistic of qbridge_boot() are such
# recipes.

# The statistics of one replicate: the refit `refit` on rows `idx` of `data`.
boot_statistics <- function(refit, data, idx) {
  inputs <- replicate_curve_inputs(refit, data, idx)
  c(list(B = refit$B[seq_len(data$J), , drop = FALSE]),
    replicate_survival(inputs, data),
    replicate_statistic(inputs, data, idx),
    replicate_censoring_coef(refit, data))
}

# The fit's own values of the statistics. B has no estimate at the last grid
# position where the pseudo-inverse failed nor at any earlier one: the
# recursion restarted from zero below the failure. `survival_times` are the
# times at which the replicates keep their curves (boot_data()); `statistic`
# the fit's value of data$statistic, if any.
boot_estimates <- function(fit, survival_times = survival_band_times(fit),
                           statistic = NULL) {
  J <- length(fit$qtime)
  B <- fit$B[seq_len(J), , drop = FALSE]
  B[!fit_valid(fit), ] <- NA
  c(list(B = B), survival_estimate(fit, survival_times),
    if (!is.null(statistic)) {
      list(statistic = matrix(statistic, length(statistic), 1L,
                              dimnames = list(names(statistic), "statistic")))
    })
}

# The replicate's value of the statistic of the weighted sample, a
# one-column matrix; list() when the bootstrap has none. NA throughout when
# a mass of the sample is unknown (a q read where the replicate has no
# estimate) or the statistic cannot be computed on the resample.
replicate_statistic <- function(inputs, data, idx) {
  recipe <- data$statistic
  if (is.null(recipe)) return(list())
  value <- if (!is.null(inputs)) sample_statistic_value(recipe, inputs, idx, strict = FALSE)
  if (is.null(value)) value <- rep(NA_real_, recipe$length)
  list(statistic = matrix(value, recipe$length, 1L))
}

# The statistic `recipe` of the sample of `inputs`. With `strict` (the fit's
# own value) an error of the statistic stops the caller; in a replicate
# (`strict = FALSE`) it gives NULL, as does a value of another length.
sample_statistic_value <- function(recipe, inputs, idx, strict = TRUE) {
  unit <- if (!is.null(recipe$unit)) recipe$unit[idx]
  rows <- sample_rows(inputs, recipe$support, unit, sum_units = isTRUE(recipe$sum),
                      totals = FALSE)
  if (anyNA(rows$mass)) return(rep(NA_real_, recipe$length))
  if (strict) return(recipe$fun(rows, idx, recipe$extra))
  value <- tryCatch(suppressWarnings(recipe$fun(rows, idx, recipe$extra)),
                    error = function(e) NULL)
  if (!is.numeric(value) || length(value) != recipe$length) return(NULL)
  as.double(value)
}

# The coefficients of the replicate's outcome model, kept so that the
# replicate's sample can be rebuilt without refitting (boot-replay.R); a
# p x 1 matrix, NA when the model could not be fitted.
replicate_censoring_coef <- function(refit, data) {
  censoring_kept(data$censoring$treatment, refit$censoring, data$censoring$subjects)
}

# Values a failure of the pseudo-inverse leaves alone: they do not depend on
# B.
boot_unblanked <- c("censoring_coef", "survival_first_row")

# The statistics of a replicate whose pseudo-inverse failed at the grid
# positions `failed` (1-based, at least one). A failure at position k leaves
# B at k at zero and restarts the backward recursion below it, so the rows of
# B at positions 1..k are no estimate; later rows are. The survival curve
# and every other statistic of the weighted sample read B only from row
# `survival_first_row` on, so they stand when every failure lies before
# that row, and are blanked whole otherwise. Any other statistic is blanked
# throughout unless a rule for it is added here.
boot_blank <- function(stats, failed) {
  last <- max(failed)
  curve_stands <- isTRUE(last < stats$survival_first_row[1L])
  for (name in setdiff(names(stats), boot_unblanked)) {
    x <- stats[[name]]
    if (name == "B") {
      x[seq_len(last), ] <- NA_real_
    } else if (!(name %in% c("survival", "statistic") && curve_stands)) {
      x[] <- NA_real_
    }
    stats[[name]] <- x
  }
  stats
}
