#' Fit the q-bridge function from matrices
#'
#' `qbridge_fit()` is the matrix interface to the estimator. It walks the grid
#' `qtime` backwards; at every grid time `t` it accumulates a weighted
#' `pW` x `pZ` linear system over the subjects at risk, solves it through a
#' guarded pseudo-inverse and updates the cumulative coefficients `B(t)` and
#' each subject's cumulative value. [qbridge()] is the formula interface and
#' calls the same code.
#'
#' @section Risk set and grid: A subject is at risk at grid time `t` when
#'   `Q <= t < TT`: it has entered (its truncation time is at or before `t`)
#'   and its event lies strictly after `t`. This is survival's counting-process
#'   interval `(start, stop]` seen from the truncation side: the left end is
#'   included and the right end is excluded, so a subject whose event time
#'   equals a grid time is not at risk there. The counting process of the
#'   estimator jumps at the truncation times: subject `i` contributes to the
#'   increment at `t` when `Q[i] == t` exactly, which is why the default grid is
#'   the set of distinct truncation times.
#'
#'   The recursion runs from the last grid time to the first, so `B` at the
#'   first grid time accumulates the increments over the whole grid, and `B` is
#'   zero after the last grid time. Grid times are used by position: pass them
#'   sorted.
#'
#' @section Diagnostics: The estimator writes one console line for every grid
#'   time whose matrix is rank-deficient or whose pseudo-inverse fails, which
#'   can mean hundreds of lines. With `diagnostics = "summary"` (the default)
#'   those lines are captured during the call, stored in `fit$diagnostics`, and
#'   a single warning of class `"qbridge_diagnostics"` counts them and names the
#'   grid times whose pseudo-inverse failed; at those grid times the increment
#'   is zero. With `"console"` the lines are written to the console unchanged,
#'   once the call returns, and `fit$diagnostics` is empty. In both modes
#'   `fit$failed` holds the positions in `qtime` whose pseudo-inverse failed.
#'
#' @section Size guard: The result holds four `n` x `J` matrices of doubles
#'   (`dN`, `risk_q`, `dB_int` and the `n` x (`J` + 1) matrix `B_int`). Before
#'   the call the size of the result is computed; if it exceeds
#'   `getOption("Selvarin.max_result_gb", 4)` gigabytes (2^30 bytes), the fit
#'   stops with the size and a suggestion to use a coarser `qtime`, for
#'   example quantiles of `Q`. Set the option to `Inf` to switch the guard off.
#'
#' @param TT Event times, a numeric vector of length `n`.
#' @param Q Truncation (entry) times, a numeric vector of length `n`.
#' @param Z Covariates whose columns index the coefficients: a numeric matrix
#'   or data frame with `n` rows, or a vector for a single column.
#' @param W Covariates whose columns index the estimating equations: a
#'   numeric matrix or data frame with `n` rows, or a vector for a single
#'   column.
#' @param qtime Grid of times. `NULL` (the default) uses the sorted distinct
#'   finite values of `Q`.
#' @param weights Subject weights, a numeric vector of length `n`. `NULL` (the
#'   default) gives every subject weight 1.
#' @param ipcw `NULL` (the default) for the plain estimator, or a numeric
#'   matrix (or data frame) of inverse-probability-of-censoring weights with
#'   one row per subject and one column per grid time, in the order of `qtime`:
#'   element `[i, k]` weighs subject `i` at grid time `qtime[k]`. Or `"km"`
#'   to build them from the data with `status`; see the section Censoring
#'   weights.
#' @param tol Tolerance of the rank test and the pseudo-inverse; 0 (the
#'   default) selects `max(dim) * largest singular value * .Machine$double.eps`.
#' @param diagnostics `"summary"` (default) or `"console"`; see the section
#'   Diagnostics.
#' @param status `NULL`, or the censoring indicator of each subject: 1 when
#'   `TT` is its event time, 0 when it is censored there. Needed by
#'   `ipcw = "km"` and kept in the fit for [qbridge_survival()].
#'
#' @section Censoring weights: With `ipcw = "km"` the censoring weights are
#'   built from the data, with censoring measured from entry: `G` is the
#'   Kaplan-Meier estimate, with the case weights, of the survival function of
#'   the residual censoring time `TT - Q` with `1 - status` as its event (what
#'   `survival::survfit(Surv(TT - Q, 1 - status) ~ 1, weights = weights)`
#'   gives), and `G(s-)` its left limit. Element `[i, k]` is
#'   `1 / G((qtime[k] - Q[i])-)` when subject `i` enters or is at risk at
#'   `qtime[k]`. Every other element multiplies a zero in the estimator and
#'   is set to 1, and so are the weights of subjects with case weight 0: a
#'   weight that is never used is never refused. A weight that is used and
#'   would be infinite (`G` reached 0) stops the fit with an error that names
#'   the subject and the time. The assumption is that censoring is
#'   independent of the event time given entry. `fit$censoring` records how
#'   the weights were made (`method`, `"km"` or `"matrix"`; for `"km"` also
#'   the jump times `time` and values `surv` of `G`, and `event_weight`,
#'   `status / G((TT - Q)-)` for each subject), and `fit$inputs$ipcw` holds
#'   the matrix itself.
#'
#' @return An object of class `"qbridge"`: a list whose first nine elements are
#'   the estimator's result, unchanged and not copied:
#'   \describe{
#'   \item{`dN`}{`n` x `J`: -1 where `Q[i] == qtime[k]`, else 0.}
#'   \item{`risk_q`}{`n` x `J`: 1 where `Q[i] <= qtime[k] < TT[i]`, else 0.}
#'   \item{`dB`}{`J` x `pZ` increments of the cumulative coefficients.}
#'   \item{`B`}{(`J` + 1) x `pZ` cumulative coefficients; row `k` belongs to
#'     `qtime[k]`, the last row is the zero start of the recursion.}
#'   \item{`B_int`}{`n` x (`J` + 1) cumulative value of each subject.}
#'   \item{`dB_int`}{`n` x `J` increments of `B_int`.}
#'   \item{`B_numer`, `B_denom`}{the linear system of the first grid time.}
#'   \item{`qtime`}{the grid.}
#'   }
#'   followed by `call`, `coef_names` and `eq_names` (column names of `Z` and
#'   `W`), `diagnostics` (captured console lines), `failed` (positions in
#'   `qtime` whose pseudo-inverse failed), `inputs` (the arguments exactly as
#'   handed to the estimator, for refitting) and `boot` (`NULL` until a
#'   bootstrap attaches confidence bands), `censoring` (see the section
#'   Censoring weights; `NULL` without `ipcw`), `q` (each subject's
#'   q-bridge value at its exit time, see [predict.qbridge()]) and `subjects`.
#'   A fit from [qbridge()] whose
#'   `na.action` dropped rows also holds `na.action`.
#'
#' @seealso [qbridge()] for the formula interface; [coef.qbridge()],
#'   [plot.qbridge()], [summary.qbridge()] and [as.data.frame.qbridge()].
#' @examples
#' d <- trunc_sim
#' Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
#' W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
#' fit <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt)
#' fit
#' head(coef(fit))
#'
#' # A coarser grid: deciles of the truncation times
#' fit10 <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt,
#'                      qtime = unique(quantile(d$Q, 0:10 / 10, type = 1)))
#' coef(fit10)
#' @export
qbridge_fit <- function(TT, Q, Z, W, qtime = NULL, weights = NULL, ipcw = NULL,
                        tol = 0, diagnostics = c("summary", "console"),
                        status = NULL) {
  diagnostics <- match.arg(diagnostics)
  fit_routine(TT = TT, Q = Q, Z = Z, W = W, qtime = qtime, weights = weights,
              ipcw = ipcw, tol = tol, diagnostics = diagnostics,
              call = match.call(), status = status)
}

