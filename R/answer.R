# The one path of every answer built from a fit.
#
# Every answer of the package (the survival curve, curves by group and
# conditional curves, their quantiles, restricted means, Cox coefficients,
# the weighted sample itself and a user's statistic) is a statistic of the
# fit's weighted sample (R/sample.R). Each takes the same steps, in
# this order, through the functions below:
#
#   answer_start()     check the fit, take its sample's inputs, and the
#                      strata of `by` (one stratum without);
#   answer_rows()      the support of the censored subjects' spread (with
#                      the answer's own times) and the rows of the sample,
#                      summed within units; a warning when some mass is
#                      unknown;
#   answer_diagnose()  the fit's diagnostics raised again, and the
#                      concentration of each stratum's mass: what the answer
#                      rests on, raised once per call and kept on the result;
#   new_recipe()       the answer as a statistic of the sample, which the
#                      bootstrap's replicates recompute (R/statistic.R);
#   answer_replay()    its bands from the replicates the fit carries.
#
# An answer never decides about the censoring itself: the sample's rows
# dispatch on the fit's censoring (R/censoring.R).

# The fit, its sample's inputs and the strata: `code`, each subject's
# stratum (1 without `by`), `labels` (NULL without `by`) and `n_strata`.
# `what` names the answer in a refusal.
answer_start <- function(fit, what, by = NULL, data = NULL) {
  check_sample_fit(fit, what)
  inputs <- fit_curve_inputs(fit)
  n <- length(inputs$exit)
  strata <- sample_strata(fit, by, data)
  list(fit = fit, inputs = inputs, n = n,
       code = if (is.null(strata)) rep(1L, n) else strata$code,
       labels = strata$labels,
       n_strata = if (is.null(strata)) 1L else length(strata$labels))
}

# The support and the rows of the sample, with the units `unit` (the strata
# by default) summed when `sum_units`; `times` are the answer's own times,
# at which the sample is exact. Warns once when some subject's mass is
# unknown (its q is NA), unless `warn_na` is FALSE (the answer refuses
# such a sample itself).
answer_rows <- function(a, times = NULL, unit = a$code, sum_units = TRUE, warn_na = TRUE) {
  a$support <- sample_support(a$inputs, unit = unit, times = times)
  a$rows <- sample_rows(a$inputs, a$support$points, unit = unit, sum_units = sum_units)
  if (warn_na && anyNA(a$rows$subject_mass)) warn_curve_na(sum(is.na(a$rows$subject_mass)), a$fit)
  a
}

# What the answer rests on, said once per call: the fit's own diagnostics
# raised again (the treatment of censoring the data cannot support, weights
# below 1, ...: fit$warnings), the disagreement of the candidate answers
# beyond the follow-up of a censored fit ("qbridge_beyond_followup",
# R/followup-window.R), and one warning for each stratum whose mass
# one subject holds too much of ("qbridge_mass_concentration", naming the
# answer as `label`, and the stratum). Returns `a` with `diagnostics`, the
# conditions raised, which the answer keeps, and `mass`, each stratum's
# mass_summary() (ess, max_share). `mass` are the subjects' masses the
# answer rests on: all of each by default, that beyond t0 for a
# conditional curve.
answer_diagnose <- function(a, label, mass = a$rows$subject_mass) {
  names <- rownames(a$fit$inputs$Z)
  if (!is.null(names)) names(mass) <- names
  raised <- collect_warnings({
    raise_fit_warnings(a$fit)
    warn_beyond_followup(a$fit)
    lapply(seq_len(a$n_strata), function(g) {
      warn_mass_concentration(mass[a$code == g],
                              if (is.null(a$labels)) label else
                                sprintf("%s of %s", label, a$labels[g]))
    })
  })
  a$mass <- raised$value
  a$diagnostics <- if (length(raised$warnings)) raised$warnings
  a
}

# The fit's diagnostics, raised again as they were raised when it was made.
raise_fit_warnings <- function(fit) {
  for (w in fit$warnings) warning(w)
  invisible(fit$warnings)
}

# The conditions an answer raised, kept on it as its attribute
# "diagnostics" (none when it raised none).
with_diagnostics <- function(x, diagnostics) {
  attr(x, "diagnostics") <- if (length(diagnostics)) diagnostics
  x
}

