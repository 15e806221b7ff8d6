# qbridge_sample(): the weighted sample of a fit as a data frame, an answer
# of its own (R/answer.R); the sample itself is made in R/sample.R.

#' The weighted sample behind every answer of a fit
#'
#' A q-bridge fit defines a weighted sample of event times that stands for
#' the whole population, free of truncation and censoring. The survival
#' curve of [qbridge_survival()], its quantiles, [qbridge_rmst()] and
#' [qbridge_coxph()] are weighted statistics of it, and
#' `qbridge_boot(fit, R, statistic = )` bootstraps any function of it.
#'
#' @section The rows:
#' * For a fit without censoring or with `ipcw = "km"`, one row per event:
#'   the subject's exit time `X_i` with the mass `w_i d_i q_i`, its case
#'   weight times its censoring weight (`d_i = 1 / G((X_i - Q_i)-)` under
#'   `"km"`, 1 otherwise) times its truncation weight `q_i`. Censored
#'   subjects have no row: the events' censoring weights stand in for them.
#' * For `ipcw = "outcome"`, one row per event with the mass `w_i q_i`;
#'   and each censored subject spread over its future under the outcome
#'   model, weighted by `q`: the mass `w_i q_i(u) (S_i(u-) - S_i(u)) /
#'   S_i(X_i)` at the model's event times `u` after its exit. Its mass
#'   beyond the model's last event time `u_last` is one row at `u_last` (at
#'   its exit, if that is later) with `event = FALSE`: the sample does not
#'   say when those events happen, and a curve of the sample stays above 0.
#'
#' @section Coarsening:
#' Under `ipcw = "outcome"` a censored subject has a row at every support
#' point after its exit, so the sample has about (censored subjects) x
#' (support points) rows. The support is every event time of the outcome
#' model when there are at most `getOption("Selvarin.sample_support", 2000)`
#' of them and the rows stay within `getOption("Selvarin.sample_rows")`
#' (by default `max(2e5, 20 n)` for `n` subjects); otherwise fewer, at
#' evenly spaced quantiles of the event times (the last always among them).
#' An answer's own times (those of a curve, `tau`) are added to the support
#' and count against `Selvarin.sample_support`.
#' The mass that falls between two support points is put at one time
#' between them, the middle one of the model's event times there (at the
#' later support point for a subject that exits after that middle one). The
#' curve of the sample is then exact at the support points and off by at
#' most the mass of one support interval in between; `attr(, "support")`
#' holds the points and `attr(, "coarsened")` says whether some event times
#' were left out. With a sample of 100,000 subjects (65% censored) the rows take
#' about a quarter of the memory of the fit's inputs (see `bench/README.md`
#' in the package sources).
#'
#' The built-in answers sum the censored subjects' rows over the groups they
#' compare (the strata of a curve, the covariate patterns of a Cox model),
#' which leaves their value unchanged and needs far fewer rows, so they use
#' the finest support (`Selvarin.sample_support` points) and add the times
#' they report.
#'
#' @param fit A fit from [qbridge()] or [qbridge_fit()], without censoring or
#'   with `ipcw = "outcome"` or `ipcw = "km"`.
#' @param data `NULL`, or a data frame with further variables to add to the
#'   sample, holding the rows of the data the fit was made from (matched by
#'   row name).
#' @return A data frame with one row per piece of mass: `time`, `mass`,
#'   `event` (`FALSE` for the mass beyond the outcome model's last event
#'   time), `subject` (the row of the data the mass belongs to: its row name,
#'   as an integer when the row names are numbers) and the covariates of the
#'   data (the variables of the fit's formula, or the columns of `Z` for a
#'   fit from [qbridge_fit()], and those of `data`). Rows are in order of
#'   time. Attributes: `"support"`, `"coarsened"` and `"censoring"` (the
#'   fit's censoring method). A subject whose `q` is `NA` (the fit has no
#'   estimate at its exit) gives `NA` masses, with a warning. Attribute
#'   `"diagnostics"`: the warnings the call raised, the fit's own
#'   (`fit$warnings`) again and `"qbridge_mass_concentration"` when one
#'   subject holds more than 10% of the mass.
#' @seealso [qbridge_boot()] to bootstrap a statistic of the sample.
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 100)
#' s <- qbridge_sample(fit)
#' head(s)
#' # the weighted mean event time of z = 1, up to the censored mass
#' with(subset(s, z == 1 & event), sum(mass * time) / sum(mass))
#' @export
qbridge_sample <- function(fit, data = NULL) {
  a <- answer_start(fit, "qbridge_sample()")
  covariates <- fit_covariates(fit, data)
  a <- answer_rows(a, unit = seq_len(a$n), sum_units = FALSE)
  a <- answer_diagnose(a, "the weighted sample")
  out <- sample_frame(a$rows, seq_len(a$n), fit_subject_ids(fit), covariates)
  structure(out, support = a$support$points, coarsened = a$support$coarsened,
            censoring = fit$censoring$method, diagnostics = a$diagnostics)
}
