#' Fit the q-bridge function with a formula
#'
#' `qbridge()` is the formula interface to [qbridge_fit()]. The left-hand side
#' gives the truncation time and the event time; the right-hand side has two
#' parts, as in instrumental-variable regression: the first builds `Z`, whose
#' columns index the coefficients, and the second builds `W`, whose columns
#' index the estimating equations.
#'
#' @section Response: Either `cbind(Q, TT)`, truncation time first and event
#'   time second (by position, whatever the names), or a counting-process
#'   `survival::Surv(start, stop, event)` with `start` the truncation time `Q`
#'   and `stop` the event time `TT`. `Surv()` turns rows with `stop <= start`
#'   into missing values (with its own warning), which `na.action` then
#'   handles; rows of a `cbind()` response with `Q >= TT` become missing in
#'   the same way, with one warning that counts them, so both responses give
#'   the same fit. Times must be numeric: factors, text and date-times in
#'   `cbind()` are refused. With censored subjects (`event` 0) the fit needs
#'   a treatment of censoring (`ipcw`, see the section Censoring): without
#'   one, a fit whose Z and W are proxies gets `"latent"`, and a fit with
#'   Z = W is refused.
#'
#' @section Risk set: A subject is at risk at grid time `t` when
#'   `Q <= t < TT`. In survival's counting-process notation a subject is at
#'   risk over `(start, stop]`; here the truncation end is closed and the event
#'   end is open, because the estimator's counting process jumps at the
#'   truncation times (`Q == t`) and a subject whose event time equals `t` has
#'   left the risk set at `t`.
#'
#' @section Design matrices: `Z` and `W` are built by [stats::model.matrix()]
#'   from the two right-hand parts: each has an intercept unless the part
#'   removes it (`- 1` or `0 +`), factors are expanded with the current
#'   contrasts, and interactions and transformations work as in [stats::lm()].
#'   A `.` stands for the columns of `data` other than those of the response,
#'   as in [stats::lm()]. `offset()` and `strata()` terms are refused: the
#'   model has neither. The second part must build at least as many columns
#'   as the first (one equation per coefficient at least); with fewer, the
#'   coefficients are not identified and the formula is refused.
#'
#' @section Clusters: Every row's `Q` counts as an entry (truncation) event,
#'   so each row must be one subject: follow-up split into several rows per
#'   subject (as for time-varying covariates) is not valid input. With
#'   `survival::cluster(id)` in either part of the right-hand side, rows that
#'   share an id are one cluster of subjects, each with its own entry; ids
#'   whose rows chain (one row's `Q` equals another row's `TT`) are refused,
#'   because such rows are pieces of one subject's follow-up. The ids are kept
#'   in `fit$subjects$cluster`, for the bootstrap to resample clusters. The
#'   `cluster()` term adds no column to `Z` or `W`.
#'
#'   Without `cluster()`, `qbridge()` warns (class `"qbridge_split_followup"`,
#'   also a `"qbridge_diagnostics"`) when rows start exactly where other rows
#'   end without their event (censored; any row with a `cbind()` response)
#'   more often than chance would have them do so, as split follow-up
#'   makes them. Chance is judged at the resolution to which the times are
#'   recorded: with ages in whole months, say, many entries equal some other
#'   subject's exit by chance, about as often as they equal the month before
#'   or after it, and that is not reported. Ages computed from dates in days
#'   and rounded to 0.001 years take only one value in 2.7 of that lattice;
#'   the ties among the events' exits show this, and chance is raised to
#'   match.
#'
#' @inheritSection qbridge_fit Censoring
#' @inheritSection qbridge_fit Checks
#' @inheritSection qbridge_fit Diagnostics
#' @inheritSection qbridge_fit Size guard
#'
#' @param formula A formula such as `cbind(Q, TT) ~ a + z1 | a + w1`; see the
#'   sections Response and Design matrices.
#' @param data A data frame holding the variables of `formula`, `weights` and
#'   `subset`.
#' @param qtime Grid of times, `NULL` for the sorted distinct finite
#'   truncation times of the subjects used in the fit.
#' @param weights Optional subject weights, evaluated in `data` as in
#'   [stats::lm()] (for example `weights = wt`).
#' @param ipcw How censoring is treated: `NULL` (the default) for no
#'   treatment when no subject is censored, and for `"latent"` when some are
#'   and Z and W are proxies (refused when Z = W);
#'   `"outcome"`, `"km"` or (with proxies, Z and W differing) `"latent"`,
#'   with a `Surv(Q, X, status)` response, to build
#'   the censoring weights from the data (see the section Censoring for what
#'   each assumes); or a numeric matrix of censoring weights with one row
#'   per row of `data` (before `subset` and `na.action`; the rows that these
#'   drop are dropped from `ipcw` too) and one column per grid time. Give
#'   `qtime` explicitly with a matrix, so that its columns are known to match
#'   the grid.
#' @param outcome For `ipcw = "outcome"`: a one-sided formula of the terms
#'   of the outcome model, a delayed-entry Cox model of the event time, for
#'   example `~ age + sex` (`~ 1` for none). Its variables are taken from
#'   `data` and go through `subset` and `na.action` with the others. By
#'   default the terms of the Z part. Its terms are those of
#'   [survival::coxph()]: `strata(g)` gives each stratum its own baseline
#'   hazard, so that curves by `g` do not rest on proportional hazards
#'   between its groups (a stratum needs events of its own); factors,
#'   interactions and splines are expanded by [stats::model.matrix()]; a
#'   column that `coxph()` cannot estimate (NA there) is left out, with a
#'   warning of class `"qbridge_dropped_column"` that names it: one of the
#'   fit's diagnostics (`fit$warnings`), which every answer built from the
#'   fit raises again. `cluster()`,
#'   `tt()`, `frailty()`, `ridge()`, `pspline()`, `offset()` and `strata()`
#'   inside an interaction are refused.
#' @param tol Tolerance of the rank test and the pseudo-inverse; see
#'   [qbridge_fit()].
#' @param subset Optional expression selecting rows, evaluated in `data`.
#' @param na.action How to treat missing values, as in [stats::lm()]; by
#'   default `getOption("na.action")`.
#' @param diagnostics `"summary"` (default) or `"console"`; see the section
#'   Diagnostics.
#' @param ngrid `NULL`, or the largest number of grid times: a grid of at most
#'   `ngrid` times at evenly spaced quantiles of the distinct finite truncation
#'   times, the largest among them; see [qbridge_fit()]. Not together with
#'   `qtime`.
#' @param keep `"all"` (the default) or `"coef"` for a lean fit without the
#'   `n` x `J` matrices; see [qbridge_fit()].
#'
#' @return An object of class `"qbridge"`, described in [qbridge_fit()]. Its
#'   `call` is the call of `qbridge()`.
#' @seealso [qbridge_fit()], [plot.qbridge()], [coef.qbridge()].
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim,
#'                weights = wt)
#' fit
#' plot(fit)
#'
#' # The same fit with a survival response, on a subset
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   fit2 <- qbridge(survival::Surv(Q, TT, rep(1, nrow(trunc_sim))) ~ a + z1 | a + w1,
#'                   data = trunc_sim, weights = wt, subset = z1 > -2)
#'   summary(fit2)
#' }
#'
#' # A coarser grid of at most 80 times; entries between grid times are
#' # counted at the next grid time
#' fit80 <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim,
#'                  weights = wt, ngrid = 80)
#' summary(fit80)
#' @export
qbridge <- function(formula, data, qtime = NULL, weights, ipcw = NULL, tol = 0,
                    subset, na.action, diagnostics = c("summary", "console"),
                    ngrid = NULL, keep = c("all", "coef"), outcome = NULL) {
  cl <- match.call()
  diagnostics <- check_choice(diagnostics, c("summary", "console"), "diagnostics")
  keep <- check_choice(keep, c("all", "coef"), "keep")
  if (missing(formula)) qbridge_abort("argument `formula` is missing.", "formula")
  data <- if (missing(data)) NULL else data
  frame <- qbridge_frame(formula, data, ipcw, outcome, cl, parent.frame(),
                         if (missing(na.action)) NULL else na.action)
  response <- qbridge_response(frame)
  keep_fit_warnings(collect_warnings({
    design <- qbridge_design(frame, response)
    fit_routine(TT = response$TT, Q = response$Q, Z = design$Z, W = design$W,
                qtime = qtime, ngrid = ngrid, weights = stats::model.weights(frame$mf),
                ipcw = design$ipcw, tol = tol, diagnostics = diagnostics, call = cl,
                status = response$status, cluster = design$cluster,
                z_terms = design$z_terms, keep = keep, outcome = design$outcome,
                formula_parts = list(
                  na.action = attr(frame$mf, "na.action"),
                  covariates = formula_covariates(frame$f, frame$mf, data, frame$env)))
  }))
}

# The model frame of qbridge(), built as lm() builds it, so that weights,
# subset and the row numbers of ipcw and the cluster ids are evaluated in
# `data` (`call` is the call of qbridge(), `env` its caller). Missing values
# are kept at first, so that rows with Q >= TT in a cbind() response can
# become missing before `na_action` sees them. Returns the frame `mf`
# after `na_action`, the Formula `f` it was built from (`.` expanded), the
# formula's environment `env`, the checked `ipcw` and whether the frame
# holds cluster ids and the outcome model's part.
qbridge_frame <- function(formula, data, ipcw, outcome, call, env, na_action) {
  formula <- stats::as.formula(formula)
  f <- Formula::as.Formula(formula)
  parts <- length(f)
  if (parts[1L] != 1L) {
    qbridge_abort(paste0("the left-hand side of `formula` must be cbind(Q, TT) or ",
                         "survival::Surv(Q, TT, event)."), "formula")
  }
  if (parts[2L] != 2L) {
    qbridge_abort(paste0(
      "the right-hand side of `formula` must have two parts separated ",
      "by '|', as in ~ z1 + z2 | w1 + w2: the first builds Z (the ",
      "coefficients), the second builds W (the equations)."), "formula")
  }
  refuse_specials(formula[[3L]])
  split <- split_cluster(formula[[3L]])
  if (!is.null(split$id)) {
    formula[[3L]] <- split$rhs
    f <- Formula::as.Formula(formula)
  }
  ipcw <- check_ipcw_choice(ipcw)
  # The outcome model's terms ride along as a third right-hand part, so that
  # `subset`, `na.action` and `.` treat its variables as they treat Z's; the
  # variables of its strata(), as a fourth (cox-terms.R).
  outcome_strata <- NULL
  if (!is.null(outcome)) {
    check_outcome_formula(outcome, ipcw)
    terms <- cox_terms(outcome, "outcome")
    formula[[3L]] <- call("|", formula[[3L]], terms$formula[[2L]])
    outcome_strata <- terms$strata
    if (!is.null(outcome_strata)) {
      formula[[3L]] <- call("|", formula[[3L]],
                            Reduce(function(a, b) call("+", a, b), outcome_strata))
    }
    f <- Formula::as.Formula(formula)
  }
  formula_env <- environment(formula)
  check_response_times(formula[[2L]], data, formula_env)

  mf <- call
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights"), names(mf), 0L))]
  mf$formula <- f
  mf$drop.unused.levels <- TRUE
  mf$na.action <- quote(stats::na.pass)
  if (!is.null(ipcw) && !is.character(ipcw)) {
    if (is.data.frame(data) && NROW(ipcw) != nrow(data)) {
      qbridge_abort(sprintf(paste0(
        "`ipcw` must have one row per row of `data` (%d), not %d; rows that ",
        "`subset` or `na.action` drop are dropped from it."),
        nrow(data), NROW(ipcw)), "ipcw")
    }
    mf$qbridge_row <- seq_len(NROW(ipcw))
  }
  if (!is.null(split$id)) mf$qbridge_cluster <- split$id
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, env)
  # `.` is expanded against the data without the response's variables, as in
  # lm(); the model frame holds the response itself, so Z and W are built
  # from the expanded formula.
  expanded <- attr(stats::terms(mf), "Formula_without_dot")
  if (!is.null(expanded)) f <- Formula::as.Formula(expanded)

  mf <- response_rows_to_na(f, mf)
  mf <- apply_na_action(mf, na_action)
  if (nrow(mf) == 0L) {
    qbridge_abort("no rows are left after `subset` and `na.action`; the fit needs at least one subject.",
                  "data")
  }
  list(mf = mf, f = f, env = formula_env, ipcw = ipcw,
       clustered = !is.null(split$id), outcome = !is.null(outcome),
       outcome_strata = !is.null(outcome_strata))
}

