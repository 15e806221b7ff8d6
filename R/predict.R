# The q-bridge function of a fit: q(s, z) = exp(z^T B+(s)), with B+(s) the
# cumulative coefficient over the grid times at or after s, which is row
# m(s) + 1 of fit$B for m(s) the number of grid times strictly before s (row
# J + 1 is the zero start). Where that row is not an estimate (the last grid
# position whose pseudo-inverse failed and every earlier one) q is NA.

#' Truncation weights and entry probabilities from a q-bridge fit
#'
#' The q-bridge function of a fit is `q(s, z) = exp(z^T B+(s))`, where
#' `B+(s)` is the cumulative coefficient over the grid times at or after `s`
#' (zero after the last grid time). Its inverse is the probability that a
#' subject with covariates `z` has entered by time `s`:
#' `P(Q < s | z) = 1 / q(s, z)`. Evaluated for a subject of the fit at its own
#' exit time, `q` is the weight that undoes the truncation: a subject seen
#' with probability `1/q` stands for `q` subjects of the population.
#'
#' `B+(s)` is row `m(s) + 1` of `fit$B`, where `m(s)` is the number of grid
#' times strictly before `s`. Where that row is not an estimate, because the
#' pseudo-inverse failed at that grid position or at a later one (the
#' recursion restarts from zero below a failure), the result is `NA`.
#'
#' @param object A fit from [qbridge()] or [qbridge_fit()].
#' @param newdata Covariates of the rows to evaluate. For a fit from
#'   [qbridge()], a data frame holding the variables of the first right-hand
#'   part of the formula (factors and transformations are rebuilt as in the
#'   fit). For a fit from [qbridge_fit()], a numeric matrix with the columns
#'   of `Z` (matched by name when both have names), or a vector of one row.
#'   Missing: the subjects of the fit.
#' @param times Times `s` at which to evaluate. Missing: each subject's own
#'   exit time, which needs `newdata` missing too.
#' @param type `"q"` for `q(s, z)`, `"prob"` for `P(Q < s | z) = 1/q`.
#' @param ... Not used.
#' @return Without `times`: a vector with one value per subject of the fit,
#'   named after the rows of the data (the row names of `data` for
#'   [qbridge()], those of `Z`, if any, for [qbridge_fit()]). As for
#'   [stats::lm()], a fit made with `na.action = na.exclude` gives one value
#'   per row of the data, `NA` at the rows it left out; with the default
#'   `na.omit` those rows are simply absent. `fit$q` holds the values of the
#'   subjects used, without names. With `times`: a matrix with one row per
#'   row of `newdata` (or subject of the fit) and one column per time, with
#'   attribute `"time"`.
#' @seealso [qbridge_survival()], which weighs the events by `q`.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' head(fitted(fit))
#' predict(fit, newdata = data.frame(a = c(0, 1), z1 = 0),
#'         times = c(0.5, 1, 2), type = "prob")
#' @export
predict.qbridge <- function(object, newdata, times, type = c("q", "prob"), ...) {
  type <- check_choice(type, c("q", "prob"), "type")
  if (missing(times)) {
    if (!missing(newdata)) {
      qbridge_abort(paste0("`times` is missing: give the times at which to evaluate ",
                   "the rows of `newdata`."), "times")
    }
    q <- fitted.qbridge(object)
    return(if (type == "q") q else 1 / q)
  }
  if (!is.numeric(times) || length(times) == 0L || anyNA(times)) {
    qbridge_abort(paste0("`times` must be a numeric vector of times with no NA."), "times")
  }
  Z <- if (missing(newdata)) object$inputs$Z else new_z(object, newdata)
  rows <- grid_position(times, object$qtime)
  B <- object$B[rows, , drop = FALSE]
  B[!fit_valid_rows(object)[rows], ] <- NA_real_
  out <- exp(Z %*% t(B))
  if (type == "prob") out <- 1 / out
  dimnames(out) <- list(rownames(Z), format_times(times))
  attr(out, "time") <- as.double(times)
  out
}

#' @rdname predict.qbridge
#' @export
fitted.qbridge <- function(object, ...) {
  q <- fit_q(object)
  names(q) <- rownames(object$inputs$Z)
  if (!is.null(object$na.action)) q <- stats::naresid(object$na.action, q)
  q
}

# Z for new covariate rows.
new_z <- function(fit, newdata) {
  pZ <- ncol(fit$B)
  if (!is.null(fit$z_terms)) {
    if (!is.data.frame(newdata)) {
      qbridge_abort(paste0("`newdata` must be a data frame with the variables of the ",
                   "Z part of the formula, for a fit from qbridge()."), "newdata")
    }
    tt <- fit$z_terms
    missing_vars <- setdiff(all.vars(stats::delete.response(tt)), names(newdata))
    if (length(missing_vars)) {
      qbridge_abort(paste0("`newdata` lacks the variable(s) ",
                           paste(missing_vars, collapse = ", "),
                           " of the Z part of the formula; give a column for each."),
                    "newdata")
    }
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = attr(tt, "xlevels"))
    Z <- stats::model.matrix(tt, mf, contrasts.arg = attr(tt, "contrasts"))
    rownames(Z) <- rownames(newdata)
    return(Z)
  }
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (is.null(dim(newdata)) && is.numeric(newdata) && length(newdata) == pZ) {
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  }
  if (!is.matrix(newdata) || !is.numeric(newdata)) {
    qbridge_abort(paste0("`newdata` must be a numeric matrix with the ", pZ,
                 " columns of Z, for a fit from qbridge_fit()."), "newdata")
  }
  given <- colnames(newdata)
  if (!is.null(given) && setequal(given, fit$coef_names) &&
      length(given) == pZ) {
    newdata <- newdata[, fit$coef_names, drop = FALSE]
  } else if (ncol(newdata) != pZ) {
    qbridge_abort(paste0("`newdata` has ", ncol(newdata), " column(s); the fit's Z ",
                 "has ", pZ, " (", paste(fit$coef_names, collapse = ", "), ")."), "newdata")
  }
  newdata
}

# The terms of the Z part of a formula fit, with what predict() needs to
# rebuild Z from new data: the factor levels and the contrasts.
# The variables keep the forms that make safe predictions (poly(), ns(),
# scale() with the fit's own coefficients), taken from the model frame.
z_part_terms <- function(formula, mf, Z) {
  tt <- stats::terms(formula, data = mf, lhs = 0L, rhs = 1L)
  full <- attr(stats::terms(mf), "variables")
  safe <- attr(stats::terms(mf), "predvars")
  vars <- attr(tt, "variables")
  if (!is.null(safe) && length(vars) > 1L) {
    at <- match(vapply(as.list(vars)[-1L], deparse_one, ""),
                vapply(as.list(full)[-1L], deparse_one, ""))
    if (!anyNA(at)) attr(tt, "predvars") <- as.call(c(quote(list), as.list(safe)[at + 1L]))
  }
  attr(tt, "xlevels") <- stats::.getXlevels(tt, mf)
  attr(tt, "contrasts") <- attr(Z, "contrasts")
  tt
}

deparse_one <- function(expr) paste(deparse(expr, width.cutoff = 500L), collapse = " ")
