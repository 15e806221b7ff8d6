# A test of whether the event time depends on entry given the fit's
# covariates.
#
# If entry Q and the event time T are independent given covariates x, the
# hazard of T at t > Q given (x, Q) in the truncated sample is the hazard
# given x alone: the delayed-entry likelihood conditions on T > Q and
# nothing else of Q is left. So in the delayed-entry Cox model
#   coxph(Surv(Q, X, status) ~ x + Q)
# the coefficient of Q is 0. A hazard that rises or falls with the entry
# time, given x, means that entry carries information on the event beyond x:
# for example a factor that nobody measured and that drives both. The Wald
# test of that coefficient is the test; it assumes the Cox model in x, and
# looks for a monotone dependence on Q.
#
# Which covariates, and what a rejection means, depends on the fit:
#   - ipcw = "outcome": the outcome model's covariates; that treatment of
#     censoring assumes exactly this independence.
#   - W spanning the columns of Z: the columns of Z; the fit itself assumes
#     Q and T independent given Z.
#   - proxies (W holds columns Z does not): the columns of Z and W. The
#     proxy model expects a rejection (Q informs on the factor beyond its
#     noisy proxies); a fit with Z = W, the delayed-entry Kaplan-Meier curve
#     and an outcome model in these covariates are then biased.

#' Test whether the event time depends on entry given the covariates
#'
#' `qbridge_entry_test()` tests, for a fit, whether the event time depends on
#' the entry (truncation) time given the fit's covariates, the independence
#' that a fit with `Z` and `W` the same covariates, the delayed-entry
#' Kaplan-Meier curve and `ipcw = "outcome"` assume. It fits the
#' delayed-entry Cox model of the event time with the covariates and the
#' entry time as a term, `survival::coxph(Surv(Q, X, status) ~ covariates +
#' Q)`, and tests whether the coefficient of `Q` is 0: under independence
#' given the covariates, a subject's hazard after entry does not depend on
#' when it entered. [summary()][summary.qbridge()] prints its result for
#' every fit with covariates or censoring.
#'
#' @section Covariates and meaning:
#'   * With `ipcw = "outcome"`, the outcome model's covariates: the test
#'     checks the assumption of that treatment of censoring.
#'   * When `W` spans the same columns as `Z`, the columns of `Z`: the fit
#'     assumes entry independent of the event given `Z`, and a rejection
#'     says the weights do not undo the truncation.
#'   * With proxies (`W` holds columns that `Z` does not), the columns of
#'     both: the proxy model expects a rejection, since entry informs on the
#'     unmeasured factor beyond its noisy proxies. Then a fit with `Z = W`,
#'     the delayed-entry Kaplan-Meier curve and an outcome model in these
#'     covariates are biased; the proxy fit needs instead the conditions of
#'     the section Proxies of [qbridge()].
#'
#'   The test assumes the Cox model in the covariates (a wrong functional
#'   form of a covariate that is related to entry can show as a dependence
#'   on entry), and it has power against a hazard that rises or falls with
#'   the entry time. No rejection is no proof of independence. Case weights
#'   are the fit's; with clusters the variance is the robust one.
#'
#' @param fit A `"qbridge"` fit.
#' @param max_n The largest number of subjects the Cox model is fitted to:
#'   above it, a random subset of `max_n` subjects (drawn with a fixed seed,
#'   leaving the session's random numbers alone), which keeps the test's
#'   size and bounds its time on registry-scale fits.
#' @return An object of class `c("qbridge_entry_test", "htest")`: `estimate`
#'   (the log hazard ratio per unit of entry time), `statistic` (its Wald
#'   `z`), `p.value` (two-sided), `method`, `data.name` (the covariates),
#'   `n` (the subjects used), `covariates` and `meaning`, a sentence saying
#'   what the result means for this fit. `NULL` (with a message) when the
#'   survival package is not installed.
#' @seealso [summary.qbridge()], which prints it; the section Proxies of
#'   [qbridge()].
#' @examples
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#'   qbridge_entry_test(fit)
#'   # registry_sim: entry depends on z and x only, and the test finds nothing
#'   reg <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                  data = registry_sim, ipcw = "outcome", ngrid = 200)
#'   qbridge_entry_test(reg)$p.value
#' }
#' @export
qbridge_entry_test <- function(fit, max_n = 1e5) {
  check_qbridge_fit(fit)
  if (!is.numeric(max_n) || length(max_n) != 1L || !is.finite(max_n) || max_n < 10) {
    qbridge_abort("`max_n` must be a single number of at least 10.", "max_n")
  }
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_inform("qbridge_entry_test() needs the survival package; install it to test.",
                   class = "qbridge_entry_test_unavailable")
    return(NULL)
  }
  design <- entry_test_design(fit)
  n <- length(design$entry)
  rows <- seq_len(n)
  if (n > max_n) rows <- sort(with_seed(20270101, sample.int(n, max_n)))
  x <- design$x[rows, , drop = FALSE]
  entry <- design$entry[rows]
  weights <- design$weights[rows]
  keep <- weights > 0
  cluster <- if (!is.null(design$cluster)) design$cluster[rows][keep]
  model <- entry_test_cox(entry[keep], design$exit[rows][keep], design$status[rows][keep],
                          x[keep, , drop = FALSE], weights[keep], cluster)
  covariates <- colnames(design$x)
  result <- structure(list(
    statistic = c(z = unname(model$z)),
    p.value = unname(2 * stats::pnorm(-abs(model$z))),
    estimate = c("log hazard ratio per unit of entry time" = unname(model$coef)),
    null.value = c("log hazard ratio per unit of entry time" = 0),
    alternative = "two.sided",
    method = paste0("Entry and the event: delayed-entry Cox model with the entry time ",
                    "as a term", if (!is.null(cluster)) " (robust variance)"),
    data.name = if (length(covariates)) paste("given", paste(covariates, collapse = ", "))
                else "without covariates",
    n = sum(keep), covariates = covariates, kind = design$kind
  ), class = c("qbridge_entry_test", "htest"))
  result$meaning <- entry_test_meaning(result)
  result
}

