#' Hazard ratios in the population, from the weighted sample of a fit
#'
#' Fits the Cox model of [survival::coxph()] to the weighted sample of the
#' fit
#' ([qbridge_sample()]), which stands for the whole population free of
#' truncation and censoring: follow-up from time 0, every row an event at its
#' time except the mass beyond the outcome model's last event time (censored
#' there, under `ipcw = "outcome"`), and case weights equal to the masses.
#' The coefficients estimate those of a Cox model of the event time in the
#' population, where a delayed-entry `coxph(Surv(Q, X, status) ~ ...)`
#' answers for the truncated sample, which differs from the population when
#' truncation depends on covariates that the model leaves out.
#'
#' Ties are handled by Breslow's method: the masses at one time are the
#' jump of the weighted sample there, not separate events, and with
#' Breslow's method rows of the same time and covariates may be summed
#' without changing the fit. The sample's censored subjects are summed
#' within the patterns of the model's variables, so a model of a few
#' categorical variables fits on few rows; with a continuous variable every
#' subject has a pattern of its own, and the sample may be coarsened (see
#' the section Coarsening of [qbridge_sample()]).
#'
#' The model is fitted by [survival::coxph.fit()], the routine that
#' `coxph(Surv(time, event) ~ terms, weights = mass, ties = "breslow")`
#' calls, so that a fit to a large sample costs no more than the fit. The
#' standard errors that `coxph()` would report for the weighted sample are
#' not valid: the masses are estimated. Intervals come from the bootstrap:
#' when the fit carries replicates ([qbridge_boot()]), the model is refitted
#' to every replicate's weighted sample, rebuilt from the coefficients it
#' kept and its resample (its truncation and censoring weights as refitted
#' in the replicate), and the intervals are the replicates' percentile
#' intervals (or, for `type = "normal"`, the estimate plus or minus the
#' normal quantile times their standard deviation). That costs `R` fits of
#' `coxph()` and runs under the [future::plan()] in effect.
#'
#' @param fit A fit from [qbridge()] or [qbridge_fit()], without censoring or
#'   with `ipcw = "outcome"` or `ipcw = "km"`.
#' @param formula A one-sided formula of the model's terms, such as
#'   `~ sex + age`; its variables are taken from the fit (the variables of
#'   its formula) or from `data`. The terms are those of
#'   [survival::coxph()]: `strata(g)` fits a baseline hazard for each
#'   stratum; factors, interactions and splines are expanded by
#'   [stats::model.matrix()], a term whose basis depends on the data (the
#'   knots of `splines::ns()`, the centre of `poly()`) computed once from
#'   the fit's subjects, one row each; a column that `coxph()` cannot
#'   estimate is `NA`, with a warning of class `"qbridge_dropped_column"`
#'   that names it. `cluster()`, `tt()`, `frailty()`, `ridge()`,
#'   `pspline()`, `offset()` and `strata()` inside an interaction are
#'   refused.
#' @param data `NULL`, or the data frame the fit was made from, for
#'   variables that the fit's formula does not hold (rows matched by row
#'   name).
#' @param method `"weights"`, the only one: the Cox model of the weighted
#'   sample. `"dr"` is refused: the doubly robust terms of
#'   `qbridge_survival(method = "dr")` estimate means of functions of the
#'   event time (a curve, a restricted mean), and a hazard ratio solves the
#'   partial likelihood's score, which they do not augment. Compare groups
#'   doubly robustly with `qbridge_survival(method = "dr", by = )` and
#'   `qbridge_rmst(method = "dr", by = )`.
#' @return An object of class `"qbridge_coxph"`: a list with `coefficients`,
#'   `table` (a data frame with `term`, `estimate`, `hr` = exp(estimate),
#'   and with bands `std.err`, `lower`, `upper`, `hr.lower` and `hr.upper`),
#'   with bands `var` (the covariance of each pair of coefficients over the
#'   replicates that gave both, which [vcov()] returns) and `replicates`
#'   (the replicates' coefficients, from which [confint()] forms intervals
#'   at another level),
#'   `formula`, `n` (subjects), `rows` (rows of the sample the model was
#'   fitted to), `strata` (the labels of its strata, `NULL` without), with
#'   bands `level`, `type`, `R` and `R_used`, and
#'   `diagnostics`: the warnings the call raised, the fit's own
#'   (`fit$warnings`) again and `"qbridge_mass_concentration"` when one
#'   subject holds more than 10% of the sample's mass.
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' qbridge_coxph(fit, ~ z + x)
#' # a baseline hazard for each value of z
#' qbridge_coxph(fit, ~ x + strata(z))
#' # the delayed-entry Cox model of the truncated sample, for comparison
#' survival::coxph(survival::Surv(Q, TT, status) ~ z + x, data = registry_sim)
#' @export
qbridge_coxph <- function(fit, formula, data = NULL, method = "weights") {
  check_sample_fit(fit, "qbridge_coxph()")
  check_coxph_method(method)
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_abort("qbridge_coxph() fits a Cox model with the survival package; install it.",
                  "formula")
  }
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 2L) {
    qbridge_abort(paste0("`formula` must be a one-sided formula of the model's terms, ",
                         "for example ~ sex + age."), "formula")
  }
  terms <- cox_terms(formula, "formula")
  covariates <- fit_covariates(fit, data)
  patterns <- coxph_patterns(formula, covariates)
  a <- answer_start(fit, "qbridge_coxph()")
  a <- answer_rows(a, unit = patterns$code)
  extra <- coxph_design(terms, covariates, patterns)
  # patterns of one subject each need no sums in a replicate either
  recipe <- new_recipe(coxph_on_sample, support = a$support$points, unit = patterns$code,
                       sum = anyDuplicated(patterns$code) > 0L, extra = extra)
  estimate <- answer_estimate(a, recipe)
  warn_dropped_columns(names(estimate)[is.na(estimate)], "the Cox model of qbridge_coxph()",
                       "formula")
  recipe$length <- length(estimate)
  a <- answer_diagnose(a, "the Cox model's weighted sample")
  replay <- answer_replay(fit, recipe, estimate, cov = TRUE)
  structure(list(coefficients = estimate, table = coxph_table(estimate, replay),
                 var = replay$cov, replicates = replay$values,
                 formula = formula, level = replay$level, type = replay$type,
                 R = replay$R, R_used = replay$R_used, n = a$n,
                 rows = sum(a$rows$mass > 0), strata = extra$strata_labels,
                 diagnostics = a$diagnostics),
            class = "qbridge_coxph")
}

