# Quantiles and median of the doubly robust curve (R/survival-dr.R).
#
# The doubly robust curve is known at its rows only: it has no weighted
# sample to read between them, and it can rise a little where its terms
# are uneven. Its p-quantile is read, as step_quantile() reads any step
# function, at the first row where it falls to 1 - p; its band where the
# lower and the upper limit of the rows' intervals (the influence
# function's, or the bootstrap's when the fit carries replicates) fall
# there. A quantile is no finer than the rows: take it from the curve at
# its default times, the event times (at most Selvarin.curve_times of them).

#' @rdname quantile.qbridge_survival
#' @export
quantile.qbridge_survival_dr <- function(x, probs = c(0.25, 0.5, 0.75), conf.int = TRUE, ...) {
  probs <- check_probs(probs)
  q <- dr_curve_quantiles(x, probs)
  simplify <- function(m) if (is.null(attr(x, "strata"))) m[1L, ] else m
  out <- if (conf.int) lapply(q, simplify) else simplify(q$quantile)
  with_diagnostics(out, raise_curve_warnings(x))
}

#' @rdname quantile.qbridge_survival
#' @export
median.qbridge_survival_dr <- function(x, na.rm = FALSE, ...) {
  q <- dr_curve_quantiles(x, 0.5)
  labels <- attr(x, "strata")
  out <- data.frame(median = unname(q$quantile[, 1L]), lower = unname(q$lower[, 1L]),
                    upper = unname(q$upper[, 1L]))
  if (!is.null(labels)) out <- cbind(strata = factor(labels, levels = labels), out)
  with_diagnostics(out, raise_curve_warnings(x))
}

# The quantiles (strata x probs) of the curve's rows and of its limits; NA,
# with a warning, for a curve at times the user named, between which its
# fall is unknown.
dr_curve_quantiles <- function(x, probs) {
  labels <- attr(x, "strata")
  if (isTRUE(attr(x, "rows_asked"))) {
    qbridge_warn(paste0(
      "the doubly robust curve is known at its rows only, and this one is at the ",
      "`times` you named, between which its fall is unknown, so its quantiles are NA; ",
      "take them from qbridge_survival(method = \"dr\") without `times` (the event ",
      "times, at most getOption(\"Selvarin.curve_times\") of them)."),
      class = "qbridge_quantile_rows")
    none <- matrix(NA_real_, max(1L, length(labels)), length(probs),
                   dimnames = list(labels, quantile_names(probs)))
    return(list(quantile = none, lower = none, upper = none))
  }
  rows <- if (is.null(labels)) list(seq_len(nrow(x))) else
    lapply(labels, function(l) which(x$strata == l))
  at <- function(column) {
    values <- unlist(lapply(rows, function(i) {
      i <- i[order(x$time[i])]
      step_quantile(x$time[i], x[[column]][i], probs)
    }))
    matrix(values, length(rows), length(probs), byrow = TRUE,
           dimnames = list(labels, quantile_names(probs)))
  }
  # the lower limit falls first: it bounds the quantile from below
  list(quantile = at("surv"), lower = at("lower"), upper = at("upper"))
}
