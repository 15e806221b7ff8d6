# The statistic path: a statistic of the weighted sample (R/sample.R) as a
# recipe that the fit evaluates on its own sample and every bootstrap
# replicate on its own. The bootstrap (R/boot-*.R) knows recipes only, never
# the answer they make: the answers (R/answer.R and the files of each
# answer) build their recipes here, and a user's statistic is one too.
#
# A recipe, new_recipe(), holds `fun(rows, idx, extra)`, which maps the rows
# of a sample on `support` to a numeric vector of `length` values; the rows'
# units are `unit[idx]` (the subjects' positions when `unit` is NULL),
# summed within units when `sum` is TRUE; `idx` are the rows of the data
# behind the sample's subjects. Optional: `names` of the values; `first_row`
# TRUE to have a replicate report the first row of B its sample reads
# (sample_first_row()), which decides what a failure of its pseudo-inverse
# leaves standing; `bands(band, estimate, level, type, extra)` to finish
# the bands the bootstrap forms of it. The recipe travels to the bootstrap's
# workers: its functions are the package's own (or the user's statistic),
# never closures over a fit, which would travel with them. `identity`, what
# a checkpoint knows it by and how a difference is said
# (boot_fingerprints()): a list of parts, each list(label, value).
#
# A recipe with `reads = "inputs"` is a statistic of what the sample is made
# from rather than of its rows: `fun(inputs, idx, extra)` gets the inputs of
# fit_curve_inputs() or replicate_sample_inputs() (the subjects' entries,
# exits and status, their Z, B and the censoring built for them), for an
# answer that refits a model of its own in every replicate. It has no
# support, and NA in B must give NA in its values.

new_recipe <- function(fun, support, unit = NULL, sum = FALSE, extra = list(),
                       length = NA_integer_, names = NULL, first_row = FALSE,
                       bands = NULL, identity = NULL, reads = c("rows", "inputs")) {
  reads <- match.arg(reads)
  stopifnot(is.function(fun), is.numeric(support), is.list(extra),
            reads == "rows" || !first_row)
  structure(list(fun = fun, support = support, unit = unit, sum = sum,
                 extra = extra, length = as.integer(length), names = names,
                 first_row = first_row, bands = bands, identity = identity,
                 reads = reads),
            class = "qbridge_recipe")
}

# The value of `recipe` on the sample of `inputs` (fit_curve_inputs() or a
# replicate's, sample.R) whose subjects are the rows `idx` of the data: NA
# throughout when a mass of the sample is unknown. With `strict` (the fit's
# own value) an error of the statistic stops the caller; in a replicate
# (`strict = FALSE`) it gives a statistic_failure() with the error's text
# (user-statistic.R), as does a value of another length. With `first_row`,
# list(value, first_row) instead (sample_first_row()).
sample_statistic_value <- function(recipe, inputs, idx, strict = TRUE, first_row = FALSE) {
  if (identical(recipe$reads, "inputs")) {
    return(checked_statistic_value(recipe, inputs, idx, strict))
  }
  unit <- if (!is.null(recipe$unit)) recipe$unit[idx]
  rows <- sample_rows(inputs, recipe$support, unit, sum_units = isTRUE(recipe$sum),
                      totals = first_row)
  value <- if (anyNA(rows$mass)) {
    rep(NA_real_, recipe$length)
  } else {
    checked_statistic_value(recipe, rows, idx, strict)
  }
  if (!first_row) return(value)
  list(value = value, first_row = sample_first_row(inputs$exit_rows, rows$subject_mass,
                                                   length(inputs$qtime)))
}

# The recipe's function on `x` (the rows of a sample, or its inputs):
# strictly, or in a replicate as a number of the recipe's length or a
# statistic_failure().
checked_statistic_value <- function(recipe, x, idx, strict) {
  if (strict) return(recipe$fun(x, idx, recipe$extra))
  got <- tryCatch(suppressWarnings(recipe$fun(x, idx, recipe$extra)),
                  error = function(e) statistic_failure(statistic_error_text(e)))
  if (is.numeric(got) && length(got) == recipe$length) {
    as.double(got)
  } else if (inherits(got, "statistic_failure")) {
    got
  } else {
    statistic_failure(sprintf("it returned %s, where the fit's sample gave %d %s",
                              describe_value(got), recipe$length,
                              plural(recipe$length, "number")))
  }
}

# What a statistic returned, in words.
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  sprintf("an object of class %s and length %d", class(value)[1L], length(value))
}

# An error of the statistic in one line: its message, and the call it came
# from when that is not the statistic itself.
statistic_error_text <- function(e) {
  text <- conditionMessage(e)
  call <- conditionCall(e)
  where <- if (!is.null(call)) paste(deparse(call, nlines = 1L), collapse = "")
  if (!is.null(where) && !startsWith(where, "extra$f(") && nchar(where) <= 60L) {
    text <- sprintf("in %s: %s", where, text)
  }
  text
}