# Only the weighted sample has hazard ratios here. The doubly robust terms
# estimate means of functions of the event time, E nu(T*): a curve, a
# restricted mean. A hazard ratio solves the partial likelihood's score,
# whose risk-set averages are ratios of such means over a continuum of
# times and covariates, and no augmentation of that score is made here.
check_coxph_method <- function(method) {
  method <- check_choice(method, c("weights", "dr"), "method")
  if (method == "dr") {
    qbridge_abort(paste0(
      "`method = \"dr\"` gives curves and restricted means, not hazard ratios: the ",
      "doubly robust terms estimate means of functions of the event time, and a Cox ",
      "model's coefficients solve the partial likelihood's score, which they do not ",
      "augment. Use `method = \"weights\"` (the default) for hazard ratios, or compare ",
      "the groups doubly robustly with qbridge_survival(fit, method = \"dr\", by = ) ",
      "and qbridge_rmst(fit, tau, by = , method = \"dr\") (differences and ratios ",
      "of restricted means)."), "method")
  }
  invisible(method)
}

# The model's variables for every subject, and the patterns they form:
# `code`, each subject's pattern, and `table`, the variables of each
# pattern (one row per pattern, in order of the codes).
coxph_patterns <- function(formula, covariates) {
  vars <- all.vars(formula)
  check_kept_variables(formula, covariates, "formula")
  frame <- covariates[intersect(vars, names(covariates))]
  if (ncol(frame) == 0L) {
    qbridge_abort("`formula` names no variable of the fit; give one, for example ~ sex.",
                  "formula")
  }
  if (anyNA(frame)) {
    qbridge_abort(sprintf(paste0(
      "the variables of `formula` are NA for %d subjects; a Cox model of the ",
      "population needs them for every subject of the fit."),
      sum(!stats::complete.cases(frame))), "formula")
  }
  key <- do.call(paste, c(lapply(frame, function(v) format(v, digits = 17)), sep = "\r"))
  first <- !duplicated(key)
  table <- droplevels(frame[first, , drop = FALSE])
  rownames(table) <- NULL
  list(code = match(key, key[first]), table = table)
}

# The model's design, one row per pattern (cox-terms.R): `x`, the columns
# of its terms, their data-dependent bases computed from all the subjects'
# `covariates` (one row each) as coxph() computes them from its data; and
# with strata() terms `strata`, each pattern's stratum, and
# `strata_labels`.
coxph_design <- function(terms, covariates, patterns) {
  x <- cox_design(terms$formula, covariates, at = patterns$table)
  strata <- cox_strata(terms$strata, patterns$table, environment(terms$formula))
  if (ncol(x) == 0L) {
    qbridge_abort(paste0(
      "`formula` has no term besides strata(), so the Cox model has no ",
      "coefficient to estimate; give a term, for example ~ age + strata(sex), ",
      "or use qbridge_survival(fit, by = ) for curves by stratum."), "formula")
  }
  list(x = x, strata = if (!is.null(strata)) as.integer(strata),
       strata_labels = levels(strata))
}

