# Checks of the arguments of qbridge_fit() and qbridge(), run before the
# estimator is called. Every refusal is a condition of class "qbridge_error"
# (R/conditions.R) whose message names the argument, says what is wrong and
# what to give instead.

plural <- function(n, one, many = paste0(one, "s")) if (n == 1) one else many

# "rows 3, 8 and 10" with at most `max` positions named.
name_rows <- function(rows, max = 5L) {
  shown <- rows[seq_len(min(length(rows), max))]
  more <- length(rows) - length(shown)
  paste0(plural(length(rows), "row"), " ", paste(shown, collapse = ", "),
         if (more > 0) sprintf(" and %d more", more) else "")
}

# A vector of times or weights: numeric (integer, logical and double), not a
# factor, a date-time or text. Integer and logical storage becomes double, so
# that the stored inputs have the storage the estimator computed with; a
# double vector is passed on untouched (no copy).
check_numeric_vector <- function(x, arg, what = "numbers") {
  if (is.factor(x)) {
    qbridge_abort(sprintf(paste0("`%s` is a factor; give %s (as.numeric(",
                                 "as.character(x)) recovers numbers stored as ",
                                 "factor labels)."), arg, what), arg)
  }
  if (inherits(x, c("Date", "POSIXt", "difftime"))) {
    qbridge_abort(sprintf(paste0("`%s` is a date-time (%s); give numeric times, ",
                                 "for example days or years since a common origin."),
                          arg, class(x)[1L]), arg)
  }
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) ||
      (!is.null(dim(x)) && sum(dim(x) > 1L) > 1L)) {
    qbridge_abort(sprintf("`%s` must be a numeric vector of %s, not %s.",
                          arg, what, describe_type(x)), arg)
  }
  if (!is.double(x) || !is.null(attributes(x))) x <- as.double(x)
  x
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.null(dim(x))) return(sprintf("a %s", paste(class(x), collapse = "/")))
  sprintf("a %s %s", typeof(x), if (is.list(x)) "list" else "vector")
}

check_no_missing <- function(x, arg, fix) {
  if (!anyNA(x)) return(invisible(x))
  bad <- which(is.na(x))
  qbridge_abort(sprintf("`%s` has %d missing %s (%s); %s", arg, length(bad),
                        plural(length(bad), "value"), name_rows(bad), fix), arg)
}

missing_fix <- paste0("remove those subjects, or use qbridge(), whose ",
                      "`na.action` drops incomplete rows.")

# A design matrix: numeric, one row per subject, at least one column, every
# value finite. A numeric data frame becomes a matrix, a plain vector a
# one-column matrix, and a matrix without column names gets "Z1", "Z2", ...
check_design <- function(x, arg, n) {
  if (is.factor(x)) {
    qbridge_abort(sprintf(paste0("`%s` is a factor; give a numeric matrix (the ",
                                 "formula interface qbridge() expands factors)."),
                          arg), arg)
  }
  if (is.data.frame(x)) {
    numeric_col <- vapply(x, function(col) {
      (is.numeric(col) || is.logical(col)) && !is.object(col) && is.null(dim(col))
    }, logical(1))
    if (!all(numeric_col)) {
      qbridge_abort(sprintf(paste0(
        "`%s` is a data frame with non-numeric %s %s; give a numeric matrix, ",
        "or use the formula interface qbridge(), which expands factors."),
        arg, plural(sum(!numeric_col), "column"),
        paste0("'", names(x)[!numeric_col], "'", collapse = ", ")), arg)
    }
    x <- as.matrix(x)
    rownames(x) <- NULL
  } else if ((is.numeric(x) || is.logical(x)) && is.null(dim(x))) {
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    qbridge_abort(sprintf("`%s` must be a numeric matrix with one row per subject, not %s.",
                          arg, describe_type(x)), arg)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  if (nrow(x) != n) {
    qbridge_abort(sprintf("`%s` has %d %s but `TT` has %d subjects; give one row per subject.",
                          arg, nrow(x), plural(nrow(x), "row"), n), arg)
  }
  if (ncol(x) == 0L) {
    qbridge_abort(sprintf("`%s` has no columns; give at least one (for example an intercept, rep(1, n)).",
                          arg), arg)
  }
  if (anyNA(x) || !is.finite(min(x)) || !is.finite(max(x))) {
    bad <- which(rowSums(!is.finite(x)) > 0)
    qbridge_abort(sprintf("`%s` has missing or infinite values in %s; %s", arg,
                          name_rows(bad), missing_fix), arg)
  }
  if (is.null(colnames(x))) colnames(x) <- paste0(arg, seq_len(ncol(x)))
  x
}

check_times <- function(TT, Q) {
  TT <- check_numeric_vector(TT, "TT", "event times")
  Q <- check_numeric_vector(Q, "Q", "truncation times")
  if (length(TT) == 0L) {
    qbridge_abort("`TT` is empty; the fit needs at least one subject.", "TT")
  }
  if (length(Q) != length(TT)) {
    qbridge_abort(sprintf("`Q` has length %d but `TT` has length %d; give one truncation time per subject.",
                          length(Q), length(TT)), "Q")
  }
  check_no_missing(TT, "TT", missing_fix)
  check_no_missing(Q, "Q", missing_fix)
  check_finite_times(TT, "TT", paste0(
    "an exit is the event time, or the time follow-up ended for a subject ",
    "still event-free (status 0, with `ipcw`)."))
  check_finite_times(Q, "Q", paste0(
    "an entry is the time the subject came under observation, 0 for a subject ",
    "followed from the time origin."))
  list(TT = TT, Q = Q)
}

# Times that are numbers but not finite: an exit at Inf would be an event
# that never happens, which a curve reads as mass that never falls; an entry
# at -Inf, a subject observed forever.
check_finite_times <- function(x, arg, what) {
  if (all(is.finite(x))) return(invisible(x))
  bad <- which(!is.finite(x))
  qbridge_abort(sprintf("`%s` has %d infinite %s (%s); give finite times: %s",
                        arg, length(bad), plural(length(bad), "value"),
                        name_rows(bad), what), arg)
}

# Rows whose truncation time is not before the event time: such a subject
# was never observed under left truncation.
check_entry_before_exit <- function(TT, Q) {
  bad <- which(Q >= TT)
  if (length(bad)) {
    qbridge_abort(sprintf(paste0(
      "`Q` is not before `TT` in %s; a left-truncated subject enters (Q) before ",
      "its event time (TT). Remove those rows, or use qbridge(), which treats ",
      "them as missing like survival::Surv()."), name_rows(bad)), "Q")
  }
  invisible(TRUE)
}

check_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  weights <- check_numeric_vector(weights, "weights")
  if (length(weights) != n) {
    qbridge_abort(sprintf("`weights` has length %d but there are %d subjects; give one weight per subject.",
                          length(weights), n), "weights")
  }
  # One pass for each bound; the offending rows are looked up only on failure.
  if (anyNA(weights) || min(weights) < 0 || max(weights) == Inf) {
    bad <- which(is.na(weights) | weights < 0 | is.infinite(weights))
    qbridge_abort(sprintf(paste0("`weights` must be finite and >= 0 (0 is allowed); ",
                                 "%s %s missing, negative or infinite."),
                          name_rows(bad), plural(length(bad), "is", "are")), "weights")
  }
  if (max(weights) == 0) {
    qbridge_abort(sprintf(paste0(
      "every one of the %d `weights` is 0, so no subject counts and there is ",
      "nothing to estimate; give at least one subject a positive weight (or ",
      "leave `weights` NULL for weight 1 each)."), n), "weights")
  }
  weights
}