# The common path of both interfaces: argument preparation, the size guard,
# the routine call with its console lines, and the fitted object.
fit_routine <- function(TT, Q, Z, W, qtime, weights, ipcw, tol, diagnostics,
                        call, status = NULL) {
  TT <- as_double(TT, "TT")
  Q <- as_double(Q, "Q")
  Z <- as_matrix_arg(Z, "Z")
  W <- as_matrix_arg(W, "W")
  if (!is.null(ipcw) && !is.character(ipcw)) {
    ipcw <- as_matrix_arg(ipcw, "ipcw", name_columns = FALSE)
  }
  tol <- as_double(tol, "tol")
  if (is.null(qtime)) {
    # A Q the estimator will refuse gets an empty grid, so that the refusal
    # of Q is the error the user sees.
    qtime <- if (is.double(Q)) sort(unique(Q[is.finite(Q)])) else double()
  } else {
    qtime <- as_double(qtime, "qtime")
  }
  if (is.null(weights)) weights <- rep(1, length(TT))
  weights <- as_double(weights, "weights")
  # Censoring weights: ipcw = "km" is built here, on the final grid, from the
  # truncation times before binning (R/ipcw-km.R).
  censoring <- censoring_for_fit(ipcw, status, entry = Q, exit = TT,
                                 weights = weights, qtime = qtime)
  ipcw <- censoring$ipcw

  check_result_size(n = length(TT), J = length(qtime),
                    pZ = if (is.matrix(Z)) ncol(Z) else 0,
                    pW = if (is.matrix(W)) ncol(W) else 0)

  run <- capture_console(
    call_estimator(TT, Q, qtime, Z, W, weights, ipcw, tol)
  )
  lines <- run$lines
  failed <- failed_positions(lines)
  if (diagnostics == "console") {
    if (length(lines)) cat(lines, sep = "\n", file = stderr())
    kept <- character()
  } else {
    kept <- lines
    if (length(lines)) warn_diagnostics(lines, failed, run$value$qtime)
  }

  fit <- c(run$value,
           list(call = call,
                coef_names = as.character(colnames(Z)),
                eq_names = as.character(colnames(W)),
                diagnostics = kept,
                failed = failed,
                inputs = list(TT = TT, Q = Q, Z = Z, W = W, weights = weights,
                              ipcw = ipcw, tol = tol),
                boot = NULL))
  class(fit) <- "qbridge"
  attach_censoring(fit, censoring, entry = Q)
}

