#' Restricted mean survival time, by group, with differences and ratios
#'
#' The restricted mean survival time up to `tau` is the area under the
#' survival curve from 0 to `tau`, `integral_0^tau S(t) dt`: the mean of
#' `min(T, tau)` in the population. It is computed from the weighted sample
#' of the fit ([qbridge_sample()]), whose curve is that of
#' [qbridge_survival()]: `tau - sum_{t_j <= tau} m_j (tau - t_j) / sum m`
#' over its event masses `m_j` at times `t_j`. With `by`, one value per
#' stratum, and, with two or more strata, the differences and ratios of
#' each stratum against the first level.
#'
#' Under `ipcw = "outcome"` the curve is known up to the outcome model's last
#' event time only (the mass beyond it sits there as censored), so `tau`
#' may not lie beyond it. Without censoring and under `ipcw = "km"` the
#' curve falls to 0 at the last event, and any `tau` is allowed.
#'
#' @section Bands:
#' When the fit carries bootstrap replicates ([qbridge_boot()]), every
#' replicate's weighted sample is rebuilt from the coefficients it kept and
#' its resample (truncation and censoring weights as refitted in the
#' replicate), with no refit, and the restricted means, differences and
#' ratios recomputed on it: percentile intervals of the replicates, or for
#' `type = "normal"` the estimate plus or minus the normal quantile times
#' their standard deviation (for ratios on the log scale). This costs about
#' `R` times the estimate itself and runs under the [future::plan()] in
#' effect.
#'
#' @section Doubly robust restricted mean:
#' With `method = "dr"`, the restricted mean is the area under the doubly
#' robust curve of `qbridge_survival(method = "dr")` up to `tau`:
#' `sum w V / sum w U_1`, with each subject's `V`, the integral of its terms
#' `U_s` over `s` from 0 to `tau`, so it is consistent when either the
#' truncation model or the event model is right (with censoring, as the
#' curve: when the outcome model is). Its terms change only at the event
#' times, the grid times and the entries after the grid, and the integral
#' sums them there exactly; beyond `getOption("Selvarin.curve_times", 2000)`
#' such times before `tau`, at that many of them, evenly spread over their
#' quantiles. Without bootstrap replicates, `std.err` is that of the
#' influence function with the estimation of both models, the bridge's and
#' the event model's, as for the curve (see [qbridge_survival()], "Doubly
#' robust curve"). The strata share both models, so their means are
#' correlated and a difference's standard error carries that covariance; a
#' ratio's limits are formed on the log scale, and `lower`, `upper` are 95%
#' normal limits; [confint()] and [vcov()] need the bootstrap. With
#' replicates, every replicate's restricted means are recomputed with its
#' own truncation model and its event model refitted to its resample, and
#' the bands are the bootstrap's, as above. It costs about `O(n m)` for `m`
#' such times beyond the curve's one pass over the grid, with `O(n pZ J)`
#' for the models' part of `std.err` (a few more passes), and `R` times
#' the means with replicates.
#'
#' @param fit A fit from [qbridge()] or [qbridge_fit()], without censoring or
#'   with `ipcw = "outcome"` or `ipcw = "km"`.
#' @param tau The time up to which the mean is restricted, a single positive
#'   number.
#' @param by `NULL`, or the groups to compare, as in [qbridge_survival()]: a
#'   one-sided formula or the name of a variable. The first level is the
#'   reference of the differences and ratios.
#' @param data `NULL`, or the data frame the fit was made from, for
#'   variables of `by` that the fit's formula does not hold.
#' @param method `"weights"` (the default): the area under the weighted
#'   sample's curve, as above. `"dr"`: the area under the doubly robust
#'   curve (see the section Doubly robust restricted mean), for fits whose
#'   `W` is `Z`.
#' @return A data frame of class `"qbridge_rmst"` with one row per stratum
#'   (`term` `"rmst"`), then, with two or more strata, one per other stratum
#'   against the first (`term` `"difference"` and `"ratio"`): `term`,
#'   `strata` (`"sex=m"`, or `"sex=m vs sex=f"` for a contrast), `estimate`,
#'   and with bands `std.err`, `lower` and `upper`. Attributes `"tau"`,
#'   and with bands `"level"`, `"type"`, `"R"`, `"R_used"`, `"var"` (the
#'   replicates' covariance, which [vcov()] returns) and `"replicates"` (the
#'   replicates' values, from which [confint()] forms intervals at another
#'   level); and
#'   `"diagnostics"`, the warnings the call raised: the fit's own
#'   (`fit$warnings`), raised again, and `"qbridge_mass_concentration"` for
#'   each stratum whose mass one subject holds more than 10% of.
#' @seealso [qbridge_survival()] for the curves.
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' qbridge_rmst(fit, tau = 3, by = ~ z)
#' @export
qbridge_rmst <- function(fit, tau, by = NULL, data = NULL, method = c("weights", "dr")) {
  check_sample_fit(fit, "qbridge_rmst()")
  method <- check_choice(method, c("weights", "dr"), "method")
  tau <- check_tau(tau, fit$censoring)
  if (method == "dr") return(rmst_dr_table(fit, tau, by, data))
  a <- answer_start(fit, "qbridge_rmst()", by, data)
  a <- answer_rows(a, times = tau)
  check_strata_mass(stratum_samples(a$rows, a$n_strata), a$labels)
  recipe <- new_recipe(rmst_statistic, support = a$support$points, unit = a$code,
                       sum = TRUE, extra = list(tau = tau, n_strata = a$n_strata),
                       length = 3L * a$n_strata - 2L)
  estimate <- answer_estimate(a, recipe)
  a <- answer_diagnose(a, "the restricted mean")
  replay <- answer_replay(fit, recipe, estimate, cov = TRUE)
  out <- rmst_table(estimate, replay, a$labels, tau)
  attr(out, "n") <- a$n
  attr(out, "var") <- replay$cov
  attr(out, "replicates") <- replay$values
  with_diagnostics(out, a$diagnostics)
}

