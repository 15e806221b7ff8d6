# A user's own statistic of the weighted sample, bootstrapped by
# qbridge_boot(fit, R, statistic = ): a function of the data frame that
# qbridge_sample() returns, giving a numeric vector. Its recipe goes
# through the one statistic path of the bootstrap (boot-statistics.R); in a
# replicate it gets the replicate's sample, whose `subject` and covariates
# are those of the rows of the data the resample drew.

# The recipe of `statistic` for `fit` and its value on the fit's own
# sample: list(recipe, estimate, diagnostics). The fit's value fixes the statistic's length
# and names; an error there stops qbridge_boot() before any replicate runs.
user_statistic_recipe <- function(fit, statistic, data = NULL) {
  if (!is.function(statistic)) {
    qbridge_abort(paste0("`statistic` must be a function of the weighted sample (a data ",
                         "frame, see qbridge_sample()) that returns a numeric vector, ",
                         "for example function(s) sum(s$mass * (s$time > 5)) / sum(s$mass)."),
                  "statistic")
  }
  a <- answer_start(fit, "`statistic`")
  n <- a$n
  a <- answer_rows(a, unit = seq_len(n), sum_units = FALSE, warn_na = FALSE)
  extra <- list(f = statistic, ids = fit_subject_ids(fit),
                covariates = fit_covariates(fit, data))
  recipe <- new_recipe(user_statistic_value, support = a$support$points, extra = extra)
  rows <- a$rows
  if (anyNA(rows$mass)) {
    qbridge_abort(paste0("the fit's weighted sample has unknown masses (some q is NA, ",
                         "see fit$failed), so `statistic` cannot be computed on it."),
                  "statistic")
  }
  a <- answer_diagnose(a, "the weighted sample of `statistic`")
  value <- user_statistic_value(rows, seq_len(n), extra)
  if (!is.numeric(value) || length(value) == 0L || !is.null(dim(value))) {
    qbridge_abort(sprintf(paste0(
      "`statistic` must return a numeric vector (of one or more values); on the ",
      "fit's sample it returned %s."), describe_value(value)), "statistic")
  }
  recipe$length <- length(value)
  estimate <- as.double(value)
  names(estimate) <- if (!is.null(names(value))) names(value) else
    if (length(value) == 1L) "statistic" else paste0("statistic", seq_along(value))
  list(recipe = recipe, estimate = estimate, diagnostics = a$diagnostics)
}

describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  sprintf("an object of class %s and length %d", class(value)[1L], length(value))
}

# The statistic on the rows of a sample (R/sample.R) kept per subject.
user_statistic_value <- function(rows, idx, extra) {
  extra$f(sample_frame(rows, idx, extra$ids, extra$covariates))
}

# The table qbridge_boot() keeps in fit$boot$statistic, with the
# diagnostics of the fit's sample that the call raised.
user_statistic_table <- function(estimate, band, diagnostics) {
  out <- cbind(data.frame(term = names(estimate), estimate = unname(estimate)),
               band_columns(lapply(band, function(m) m[, 1L])))
  with_diagnostics(out, diagnostics)
}
