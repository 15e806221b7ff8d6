# The terms of the two Cox models a user writes: the outcome model of
# ipcw = "outcome" (`outcome = ~ ...`) and the model of the weighted sample
# (qbridge_coxph(fit, ~ ...)). Both are fitted as survival::coxph() fits its
# formula:
#   * strata(a, b) gives each stratum its own baseline hazard, with the
#     strata labelled as survival labels them ("a=1, b=x");
#   * every other term is expanded by model.matrix() (factors, interactions,
#     splines, poly(), ...) with an intercept that is then dropped, as coxph()
#     does, so that a factor of k levels has k - 1 columns;
#   * a column that coxph() gives NA (one that the other columns determine,
#     as a spline basis with coinciding knots does) is reported by name,
#     with a warning of class "qbridge_dropped_column"; for the outcome
#     model it is one of the fit's diagnostics, which every answer built
#     from the fit raises again.
# What neither model can take is refused by name before anything is fitted:
# cluster() (robust standard errors, which neither model reports; the
# bootstrap resamples the fit's clusters), tt(), frailty(), ridge() and
# pspline() (time-varying or penalised terms), offset() (a coefficient fixed
# at 1), and strata() inside an interaction.

cox_refused_terms <- c(
  cluster = paste0("cluster() asks for robust standard errors, which this model ",
                   "does not report: its intervals come from qbridge_boot(), which ",
                   "resamples the clusters of the fit (cluster() in the formula of ",
                   "qbridge())"),
  tt = "tt() makes a covariate time-varying, which this model does not fit",
  frailty = "frailty() adds a random effect, which this model does not fit",
  frailty.gamma = "frailty.gamma() adds a random effect, which this model does not fit",
  frailty.gaussian = "frailty.gaussian() adds a random effect, which this model does not fit",
  frailty.t = "frailty.t() adds a random effect, which this model does not fit",
  ridge = "ridge() penalises its coefficients, which this model does not do",
  pspline = paste0("pspline() is a penalised spline, which this model does not fit; ",
                   "use an unpenalised basis such as splines::ns(x, df)"),
  offset = paste0("offset() fixes a coefficient at 1, which this model does not ",
                  "do; give the variable as a term"))

# The terms of `formula` (one-sided) for a Cox model, named `arg` in
# refusals: `formula`, the terms other than strata(), with an intercept (the
# model drops it), and `strata`, the arguments of its strata() terms (a
# list of expressions, NULL without any), each named by its text.
cox_terms <- function(formula, arg) {
  rhs <- formula[[length(formula)]]
  refused <- intersect(names(cox_refused_terms), call_heads(rhs))
  if (length(refused)) {
    qbridge_abort(sprintf("`%s` has a %s() term: %s. Remove it.", arg, refused[1L],
                          cox_refused_terms[[refused[1L]]]), arg)
  }
  terms <- stats::terms(formula)
  variables <- as.list(attr(terms, "variables"))[-1L]
  is_strata <- vapply(variables, function(v) {
    is.call(v) && identical(call_heads(v)[1L], "strata")
  }, logical(1))
  if (!any(is_strata)) {
    labels <- attr(terms, "term.labels")
    return(list(formula = cox_formula(labels, formula), strata = NULL))
  }
  factors <- attr(terms, "factors")
  uses <- colSums(factors[is_strata, , drop = FALSE] > 0) > 0
  if (any(attr(terms, "order")[uses] > 1L)) {
    qbridge_abort(sprintf(paste0(
      "`%s` has strata() inside an interaction (%s), which gives a coefficient ",
      "per stratum; this model takes strata() as a term of its own only. Fit ",
      "each stratum apart, or give the interaction with the variable itself."),
      arg, attr(terms, "term.labels")[uses & attr(terms, "order") > 1L][1L]), arg)
  }
  strata <- unlist(lapply(variables[is_strata], function(v) {
    args <- as.list(v)[-1L]
    # strata()'s own options (na.group, shortlabel, sep) are not variables
    if (!is.null(names(args))) args <- args[!nzchar(names(args))]
    args
  }), recursive = FALSE)
  names(strata) <- vapply(strata, function(e) paste(deparse(e), collapse = ""), "")
  list(formula = cox_formula(attr(terms, "term.labels")[!uses], formula), strata = strata)
}

# A one-sided formula of `labels` with an intercept, in the environment of
# `formula`.
cox_formula <- function(labels, formula) {
  out <- if (length(labels)) stats::reformulate(labels) else stats::as.formula("~ 1")
  environment(out) <- environment(formula)
  out
}

# The strata of `strata` (cox_terms()) evaluated in `data`: a factor labelled
# as survival labels its strata, or NULL without strata.
cox_strata <- function(strata, data, env) {
  if (is.null(strata)) return(NULL)
  values <- lapply(strata, eval, data, env)
  do.call(survival::strata, values)
}

# The columns of the model's terms (`formula` from cox_terms()) at the rows
# `at` (by default those of `data`), with every data-dependent term (the knots of ns() or bs(), the
# centre of poly() or scale()) computed once from `data`, as predict() does
# with a fitted model; factors have the levels they have in `data`.
cox_design <- function(formula, data, at = NULL) {
  terms <- stats::terms(formula, data = data)
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass,
                              drop.unused.levels = TRUE)
  terms <- stats::terms(frame)
  if (!is.null(at)) {
    frame <- stats::model.frame(terms, at, na.action = stats::na.pass,
                                xlev = stats::.getXlevels(terms, frame))
  }
  x <- stats::model.matrix(terms, frame)
  x[, colnames(x) != "(Intercept)", drop = FALSE]
}

# The warning for coefficients that coxph() leaves NA: `dropped`, the names
# of their columns; `what`, the model. The outcome model's is one of the
# fit's diagnostics (`diagnostics = TRUE`), raised again by every answer.
warn_dropped_columns <- function(dropped, what, arg, diagnostics = FALSE) {
  if (length(dropped) == 0L) return(invisible())
  qbridge_warn(sprintf(paste0(
    "%s drops %d %s (%s): coxph() gives %s no coefficient, since the other ",
    "columns determine %s among the subjects (a factor level without subjects, ",
    "or a spline basis whose knots coincide where most values are equal). The ",
    "model is fitted without %s; change or remove the %s in `%s`."),
    what, length(dropped), plural(length(dropped), "column"),
    paste0("`", dropped, "`", collapse = ", "), plural(length(dropped), "it", "them"),
    plural(length(dropped), "it", "them"), plural(length(dropped), "it", "them"),
    plural(length(dropped), "term"), arg),
    class = "qbridge_dropped_column", arg = arg, diagnostics = diagnostics)
}
