# The weighted sample's rows of the censored subjects of a fit with
# ipcw = "latent" (R/censoring-latent.R): each censored subject spread over
# its future under the latent-factor model, q-weighted, on the same support
# of event times and by the same walk as under "outcome" (R/sample.R), with
# the subject's conditional survival a mixture over its posterior of the
# factor (latent_conditional_surv()). The mass beyond the last event time
# is a censored row there.

spread_support.censoring_latent <- function(censoring, inputs, unit, times, max_points,
                                            max_rows) {
  event_time_support(censoring$model$time, censoring$status, inputs, unit, times,
                     max_points, max_rows)
}

# Subject by subject, summed within units when `sum_units`.
# O(n_censored x breaks x support points of the factor).
censored_spread.censoring_latent <- function(censoring, inputs, support, unit, sum_units,
                                             totals) {
  censored <- which(censoring$status == 0 & inputs$weights > 0)
  model <- censoring$model
  exit <- inputs$exit[censored]
  if (length(censored) == 0L) return(c(empty_spread(unit), list(censored = censored)))
  layout <- spread_frame(model$time, exit, inputs$qtime, support)
  ord <- layout$ord
  subjects <- latent_subjects(model, censored[ord], layout$x_sorted)
  at_break <- latent_cumhaz(model, layout$breaks)
  after <- function(cols, r) {
    idx <- seq_len(r)
    vapply(cols, function(l) latent_conditional_surv(subjects, idx, at_break[l, ]),
           numeric(r))
  }
  spread <- spread_subjects(layout, after, inputs$weights[censored],
                            inputs$Z[censored, , drop = FALSE], inputs$B, inputs$valid_rows,
                            unit[censored], sum_units, totals)
  c(spread, list(censored = censored))
}