# The response must be a counting Surv(Q, TT, event) or a numeric
# cbind(Q, TT); the rows of a cbind() response with Q >= TT become missing
# (invalid_rows_to_na()), as Surv() makes them, before `na.action` sees
# them.
response_rows_to_na <- function(f, mf) {
  y <- Formula::model.part(f, data = mf, lhs = 1L, drop = TRUE)
  if (inherits(y, "Surv")) {
    if (!identical(attr(y, "type"), "counting")) {
      qbridge_abort(paste0("a Surv response must be of counting type, Surv(Q, TT, event), ",
                           "with the truncation time as start and the event time as stop."),
                    "formula")
    }
    return(mf)
  }
  if (!is.matrix(y) || ncol(y) != 2L || !is.numeric(y)) {
    qbridge_abort(paste0("the left-hand side of `formula` must be cbind(Q, TT) or ",
                         "survival::Surv(Q, TT, event), with numeric times."), "formula")
  }
  mf[[1L]] <- invalid_rows_to_na(y)
  mf
}

# The entry and exit times and the status (NULL for a cbind() response) of
# the rows of the frame (qbridge_frame()).
qbridge_response <- function(frame) {
  y <- Formula::model.part(frame$f, data = frame$mf, lhs = 1L, drop = TRUE)
  if (inherits(y, "Surv")) {
    # the plain matrix's columns: survival's `[` method for Surv costs
    # milliseconds a column
    y <- unclass(y)
    return(list(Q = as.double(y[, "start"]), TT = as.double(y[, "stop"]),
                status = as.double(y[, "status"])))
  }
  if (is.character(frame$ipcw)) {
    qbridge_abort(sprintf(paste0("`ipcw = \"%s\"` needs the censoring indicator: use a ",
                                 "survival::Surv(Q, X, status) response instead of cbind()."),
                          frame$ipcw), "ipcw")
  }
  list(Q = as.double(y[, 1L]), TT = as.double(y[, 2L]), status = NULL)
}