# The Cox coefficients of rows summed within patterns (rows$unit the
# pattern), by survival::coxph.fit(), the fitting routine of coxph(), with
# the masses as case weights, Breslow's ties and the patterns' strata: what
# coxph(Surv(time, event) ~ terms + strata(...), weights = mass,
# ties = "breslow") estimates (NA for a column it drops), without the
# model frame and the concordance that coxph() adds, which would cost more
# than the fit. Rows of zero mass carry nothing and are left out.
coxph_on_sample <- function(rows, idx = NULL, extra) {
  keep <- rows$mass > 0
  x <- extra$x[rows$unit[keep], , drop = FALSE]
  y <- survival::Surv(rows$time[keep], as.integer(rows$event[keep]))
  strata <- if (!is.null(extra$strata)) extra$strata[rows$unit[keep]]
  fitted <- survival::coxph.fit(x, y, strata = strata, offset = NULL, init = NULL,
                                control = survival::coxph.control(),
                                weights = rows$mass[keep], method = "breslow",
                                rownames = NULL, resid = FALSE)
  stats::setNames(as.double(fitted$coefficients), colnames(x))
}

coxph_table <- function(estimate, replay) {
  out <- data.frame(term = names(estimate), estimate = unname(estimate),
                    hr = exp(unname(estimate)))
  if (!is.null(replay)) {
    out <- cbind(out, band_columns(replay))
    out$hr.lower <- exp(replay$lower)
    out$hr.upper <- exp(replay$upper)
  }
  out
}

#' @rdname qbridge_coxph
#' @param object,x A `"qbridge_coxph"` object.
#' @param ... Not used.
#' @export
coef.qbridge_coxph <- function(object, ...) object$coefficients

#' @rdname qbridge_coxph
#' @param digits Significant digits to print.
#' @export
print.qbridge_coxph <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf(paste0("Cox model of the population, fitted to the weighted sample of a ",
                     "q-bridge fit (%d subjects)\n"), x$n))
  if (!is.null(x$level)) {
    cat(sprintf("%s%% %s bootstrap intervals %s\n",
                format(100 * x$level), x$type, replicates_text(x$R_used, x$R)))
  } else {
    cat(paste0("No intervals: coxph()'s standard errors are not valid for the ",
               "weighted sample; bootstrap the fit with qbridge_boot().\n"))
  }
  if (length(x$strata)) {
    cat(sprintf("Stratified: a baseline hazard for each of %d strata (%s%s)\n",
                length(x$strata), paste(utils::head(x$strata, 4L), collapse = "; "),
                if (length(x$strata) > 4L) "; ..." else ""))
  }
  print(x$table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname qbridge_coxph
#' @param parm Coefficients, by name or position; all by default.
#' @param level The level of the intervals: by default that of the fit's
#'   bootstrap, the table's own; at another level they are formed from the
#'   same replicates by the same method.
#' @return `confint()`: the bootstrap intervals of the coefficients, a
#'   matrix as [stats::confint()] gives it. `vcov()`: their bootstrap
#'   covariance. Both refuse a model without bands. [broom::tidy()]: `term`,
#'   `estimate`, `std.error` (the bootstrap standard error), `conf.low` and
#'   `conf.high` (with `exponentiate = TRUE` the estimate and the limits
#'   as hazard ratios, as broom's tidier of a `coxph` gives them);
#'   [broom::glance()]: `n` and `nobs` (subjects), `sample.rows` (rows of
#'   the sample the model was fitted to), `replicates` and
#'   `replicates.used`.
#' @export
confint.qbridge_coxph <- function(object, parm, level = object$level, ...) {
  replay <- list(level = object$level, type = object$type,
                 estimate = object$coefficients, values = object$replicates)
  out <- band_confint(names(object$coefficients), object$table$lower, object$table$upper,
                      replay, level, at_level = identity)
  if (missing(parm)) out else out[parm, , drop = FALSE]
}

#' @rdname qbridge_coxph
#' @export
vcov.qbridge_coxph <- function(object, ...) band_vcov(names(object$coefficients), object$var)

#' @rdname qbridge_coxph
#' @param exponentiate For `tidy()`: give the estimates and limits as
#'   hazard ratios.
#' @param conf.int For `tidy()`: give the bootstrap intervals.
#' @exportS3Method generics::tidy
tidy.qbridge_coxph <- function(x, exponentiate = FALSE, conf.int = TRUE, ...) {
  t <- x$table
  banded <- !is.null(t$std.err)
  out <- data.frame(term = t$term, estimate = t$estimate,
                    std.error = if (banded) t$std.err else NA_real_)
  if (conf.int) {
    out$conf.low <- if (banded) t$lower else NA_real_
    out$conf.high <- if (banded) t$upper else NA_real_
  }
  if (exponentiate) {
    for (column in intersect(c("estimate", "conf.low", "conf.high"), names(out))) {
      out[[column]] <- exp(out[[column]])
    }
  }
  out
}

#' @rdname qbridge_coxph
#' @exportS3Method generics::glance
glance.qbridge_coxph <- function(x, ...) {
  data.frame(n = x$n, nobs = x$n, sample.rows = x$rows,
             replicates = if (!is.null(x$R)) x$R else NA_integer_,
             replicates.used = if (!is.null(x$R_used)) x$R_used else NA_integer_)
}