# Integer, logical, complex and raw vectors become doubles here, so that the
# stored inputs have the storage the estimator computed with; double objects
# are passed on untouched (no copy), and every other type goes on unchanged
# for the estimator to refuse with its own message.
# A factor is refused: its integer codes would pass as times or covariates.
as_double <- function(x, what) {
  if (is.factor(x)) {
    stop(sprintf(paste0("`%s` is a factor; give numbers (for covariates, the ",
                        "formula interface qbridge() expands factors)."), what),
         call. = FALSE)
  }
  if (is.integer(x) || is.logical(x) || is.complex(x) || is.raw(x)) {
    storage.mode(x) <- "double"
  }
  x
}

# Matrix arguments: a numeric data frame becomes a matrix, a plain vector a
# one-column matrix, and a matrix without column names gets "Z1", "Z2", ...
# Anything else is left for the estimator's own type and shape checks.
as_matrix_arg <- function(x, what, name_columns = TRUE) {
  if (is.factor(x)) x <- as_double(x, what)
  if (is.data.frame(x)) {
    numeric_col <- vapply(x, function(col) {
      (is.numeric(col) || is.logical(col)) && !is.object(col) && is.null(dim(col))
    }, logical(1))
    if (!all(numeric_col)) {
      stop(sprintf(paste0("`%s` is a data frame with non-numeric column(s) %s; ",
                          "give a numeric matrix, or use the formula interface ",
                          "qbridge(), which expands factors."),
                   what, paste0("'", names(x)[!numeric_col], "'", collapse = ", ")),
           call. = FALSE)
    }
    x <- as.matrix(x)
    rownames(x) <- NULL
  } else if (is.atomic(x) && !is.null(x) && is.null(dim(x)) && !is.character(x)) {
    x <- matrix(x, ncol = 1L)
  }
  x <- as_double(x, what)
  if (name_columns && is.matrix(x) && is.double(x) && ncol(x) > 0L &&
      is.null(colnames(x))) {
    colnames(x) <- paste0(what, seq_len(ncol(x)))
  }
  x
}