# The design of the rows of the frame: Z and W from the two parts of the
# right-hand side (at least as many columns in W), the terms of the Z part
# for predict(), the outcome model's covariates from its part, the rows of
# a given `ipcw` matrix that the frame kept, and the cluster ids (checked
# against the response's times; without ids, the warning about follow-up
# split into several rows).
qbridge_design <- function(frame, response) {
  f <- frame$f
  mf <- frame$mf
  Z <- stats::model.matrix(f, data = mf, rhs = 1L)
  W <- stats::model.matrix(f, data = mf, rhs = 2L)
  check_identified(Z, W, "formula")
  z_terms <- z_part_terms(f, mf, Z)
  outcome <- if (frame$outcome) outcome_matrix(f, mf)
  if (frame$outcome_strata) attr(outcome, "strata") <- outcome_strata(f, mf)
  ipcw <- frame$ipcw
  if (!is.null(ipcw) && !is.character(ipcw)) {
    rows <- mf[["(qbridge_row)"]]
    if (length(rows) != NROW(ipcw) || any(rows != seq_along(rows))) {
      ipcw <- ipcw[rows, , drop = FALSE]
    }
  }
  cluster <- NULL
  if (frame$clustered) {
    cluster <- mf[["(qbridge_cluster)"]]
    check_clusters(cluster, response$Q, response$TT)
  }
  if (is.null(cluster)) warn_split_followup(response$Q, response$TT, response$status)
  list(Z = Z, W = W, z_terms = z_terms, outcome = outcome, ipcw = ipcw, cluster = cluster)
}