#' @export
print.qbridge_entry_test <- function(x, ...) {
  NextMethod()
  cat(strwrap(x$meaning), sep = "\n")
  cat("\n")
  invisible(x)
}

# The test's data: entry, exit and status as observed (the estimator's own
# exit times are Inf for censored subjects under "outcome"), the covariates
# the fit's assumption concerns (see the head of this file), without
# constant or linearly dependent columns, the case weights and clusters.
entry_test_design <- function(fit) {
  inputs <- fit$inputs
  entry <- fit_entry(fit)
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  if (is.null(status)) status <- rep(1, length(exit))
  method <- fit$censoring$method
  if (identical(method, "outcome")) {
    x <- fit$censoring$x
    kind <- "outcome"
  } else if (same_design(inputs$Z, inputs$W)) {
    x <- inputs$Z
    kind <- "covariates"
  } else {
    x <- cbind(inputs$Z, inputs$W)
    kind <- "proxies"
  }
  x <- independent_columns(as.matrix(x))
  weights <- if (is.null(inputs$weights)) rep(1, length(entry)) else inputs$weights
  list(entry = entry, exit = exit, status = status, x = x, weights = weights,
       cluster = fit$subjects$cluster, kind = kind)
}

# The columns of `x` that are not constant and not linear combinations of
# the columns before them (with the constant), with their names.
independent_columns <- function(x) {
  if (ncol(x) == 0L) return(x)
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  varies <- apply(x, 2L, function(v) any(v != v[1L]))
  x <- x[, varies, drop = FALSE]
  if (ncol(x) == 0L) return(x)
  x <- x[, !duplicated(colnames(x)), drop = FALSE]
  q <- qr(cbind(1, x))
  keep <- sort(q$pivot[seq_len(q$rank)])
  keep <- keep[keep > 1L] - 1L
  x[, keep, drop = FALSE]
}