# Bytes of the result: dN, risk_q and dB_int (n x J), B_int (n x (J + 1)),
# dB (J x pZ), B ((J + 1) x pZ), B_numer (pW) and B_denom (pW x pZ).  The
# grid itself is the caller's object and costs nothing new.  Computed in
# doubles: n * J overflows integers on exactly the problems this guards.
result_bytes <- function(n, J, pZ, pW) {
  n <- as.double(n); J <- as.double(J); pZ <- as.double(pZ); pW <- as.double(pW)
  8 * (3 * n * J + n * (J + 1) + J * pZ + (J + 1) * pZ + pW + pW * pZ)
}

check_result_size <- function(n, J, pZ, pW) {
  limit <- getOption("Selvarin.max_result_gb", 4)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
    stop("option Selvarin.max_result_gb must be a single positive number ",
         "(gigabytes; Inf switches the size guard off).", call. = FALSE)
  }
  gb <- result_bytes(n, J, pZ, pW) / 2^30
  if (gb > limit) {
    stop(sprintf(paste0(
      "the result would take %s GB (%s subjects x %s grid times), more than ",
      "the limit of %s GB in option Selvarin.max_result_gb. Use a coarser ",
      "qtime, for example quantiles of Q: ",
      "qtime = unique(quantile(Q, 0:100 / 100, type = 1)); ",
      "or raise the limit with options(Selvarin.max_result_gb = ...)."),
      format(signif(gb, 3)), format(n, big.mark = ","), format(J, big.mark = ","),
      format(limit)), call. = FALSE)
  }
  invisible(gb)
}

failed_pattern <- "^Pseudo-inverse failed at time index j = ([0-9]+)$"

# 1-based grid positions named by the estimator's failure lines (it counts
# grid indices from 0), in ascending order.
failed_positions <- function(lines) {
  hit <- grepl(failed_pattern, lines)
  sort(as.integer(sub(failed_pattern, "\\1", lines[hit])) + 1L)
}

# One warning for all console lines of a fit.
warn_diagnostics <- function(lines, failed, qtime) {
  n_rank <- sum(grepl("rank-deficient", lines, fixed = TRUE))
  parts <- character()
  if (length(failed)) {
    parts <- c(parts, sprintf("pseudo-inverse failed at %d of %d grid times (%s; increments there are zero)",
                              length(failed), length(qtime),
                              name_times(qtime[failed])))
  }
  if (n_rank) {
    parts <- c(parts, sprintf("%d grid %s rank-deficient",
                              n_rank, if (n_rank == 1L) "matrix was" else "matrices were"))
  }
  text <- sprintf("q-bridge fit: %s%d console %s of the estimator %s kept in $diagnostics of the fit.",
                  if (length(parts)) paste0(paste(parts, collapse = "; "), ". ") else "",
                  length(lines), if (length(lines) == 1L) "line" else "lines",
                  if (length(lines) == 1L) "is" else "are")
  warning(structure(class = c("qbridge_diagnostics", "warning", "condition"),
                    list(message = text, call = NULL)))
}

# "qtime = 0.1, 0.2, 0.35" with at most `max` times named.
name_times <- function(times, max = 10L) {
  shown <- format(times[seq_len(min(length(times), max))], digits = 6)
  more <- length(times) - length(shown)
  paste0("qtime = ", paste(trimws(shown), collapse = ", "),
         if (more > 0) sprintf(" and %d more", more) else "")
}