# The table of the doubly robust restricted means (rmst_dr()): bands from
# the bootstrap when the fit carries replicates, else the influence
# function's standard error and limits.
rmst_dr_table <- function(fit, tau, by, data) {
  got <- rmst_dr(fit, tau, by, data)
  out <- rmst_table(got$estimate, got$replay, got$labels, tau)
  if (!is.null(got$influence)) {
    out[names(got$influence)] <- got$influence
    attr(out, "se_from") <- "influence"
  }
  if (!is.null(out$lower)) out[c("lower", "upper")] <- rmst_within(out, out$term, tau)
  attr(out, "method") <- "dr"
  attr(out, "n") <- got$n
  attr(out, "var") <- got$replay$cov
  attr(out, "replicates") <- got$replay$values
  with_diagnostics(out, got$diagnostics)
}

check_tau <- function(tau, censoring) {
  if (!is.numeric(tau) || length(tau) != 1L || !is.finite(tau) || tau <= 0) {
    qbridge_abort(paste0("`tau` must be a single positive time, up to which the mean ",
                         "survival time is restricted; for example tau = 5."), "tau")
  }
  # only the outcome model's spread has a horizon short of Inf
  last <- censoring_horizon(censoring)
  if (tau > last) {
    qbridge_abort(sprintf(paste0(
      "`tau` = %s lies beyond the outcome model's last event time, %s: beyond it ",
      "the curve is not estimated (the censored subjects' mass sits there as ",
      "censored). Give a `tau` of at most %s."),
      format_times(tau), format_times(last), format_times(last)), "tau")
  }
  as.double(tau)
}

# The restricted mean of a stratum's sample up to tau, from time 0.
stratum_rmst <- function(s, tau) {
  before <- s$time <= tau
  tau - sum(s$mass[before] * (tau - pmax(s$time[before], 0))) / s$total
}

# The statistic the bootstrap recomputes: each stratum's restricted mean,
# then the differences and the ratios of the others against the first.
rmst_statistic <- function(rows, idx, extra) {
  samples <- stratum_samples(rows, extra$n_strata)
  r <- vapply(samples, stratum_rmst, 0, tau = extra$tau)
  if (length(r) == 1L) return(r)
  c(r, r[-1L] - r[1L], r[-1L] / r[1L])
}

rmst_table <- function(estimate, replay, labels, tau) {
  n_strata <- max(1L, length(labels))
  contrasts <- if (n_strata > 1L) paste(labels[-1L], "vs", labels[1L])
  out <- data.frame(
    term = c(rep("rmst", n_strata), rep(c("difference", "ratio"), each = n_strata - 1L)),
    strata = c(if (is.null(labels)) "all" else labels, contrasts, contrasts),
    estimate = unname(estimate))
  if (!is.null(replay)) out <- cbind(out, rmst_band_columns(out$term, replay, tau))
  structure(out, class = c("qbridge_rmst", "data.frame"), tau = tau,
            level = replay$level, type = replay$type, R = replay$R,
            R_used = replay$R_used)
}