# The Wald z of the entry time's coefficient in the delayed-entry Cox model.
# The entry time goes in last, so a covariate equal to it keeps its place
# and the entry's coefficient is the one that comes out NA.
entry_test_cox <- function(entry, exit, status, x, weights, cluster) {
  data <- data.frame(start = entry, stop = exit, event = status, entry = entry, w = weights)
  data$x <- x
  rhs <- if (ncol(x)) "x + entry" else "entry"
  if (!is.null(cluster)) {
    data$id <- cluster
    rhs <- paste(rhs, "+ cluster(id)")
  }
  f <- stats::as.formula(paste("Surv(start, stop, event) ~", rhs))
  environment(f) <- asNamespace("survival")
  model <- suppressWarnings(survival::coxph(f, data = data, weights = w,
                                            control = survival::coxph.control(timefix = FALSE)))
  coef <- stats::coef(model)[["entry"]]
  if (is.na(coef)) return(list(coef = NA_real_, z = NA_real_))
  list(coef = coef, z = coef / sqrt(stats::vcov(model)["entry", "entry"]))
}

# What the result means for this fit, in a sentence or two.
entry_test_meaning <- function(test) {
  given <- if (length(test$covariates)) {
    paste("given", paste(test$covariates, collapse = ", "))
  } else {
    "without covariates"
  }
  if (is.na(test$p.value)) {
    return(sprintf(paste0("The entry time is a linear combination of the covariates ",
                          "(%s), so its effect cannot be told apart from theirs."),
                   paste(test$covariates, collapse = ", ")))
  }
  hr <- format(exp(test$estimate[[1]]), digits = 3)
  p <- format.pval(test$p.value, digits = 2, eps = 1e-4)
  if (test$p.value >= 0.05) {
    return(sprintf(paste0(
      "No evidence that the event time depends on entry %s (hazard ratio %s per ",
      "unit of entry time, p = %s). The test looks for a hazard that rises or ",
      "falls with the entry time and assumes the Cox model in the covariates; it ",
      "is no proof of independence."), given, hr, p))
  }
  head <- sprintf(paste0("The event time depends on entry %s (hazard ratio %s per ",
                         "unit of entry time, p = %s). "), given, hr, p)
  paste0(head, switch(test$kind,
    outcome = paste0(
      "ipcw = \"outcome\" assumes entry independent of the event given its ",
      "outcome model's covariates, so its censoring weights are biased; an ",
      "outcome model with more of what drives both, or the entry time itself ",
      "as a term, may hold."),
    covariates = paste0(
      "The fit assumes entry independent of the event given Z, so its weights ",
      "do not undo the truncation. If entry depends on a factor that nobody ",
      "measured, two proxies of it, one in Z and one in W, can (see ?qbridge, ",
      "section Proxies)."),
    proxies = paste0(
      "A factor seen only through noisy proxies makes it so: the delayed-entry ",
      "Kaplan-Meier curve, a fit with Z = W and an outcome model in these ",
      "covariates are biased. The proxy fit does not need this independence, ",
      "only the conditions of ?qbridge, section Proxies.")))
}

# For summary(): the test of a fit with covariates or censoring, NULL for an
# intercept-only fit without censoring or without the survival package.
entry_test_for_summary <- function(fit) {
  has_covariates <- ncol(independent_columns(cbind(fit$inputs$Z, fit$inputs$W))) > 0L
  status <- fit_status(fit)
  censored <- !is.null(status) && any(status == 0)
  if (!(has_covariates || censored)) return(NULL)
  if (!requireNamespace("survival", quietly = TRUE)) return(NULL)
  tryCatch(qbridge_entry_test(fit), error = function(e) NULL)
}

# The lines summary() prints.
print_entry_test <- function(test) {
  if (is.null(test)) return(invisible())
  cat("\nEntry and the event:\n")
  cat(strwrap(test$meaning, indent = 2, exdent = 2), sep = "\n")
  invisible()
}
