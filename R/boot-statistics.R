# The statistics of a bootstrap replicate, and the fit's own values of the
# same statistics. Bands are made for every statistic listed here, by the
# same code (boot-bands.R); a statistic needs three things:
#   * its value in a replicate, in boot_statistics(): a numeric matrix of the
#     same shape in every replicate (rows for times, columns for terms);
#   * the fit's value, in boot_estimates(), of that shape and with NA where
#     the fit has no estimate (bands are NA there too);
#   * what a failure of the replicate's pseudo-inverse leaves of it, in
#     boot_blank(); by default nothing (NA throughout).
# B, the refit's cumulative coefficients, is always one. The others are
# statistics of the replicate's weighted sample, recipes of the statistic
# path (R/statistic.R) that the payload carries in `data$statistics`, each
# under the name of its slot, which its caller chose (qbridge_boot():
# boot_kept_statistics(); an answer replayed on the kept replicates:
# boot-replay.R). The engine evaluates them and knows nothing of what they
# compute.
# A replicate may also carry a value that only boot_blank() reads (it has no
# estimate in boot_estimates(), so no band is made for it): the first row of
# B that the replicate's sample reads is one. It may carry a value kept for
# later, too: what its censoring keeps (censoring_kept()), from which the
# fit's answers rebuild the replicate's weighted sample (boot-replay.R).
# Everything in boot_statistics() runs on the workers, once per replicate.
# Inputs that must be rebuilt from the resample before the refit (censoring
# weights estimated from the data, for one) belong in boot_refit(), with what
# they are rebuilt from added to boot_data().

# The statistics of one replicate: the refit `refit` on rows `idx` of `data`.
boot_statistics <- function(refit, data, idx) {
  inputs <- replicate_sample_inputs(refit, data, idx)
  c(list(B = refit$B[seq_len(data$J), , drop = FALSE]),
    replicate_statistics(inputs, data, idx),
    replicate_censoring_coef(refit, data))
}

# The fit's own values of the statistics. B has no estimate at the last grid
# position where the pseudo-inverse failed nor at any earlier one: the
# recursion restarted from zero below the failure. `values` are the fit's
# values of the statistics of the sample (recipe_estimate()), named vectors
# under the names of their slots.
boot_estimates <- function(fit, values = list()) {
  J <- length(fit$qtime)
  B <- fit$B[seq_len(J), , drop = FALSE]
  B[!fit_valid(fit), ] <- NA
  c(list(B = B), lapply(stats::setNames(nm = names(values)), function(name) {
    v <- values[[name]]
    matrix(v, length(v), 1L, dimnames = list(names(v), name))
  }))
}

# The replicate's value of each statistic of its sample, a one-column
# matrix under the name of its slot, and, for a recipe that asks for it,
# the first row of B that the sample reads (`sample_first_row`). NA
# throughout when the replicate has no sample (it was not refitted), a mass
# of the sample is unknown (a q read where the replicate has no estimate) or
# the statistic cannot be computed on the resample (then with the failure's
# text as attribute "failure").
replicate_statistics <- function(inputs, data, idx) {
  out <- list()
  for (name in names(data$statistics)) {
    recipe <- data$statistics[[name]]
    first_row <- isTRUE(recipe$first_row)
    got <- if (!is.null(inputs)) {
      sample_statistic_value(recipe, inputs, idx, strict = FALSE, first_row = first_row)
    }
    value <- if (first_row) got$value else got
    failure <- if (inherits(value, "statistic_failure")) value$text
    if (!is.numeric(value)) value <- rep(NA_real_, recipe$length)
    out[[name]] <- matrix(value, recipe$length, 1L)
    # what went wrong, for the bootstrap's report (user-statistic.R)
    attr(out[[name]], "failure") <- failure
    if (first_row) {
      out$sample_first_row <- matrix(if (is.null(got)) NA_real_ else got$first_row, 1L, 1L)
    }
  }
  out
}

# The coefficients of the replicate's outcome model, kept so that the
# replicate's sample can be rebuilt without refitting (boot-replay.R); a
# p x 1 matrix, NA when the model could not be fitted.
replicate_censoring_coef <- function(refit, data) {
  censoring_kept(data$censoring$treatment, refit$censoring, data$censoring$subjects)
}

# Values a failure of the pseudo-inverse leaves alone: they do not depend on
# B.
boot_unblanked <- c("censoring_coef", "sample_first_row")

# The statistics of a replicate whose pseudo-inverse failed at the grid
# positions `failed` (1-based, at least one). B keeps the rows that the
# fit's failure rule (valid_positions()) says are estimates. The statistics of
# the weighted sample, `sample_statistics` (the slots of the payload's
# recipes), read B only from row `sample_first_row` on, so they stand when
# every failure lies before that row, and are blanked whole otherwise. Any
# other statistic is blanked throughout unless a rule for it is added here.
boot_blank <- function(stats, failed, sample_statistics = character()) {
  last <- max(failed)
  sample_stands <- isTRUE(last < stats$sample_first_row[1L])
  for (name in setdiff(names(stats), boot_unblanked)) {
    x <- stats[[name]]
    if (name == "B") {
      x[!valid_positions(nrow(x), failed), ] <- NA_real_
    } else if (!(name %in% sample_statistics && sample_stands)) {
      x[] <- NA_real_
    }
    stats[[name]] <- x
  }
  stats
}
