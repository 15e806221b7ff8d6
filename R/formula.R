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
#'   handles. The event indicator is not used by the estimator: every `stop`
#'   is taken as an event time. When some subjects are censored and no `ipcw`
#'   is given, `qbridge()` warns; censoring is handled by passing censoring
#'   weights in `ipcw`.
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
#'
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
#' @param ipcw `NULL`, or a numeric matrix of censoring weights with one row
#'   per row of `data` (before `subset` and `na.action`; the rows that these
#'   drop are dropped from `ipcw` too) and one column per grid time. Give
#'   `qtime` explicitly with it, so that its columns are known to match the
#'   grid. Or `"km"`, with a `Surv(Q, TT, status)` response, to build the
#'   weights from the data; see the section Censoring weights of
#'   [qbridge_fit()].
#' @param tol Tolerance of the rank test and the pseudo-inverse; see
#'   [qbridge_fit()].
#' @param subset Optional expression selecting rows, evaluated in `data`.
#' @param na.action How to treat missing values, as in [stats::lm()]; by
#'   default `getOption("na.action")`.
#' @param diagnostics `"summary"` (default) or `"console"`; see the section
#'   Diagnostics.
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
#' @export
qbridge <- function(formula, data, qtime = NULL, weights, ipcw = NULL, tol = 0,
                    subset, na.action, diagnostics = c("summary", "console")) {
  cl <- match.call()
  diagnostics <- match.arg(diagnostics)
  if (missing(formula)) stop("argument \"formula\" is missing.", call. = FALSE)
  f <- Formula::as.Formula(formula)
  parts <- length(f)
  if (parts[1L] != 1L) {
    stop("the left-hand side of the formula must be cbind(Q, TT) or ",
         "survival::Surv(Q, TT, event).", call. = FALSE)
  }
  if (parts[2L] != 2L) {
    stop("the right-hand side of the formula must have two parts separated ",
         "by '|', as in ~ z1 + z2 | w1 + w2: the first builds Z (the ",
         "coefficients), the second builds W (the equations).", call. = FALSE)
  }

  # The model frame is built as lm() builds it, so that weights, subset and
  # na.action are evaluated in `data`.
  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$formula <- f
  mf$drop.unused.levels <- TRUE
  if (!is.null(ipcw) && !is.character(ipcw)) {
    if (!missing(data) && is.data.frame(data) && NROW(ipcw) != nrow(data)) {
      stop(sprintf("`ipcw` must have one row per row of `data` (%d), not %d.",
                   nrow(data), NROW(ipcw)), call. = FALSE)
    }
    # Row numbers travel through subset and na.action with the variables.
    mf$qbridge_row <- seq_len(NROW(ipcw))
  }
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())

  y <- Formula::model.part(f, data = mf, lhs = 1L, drop = TRUE)
  if (inherits(y, "Surv")) {
    if (!identical(attr(y, "type"), "counting")) {
      stop("a Surv response must be of counting type, Surv(Q, TT, event), ",
           "with the truncation time as start and the event time as stop.",
           call. = FALSE)
    }
    censored <- sum(y[, "status"] == 0)
    if (censored > 0 && is.null(ipcw)) {
      warning(sprintf(paste0(
        "%d of %d subjects are censored (event = 0), but the estimator takes ",
        "every stop time as an event time; pass censoring weights in `ipcw` ",
        "for the censoring-weighted estimator."), censored, nrow(y)),
        call. = FALSE)
    }
    Q <- as.double(y[, "start"])
    TT <- as.double(y[, "stop"])
    status <- as.double(y[, "status"])
  } else {
    if (!is.matrix(y) || ncol(y) != 2L) {
      stop("the left-hand side of the formula must be cbind(Q, TT) or ",
           "survival::Surv(Q, TT, event).", call. = FALSE)
    }
    Q <- as_double(as.vector(y[, 1L]), "Q")
    TT <- as_double(as.vector(y[, 2L]), "TT")
    status <- NULL
    if (is.character(ipcw)) {
      stop_qbridge("`ipcw = \"km\"` needs the censoring indicator: use a ",
                   "survival::Surv(Q, X, status) response instead of cbind().")
    }
  }

  Z <- stats::model.matrix(f, data = mf, rhs = 1L)
  W <- stats::model.matrix(f, data = mf, rhs = 2L)
  if (!is.null(ipcw) && !is.character(ipcw)) {
    rows <- mf[["(qbridge_row)"]]
    if (length(rows) != NROW(ipcw) || any(rows != seq_along(rows))) {
      ipcw <- ipcw[rows, , drop = FALSE]
    }
  }

  fit <- fit_routine(TT = TT, Q = Q, Z = Z, W = W, qtime = qtime,
                     weights = stats::model.weights(mf), ipcw = ipcw, tol = tol,
                     diagnostics = diagnostics, call = cl, status = status)
  fit$z_terms <- z_part_terms(f, mf, Z)
  fit$na.action <- attr(mf, "na.action")
  fit
}