# At least as many equations (columns of W) as coefficients (columns of Z).
# With fewer, B is not identified: each grid system has many solutions, the
# pseudo-inverse picks one of them, and which one depends on the scale of the
# columns of Z, so rescaling a covariate changes q. `arg` is "Z" for
# qbridge_fit() and "formula" for qbridge(), whose two parts build Z and W.
check_identified <- function(Z, W, arg = "Z") {
  pZ <- ncol(Z)
  pW <- ncol(W)
  if (pZ <= pW) return(invisible(TRUE))
  columns <- function(x) paste(colnames(x), collapse = ", ")
  what <- if (arg == "formula") {
    sprintf(paste0("the first right-hand part of `formula` builds %d columns of Z ",
                   "(%s) but the second builds only %d columns of W (%s)"),
            pZ, columns(Z), pW, columns(W))
  } else {
    sprintf("`Z` has %d columns (%s) but `W` only %d (%s)", pZ, columns(Z), pW, columns(W))
  }
  fix <- if (arg == "formula") {
    paste0("add covariates to the second part (after '|') or remove terms ",
           "from the first")
  } else {
    "give `W` at least as many columns as `Z`, or drop columns of `Z`"
  }
  qbridge_abort(sprintf(paste0(
    "%s. With fewer equations than coefficients the coefficients are not ",
    "identified: the estimate would depend on the scale of the columns of Z. ",
    "To fix it, %s."), what, fix), arg)
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    qbridge_abort(paste0("`tol` must be a single finite number >= 0 ",
                         "(0 selects the default tolerance of the rank test)."), "tol")
  }
  as.double(tol)
}

# Censoring weights: one row per subject, one column per grid time of the
# final grid, every value finite and >= 0.
check_ipcw <- function(ipcw, n, J) {
  if (is.null(ipcw)) return(NULL)
  if (is.data.frame(ipcw)) {
    ipcw <- as.matrix(ipcw)
    rownames(ipcw) <- NULL
  }
  if (!is.matrix(ipcw) || !(is.numeric(ipcw) || is.logical(ipcw))) {
    qbridge_abort(sprintf("`ipcw` must be a numeric matrix with one row per subject and one column per grid time, not %s.",
                          describe_type(ipcw)), "ipcw")
  }
  if (!is.double(ipcw)) storage.mode(ipcw) <- "double"
  if (nrow(ipcw) != n || ncol(ipcw) != J) {
    qbridge_abort(sprintf(paste0(
      "`ipcw` is %d x %d but the fit has %d subjects and %d grid times; give one ",
      "row per subject and one column per grid time of the final grid (column k ",
      "weighs qtime[k]). With qbridge(), pass `qtime` explicitly so that `subset` ",
      "cannot shorten the grid."), nrow(ipcw), ncol(ipcw), n, J), "ipcw")
  }
  # min() and max() rather than ipcw < 0 or range(), which both allocate an
  # n x J matrix for a check that passes; a missing value makes them NA.
  limits <- c(min(ipcw), max(ipcw))
  if (!all(is.finite(limits)) || limits[1L] < 0) {
    bad <- which(rowSums(!is.finite(ipcw) | ipcw < 0) > 0)
    qbridge_abort(sprintf("`ipcw` must hold finite values >= 0; %s %s missing, negative or infinite values.",
                          name_rows(bad), plural(length(bad), "has", "have")), "ipcw")
  }
  ipcw
}
