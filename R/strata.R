# Groups of subjects compared by the answers of a fit: `by`, a one-sided
# formula or the names of variables, evaluated on the covariates of the
# data (fit_covariates()). One stratum per combination of values, labelled
# as survival::survfit() labels its strata ("sex=f", "sex=f, grp=1").
# Every subject keeps the q of the one fit: the strata only say which
# subjects' mass makes each curve.

# Most strata accepted; more usually means a continuous variable given by
# mistake.
max_strata <- 50L

# list(code, labels): the stratum (1..G) of every subject of the fit and
# the labels of the strata, in the order of the levels (a factor's own, or
# sorted values); NULL for `by = NULL`.
sample_strata <- function(fit, by, data = NULL) {
  if (is.null(by)) return(NULL)
  by <- by_formula(by)
  covariates <- fit_covariates(fit, data)
  frame <- by_frame(by, covariates)
  levels <- lapply(frame, function(v) if (is.factor(v)) v else factor(v))
  keys <- lapply(names(levels), function(name) {
    v <- levels[[name]]
    factor(paste0(name, "=", as.character(v)), levels = paste0(name, "=", levels(v)))
  })
  combined <- if (length(keys) == 1L) keys[[1L]] else interaction(keys, sep = ", ", lex.order = TRUE)
  combined <- droplevels(combined)
  if (nlevels(combined) > max_strata) {
    qbridge_abort(sprintf(paste0(
      "`by` makes %d strata; at most %d are allowed. Group a continuous ",
      "variable first, for example by = ~ cut(age, c(60, 70, 80, Inf))."),
      nlevels(combined), max_strata), "by")
  }
  list(code = as.integer(combined), labels = levels(combined))
}

# `by` as a one-sided formula: a formula as given, or the names of
# variables.
by_formula <- function(by) {
  if (inherits(by, "formula")) {
    if (length(by) != 2L) {
      qbridge_abort(paste0("`by` must be a one-sided formula such as ~ sex, or the ",
                           "name of a variable, such as \"sex\"."), "by")
    }
    return(by)
  }
  if (!is.character(by) || length(by) == 0L || anyNA(by) || !all(nzchar(by))) {
    qbridge_abort(paste0("`by` must be a one-sided formula such as ~ sex, or the ",
                         "name of a variable, such as \"sex\"."), "by")
  }
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(by, as.name))
  stats::as.formula(call("~", rhs), env = baseenv())
}

# Refuses a formula (given as argument `arg`) whose variables are neither
# among the fit's covariates nor found from the formula's environment.
check_kept_variables <- function(formula, covariates, arg) {
  vars <- setdiff(all.vars(formula), names(covariates))
  absent <- vars[!vapply(vars, exists, logical(1), envir = environment(formula))]
  if (length(absent)) {
    qbridge_abort(sprintf(paste0(
      "`%s` uses %s, which the fit does not keep (it keeps %s). Give the data ",
      "frame the fit was made from as `data`."), arg,
      paste0("`", absent, "`", collapse = ", "),
      if (ncol(covariates)) paste0("`", names(covariates), "`", collapse = ", ") else "no covariates"),
      arg)
  }
  invisible()
}

# The variables of `by` for every subject: one column per term, evaluated
# in the covariates (and the formula's environment); no missing value.
by_frame <- function(by, covariates) {
  check_kept_variables(by, covariates, "by")
  terms <- attr(stats::terms(by), "term.labels")
  if (length(terms) == 0L) {
    qbridge_abort("`by` names no variable; give one, for example by = ~ sex.", "by")
  }
  env <- environment(by)
  frame <- lapply(terms, function(term) {
    eval(str2lang(term), covariates, env)
  })
  names(frame) <- terms
  n <- nrow(covariates)
  for (term in terms) {
    v <- frame[[term]]
    if (length(v) != n || !is.null(dim(v))) {
      qbridge_abort(sprintf("`by` term `%s` must give one value per subject (%d).",
                            term, n), "by")
    }
    if (anyNA(v)) {
      qbridge_abort(sprintf(paste0(
        "`by` term `%s` is NA for %d subjects; every subject needs a stratum ",
        "(for example with addNA(), or a subset of the data for the fit)."),
        term, sum(is.na(v))), "by")
    }
  }
  frame
}