# The variables of the formula's right-hand side (all its parts) for the
# rows of the fit, as the data hold them (a factor stays a factor, `x` of
# log(x) stays x): the covariates of the fit's weighted sample, which `by`
# and the formula of qbridge_coxph() read. Rows are matched by the model
# frame's row names; variables that are not one value per row of the data
# are left out.
formula_covariates <- function(f, mf, data, env) {
  vars <- all.vars(stats::formula(f)[[3L]])
  from_frame <- is.data.frame(data)
  # row names that are numbers are matched as numbers: the same rows as
  # matching their text, without making 2 n strings
  frame_rows <- attr(mf, "row.names")
  data_rows <- if (from_frame) attr(data, "row.names")
  rows <- if (from_frame && is.integer(frame_rows) && is.integer(data_rows)) {
    match(frame_rows, data_rows)
  } else if (from_frame) {
    match(rownames(mf), rownames(data))
  } else if (is.integer(frame_rows)) {
    frame_rows
  } else {
    suppressWarnings(as.integer(rownames(mf)))
  }
  out <- data.frame(row.names = seq_len(nrow(mf)))
  if (anyNA(rows)) return(out)
  for (v in vars) {
    value <- tryCatch(eval(as.name(v), if (from_frame) data, env),
                      error = function(e) NULL)
    ok <- (is.atomic(value) || is.factor(value)) && is.null(dim(value)) &&
      if (from_frame) length(value) == nrow(data) else length(value) >= max(rows, 0L)
    if (ok) out[[v]] <- value[rows]
  }
  rownames(out) <- NULL
  out
}