# The recipe's value on the fit's own sample (the rows of answer_rows()).
answer_estimate <- function(a, recipe) {
  recipe$fun(a$rows, seq_len(a$n), recipe$extra)
}

# The bands of the recipe from the replicates the fit carries, NULL when it
# carries none (boot_replay(); with `cov`, their covariance too).
answer_replay <- function(fit, recipe, estimate, cov = FALSE) {
  if (is.null(fit$boot$replicates)) return(NULL)
  boot_replay(fit, recipe, estimate, cov)
}

# The band columns of a table of estimates: the bootstrap's standard error
# and limits (from boot_replay() or the bands a bootstrap kept).
band_columns <- function(band) {
  data.frame(std.err = unname(band$se), lower = unname(band$lower),
             upper = unname(band$upper))
}

# A stratum whose sample has no mass has no curve (under ipcw = "km", a
# stratum without events).
check_strata_mass <- function(samples, labels) {
  empty <- which(vapply(samples, function(s) isTRUE(s$total == 0), logical(1)))
  if (length(empty)) {
    qbridge_abort(sprintf(paste0(
      "%s has no mass in the weighted sample (no events), so it has no curve; ",
      "group the subjects differently with `by`."),
      if (is.null(labels)) "the fit" else paste("stratum", labels[empty[1L]])), "by")
  }
  invisible()
}

warn_curve_na <- function(n_na, fit = NULL) {
  qbridge_warn(sprintf(paste0(
    "%d %s fall at or before a grid time where the fit has no estimate (the ",
    "pseudo-inverse failed there or later), so %s weight q is unknown and the ",
    "survival curve is NA%s"), n_na,
    plural(n_na, "subject's mass", "subjects' masses"), plural(n_na, "its", "their"),
    if (is.null(fit)) "; see fit$failed." else paste0(" at every time. ", explain_failed_curve(fit))),
    class = "qbridge_survival_na")
}

# confint() of an answer's bootstrap intervals: a matrix of the limits
# named by `terms` and by the level's percentages, as stats::confint()
# gives it. `replay` holds what the answer kept of its replicates
# (boot_replay(): level, type, estimate and values). At the bootstrap's
# level the limits are the answer's own, `lower` and `upper`; at another,
# `at_level(replay)` forms them from the replicates' values at that level,
# as the bands were formed (replay_bands()). An answer without bands, or
# without the values, is refused with the call that gives one.
band_confint <- function(terms, lower, upper, replay, level, at_level) {
  boot_level <- replay$level
  if (is.null(boot_level)) {
    qbridge_abort(paste0("the answer has no bootstrap intervals; bootstrap the fit with ",
                         "qbridge_boot() and ask again."), "object")
  }
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    qbridge_abort("`level` must be a single probability between 0 and 1, for example 0.9.",
                  "level")
  }
  if (!isTRUE(all.equal(level, boot_level))) {
    if (is.null(replay$values)) {
      qbridge_abort(sprintf(paste0(
        "the answer keeps its intervals at level %s only, not its replicates' values; ",
        "for `level` = %s make it again from the bootstrapped fit, or bootstrap the fit ",
        "with qbridge_boot(fit, level = ) and the same seed."),
        format(boot_level), format(level)), "level")
    }
    limits <- at_level(utils::modifyList(replay, replay_bands(replay$values, replay$estimate,
                                                              level, replay$type)))
    lower <- limits$lower
    upper <- limits$upper
  }
  alpha <- (1 - level) / 2
  out <- cbind(unname(lower), unname(upper))
  dimnames(out) <- list(terms, paste(format(100 * c(alpha, 1 - alpha), trim = TRUE,
                                            scientific = FALSE, digits = 3), "%"))
  out
}

# vcov() of an answer: the covariance of its values over the bootstrap's
# replicates, named by `terms`; refused without a bootstrap.
band_vcov <- function(terms, cov) {
  if (is.null(cov)) {
    qbridge_abort(paste0("the answer has no bootstrap covariance; bootstrap the fit with ",
                         "qbridge_boot() and ask again."), "object")
  }
  dimnames(cov) <- list(terms, terms)
  cov
}