# The band columns of the rows `term` from `replay` (boot_replay()):
# normal bands of a ratio are formed on the log scale, from its delta-method
# standard error.
rmst_band_columns <- function(term, replay, tau) {
  out <- band_columns(replay)
  ratio <- term == "ratio"
  if (identical(replay$type, "normal") && any(ratio)) {
    estimate <- replay$estimate[ratio]
    spread <- exp(stats::qnorm(1 - (1 - replay$level) / 2) * out$std.err[ratio] / estimate)
    out$lower[ratio] <- estimate / spread
    out$upper[ratio] <- estimate * spread
  }
  out[c("lower", "upper")] <- rmst_within(out, term, tau)
  out
}

# The limits of the restricted means themselves cut to [0, tau], where a
# mean of min(T, tau) lies: the doubly robust terms' tails can carry a
# replicate, or a normal limit, outside it.
rmst_within <- function(limits, term, tau) {
  own <- term == "rmst"
  list(lower = ifelse(own, pmin(tau, pmax(0, limits$lower)), limits$lower),
       upper = ifelse(own, pmin(tau, pmax(0, limits$upper)), limits$upper))
}

#' @rdname qbridge_rmst
#' @param x A `"qbridge_rmst"` table.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.qbridge_rmst <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%sestricted mean survival time up to tau = %s, from a q-bridge fit\n",
              if (identical(attr(x, "method"), "dr")) "Doubly robust r" else "R",
              format_times(attr(x, "tau"))))
  if (identical(attr(x, "se_from"), "influence")) {
    cat("std.err from the influence function; 95% normal intervals (of a ratio, on the log scale)\n")
  } else if (!is.null(attr(x, "level"))) {
    cat(sprintf("%s%% %s bootstrap bands %s\n",
                format(100 * attr(x, "level")), attr(x, "type"),
                replicates_text(attr(x, "R_used"), attr(x, "R"))))
  }
  print(as.data.frame(unclass(x)), digits = digits, row.names = FALSE)
  invisible(x)
}

# The names of an RMST table's rows: "rmst:sex=F", "difference:sex=M vs sex=F".
rmst_terms <- function(x) paste(x$term, x$strata, sep = ":")

#' @rdname qbridge_rmst
#' @param object A `"qbridge_rmst"` table.
#' @param parm Rows, by name (`"rmst:sex=F"`, `"difference:sex=M vs sex=F"`)
#'   or position; all by default.
#' @param level The level of the intervals: by default that of the fit's
#'   bootstrap, the table's own; at another level they are formed from the
#'   same replicates by the same method.
#' @return `confint()`: the bootstrap intervals, a matrix as
#'   [stats::confint()] gives it, one row per row of the table; `vcov()`:
#'   the covariance of each pair of estimates over the replicates that gave
#'   both.
#'   Both refuse a table without bands. [broom::tidy()]: `term`, `strata`,
#'   `estimate`, `std.error` (the bootstrap standard error), `conf.low` and
#'   `conf.high`; [broom::glance()]: `tau`, `nobs` (subjects),
#'   `replicates` and `replicates.used`.
#' @export
confint.qbridge_rmst <- function(object, parm, level = attr(object, "level"), ...) {
  replay <- list(level = attr(object, "level"), type = attr(object, "type"),
                 estimate = object$estimate, values = attr(object, "replicates"))
  out <- band_confint(rmst_terms(object), object$lower, object$upper, replay, level,
                      at_level = function(r) rmst_band_columns(object$term, r,
                                                               attr(object, "tau")))
  if (missing(parm)) out else out[parm, , drop = FALSE]
}

#' @rdname qbridge_rmst
#' @export
vcov.qbridge_rmst <- function(object, ...) band_vcov(rmst_terms(object), attr(object, "var"))

#' @rdname qbridge_rmst
#' @exportS3Method generics::tidy
tidy.qbridge_rmst <- function(x, ...) {
  banded <- !is.null(x$std.err)
  data.frame(term = x$term, strata = x$strata, estimate = x$estimate,
             std.error = if (banded) x$std.err else NA_real_,
             conf.low = if (banded) x$lower else NA_real_,
             conf.high = if (banded) x$upper else NA_real_)
}

#' @rdname qbridge_rmst
#' @exportS3Method generics::glance
glance.qbridge_rmst <- function(x, ...) {
  data.frame(tau = attr(x, "tau"), nobs = attr(x, "n") %||% NA_integer_,
             replicates = attr(x, "R") %||% NA_integer_,
             replicates.used = attr(x, "R_used") %||% NA_integer_)
}