# `outcome`: a one-sided formula, used with ipcw = "outcome" only.
check_outcome_formula <- function(outcome, ipcw) {
  if (!inherits(outcome, "formula") || length(outcome) != 2L) {
    qbridge_abort(paste0("`outcome` must be a one-sided formula of the outcome model's ",
                         "terms, for example outcome = ~ age + sex (~ 1 for none)."),
                  "outcome")
  }
  if (!identical(ipcw, "outcome")) {
    qbridge_abort(paste0("`outcome` gives the terms of the outcome model of ",
                         "`ipcw = \"outcome\"`; set `ipcw = \"outcome\"` too, or ",
                         "leave `outcome` out."), "outcome")
  }
  invisible()
}

# The outcome model's covariates from the third right-hand part: its model
# matrix without the intercept (the Cox model has its own baseline).
outcome_matrix <- function(f, mf) {
  x <- stats::model.matrix(f, data = mf, rhs = 3L)
  x[, colnames(x) != "(Intercept)", drop = FALSE]
}

# The strata of the outcome model, from the variables of its strata() in
# the fourth right-hand part, labelled as survival labels them.
outcome_strata <- function(f, mf) {
  do.call(survival::strata, as.list(Formula::model.part(f, data = mf, rhs = 4L)))
}

# offset() and strata() have no meaning in the q-bridge model.
refuse_specials <- function(rhs) {
  heads <- intersect(c("offset", "strata"), call_heads(rhs))
  if (length(heads)) {
    why <- c(offset = paste0("an offset() term, but the q-bridge model has no ",
                             "offset; remove it"),
             strata = paste0("a strata() term, but the q-bridge model has no ",
                             "strata; remove it and fit each stratum with `subset`"))
    qbridge_abort(sprintf("`formula` has %s.", why[[heads[1L]]]), "formula")
  }
  invisible(TRUE)
}

# cbind() turns factors, text and dates into codes or strings that would be
# read as times; the two arguments are looked at before it does.
check_response_times <- function(lhs, data, env) {
  if (!is.call(lhs) || !identical(call_heads(lhs)[1L], "cbind") || length(lhs) != 3L) {
    return(invisible(TRUE))
  }
  for (k in 2:3) {
    arg <- if (k == 2L) "Q" else "TT"
    value <- tryCatch(eval(lhs[[k]], data, env), error = function(e) NULL)
    if (is.factor(value) || is.character(value) ||
        inherits(value, c("Date", "POSIXt", "difftime"))) {
      qbridge_abort(sprintf(paste0(
        "the %s time in cbind(Q, TT), %s, is %s; cbind() would read %s as ",
        "times. Give numeric times, for example with as.numeric()."),
        if (k == 2L) "truncation" else "event", deparse(lhs[[k]])[1L],
        if (is.factor(value)) "a factor" else if (is.character(value)) "text"
        else "a date-time", if (is.factor(value)) "its level codes" else "it"), arg)
    }
  }
  invisible(TRUE)
}

# Rows of a cbind(Q, TT) response with Q >= TT are invalid left-truncated
# observations. They become missing, as survival::Surv() makes them, with
# one warning that counts them.
invalid_rows_to_na <- function(y) {
  bad <- which(y[, 1L] >= y[, 2L])
  if (length(bad)) {
    qbridge_warn(sprintf(paste0(
      "%d %s of the response %s a truncation time Q not before the event time ",
      "TT (Q >= TT) and %s set to NA, as survival::Surv() does; `na.action` ",
      "handles them."), length(bad), plural(length(bad), "row"),
      plural(length(bad), "has", "have"), plural(length(bad), "is", "are")),
      class = "qbridge_invalid_rows", arg = "formula")
    y[bad, ] <- NA
  }
  y
}

apply_na_action <- function(mf, na_action) {
  if (is.null(na_action)) na_action <- getOption("na.action", "na.omit")
  if (is.character(na_action)) na_action <- get(na_action, mode = "function")
  terms <- attr(mf, "terms")
  out <- na_action(mf)
  if (is.null(attr(out, "terms"))) attr(out, "terms") <- terms
  out
}
