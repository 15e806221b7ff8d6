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
# B that the replicate's survival curve reads is one.
# Everything in boot_statistics() runs on the workers, once per replicate.
# Inputs that must be rebuilt from the resample before the refit (censoring
# weights estimated from the data, for one) belong in boot_refit(), with what
# they are rebuilt from added to boot_data().

# The statistics of one replicate: the refit `refit` on rows `idx` of `data`.
boot_statistics <- function(refit, data, idx) {
  c(list(B = refit$B[seq_len(data$J), , drop = FALSE]),
    replicate_survival(refit, data, idx))
}

# The fit's own values of the statistics. B has no estimate at the last grid
# position where the pseudo-inverse failed nor at any earlier one: the
# recursion restarted from zero below the failure. `survival_times` are the
# times at which the replicates keep their curves (boot_data()).
boot_estimates <- function(fit, survival_times = survival_band_times(fit)) {
  J <- length(fit$qtime)
  B <- fit$B[seq_len(J), , drop = FALSE]
  B[!fit_valid(fit), ] <- NA
  c(list(B = B), survival_estimate(fit, survival_times))
}


# The statistics of a replicate whose pseudo-inverse failed at the grid
# positions `failed` (1-based, at least one). A failure at position k leaves
# B at k at zero and restarts the backward recursion below it, so the rows of
# B at positions 1..k are no estimate; later rows are. The survival curve
# reads B only from row `survival_first_row` on, so it stands when every
# failure lies before that row, and is blanked whole otherwise. Any other
# statistic is blanked throughout unless a rule for it is added here.
boot_blank <- function(stats, failed) {
  last <- max(failed)
  curve_stands <- isTRUE(last < stats$survival_first_row[1L])
  for (name in names(stats)) {
    x <- stats[[name]]
    if (name == "B") {
      x[seq_len(last), ] <- NA_real_
    } else if (!(name == "survival" && curve_stands)) {
      x[] <- NA_real_
    }
    stats[[name]] <- x
  }
  stats
}