# What a replicate's statistic gave instead of a value: the error it
# raised, or a value of another shape.
statistic_failure <- function(text) structure(list(text = text), class = "statistic_failure")

# The recipe's value on the fit's own sample, named.
recipe_estimate <- function(fit, recipe) {
  value <- sample_statistic_value(recipe, fit_curve_inputs(fit), seq_along(fit_exit(fit)))
  names(value) <- recipe$names
  value
}

# The first row of B that a sample reads: it depends on B only through the q
# of the subjects with a mass, each read at the row of its exit time (`rows`)
# or, for a censored subject whose mass the outcome model spreads beyond its
# exit, at later rows; J + 1, the zero start of the recursion, when none is
# read.
sample_first_row <- function(rows, mass, J) {
  as.double(min(rows[mass != 0 | is.na(mass)], J + 1L))
}

# --- The sample's survival function, kept by the bootstrap ------------------
#
# qbridge_boot() keeps every replicate's survival function of its sample at
# the band times (survival_band_times()), which are event times of the fit.
# Every curve, the fit's and each replicate's, is flat from one event time
# of the fit to the next (a replicate's events are some of the fit's) and 1
# before the first, so the band at a time t is the band at any band time in
# the same interval between consecutive event times (R/survival-bands.R).

# The fit's distinct event times, the default times of qbridge_survival().
survival_times <- function(fit) {
  status <- fit_status(fit)
  exit <- fit_exit(fit)
  sort(unique(if (is.null(status)) exit else exit[status == 1]))
}

# The times at which the bootstrap keeps every replicate's curve: those of
# the fit's default curve (curve_default_times(): every distinct event time,
# or under ipcw = "outcome" at most `Selvarin.curve_times` of them), so that
# qbridge_survival(fit) reads its bands rather than rebuild every replicate's
# sample; but when R replicates at that many times would hold more than
# `max_cells` values, `max_times` of the event times at evenly spaced
# quantiles (quantile_grid(); the last always among them), so that a
# bootstrap of a million subjects keeps R x max_times values rather than
# R x n. And for each of `times` (those asked of qbridge_boot()) the last
# event time at or before it: a curve at that event time is the curve at
# the time asked for.
survival_band_times <- function(fit, times = NULL, R = 1L,
                                max_times = getOption("Selvarin.survival_band_times", 500L),
                                max_cells = getOption("Selvarin.replay_cells", 2e7)) {
  jumps <- survival_times(fit)
  shown <- curve_default_times(fit$censoring, jumps, NULL)
  kept <- if (as.double(R) * length(shown) <= max_cells) shown else quantile_grid(jumps, max_times)
  if (length(times) == 0L) return(kept)
  at <- findInterval(times, jumps)
  sort(unique(c(kept, jumps[at[at > 0L]])))
}

# The survival function of the whole sample at the band times (those of
# survival_band_times() for `times` and `R` replicates), as a recipe: the
# sample summed into one unit, exact at those times.
sample_curve_recipe <- function(fit, times = NULL, R = 1L) {
  band_times <- survival_band_times(fit, times, R)
  new_recipe(sample_curve, support = band_times, unit = rep(1L, length(fit_exit(fit))),
             sum = TRUE, extra = list(times = band_times), length = length(band_times),
             names = format_times(band_times), first_row = TRUE,
             identity = list(list(label = "different `times`", value = band_times)),
             bands = sample_curve_band)
}

sample_curve <- function(rows, idx, extra) {
  stratum_surv(stratum_samples(rows, 1L)[[1L]], extra$times)
}

# The bands of sample_curve_recipe(), from those the bootstrap forms.
sample_curve_band <- function(band, estimate, level, type, extra) {
  survival_boot_band(band, estimate, level, type, extra$times)
}

# The band of the curve as qbridge_boot() keeps it: for type = "normal" the
# limits are formed on the log(-log) scale; `time` holds the band times.
survival_boot_band <- function(band, estimate, level, type, times) {
  if (type == "normal") {
    limits <- loglog_normal_limits(estimate, band$se, level)
    band$lower[] <- limits$lower
    band$upper[] <- limits$upper
  }
  band$time <- times
  band
}

# Normal limits for survival probabilities `surv` with bootstrap standard
# errors `se`, formed on the scale of log(-log(surv)) and taken back, as
# survival::survfit() forms its "log-log" bands: the limits stay in [0, 1].
# The standard error on that scale is se / (surv |log surv|) (delta method).
# Where surv is 0 or 1, or se is 0, the band is the point itself; NA where
# surv or se is NA.
loglog_normal_limits <- function(surv, se, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  spread <- exp(z * se / (surv * -log(surv)))
  lower <- surv^spread
  upper <- surv^(1 / spread)
  point <- which(surv == 0 | surv == 1 | se == 0)
  lower[point] <- surv[point]
  upper[point] <- surv[point]
  list(lower = lower, upper = upper)
}
