# Quantiles of a survival curve (the median among them) and their bands.
#
# As for survival::survfit(), the p-quantile is where the curve first falls
# to 1 - p: the smallest time t with S(t) <= 1 - p; where the curve has a
# flat stretch at exactly 1 - p (within `tolerance`), the middle of that
# stretch. A curve that never falls to 1 - p has no p-quantile (NA).
#
# A curve's quantiles are those of its stratum's weighted sample, read at
# every time the sample's curve can fall (stratum_samples()). Their band is,
# as survival::quantile.survfit() forms it, where the lower and the upper
# limit of the curve's pointwise band fall to 1 - p: the band of the
# bootstrap, read at the curve's rows. That needs rows at every time the
# curve can fall: at times the user named, the first row at which a limit
# is below 1 - p can lie well after the time the limit got there, and the
# band would miss its own estimate. Such a curve has no quantile band (NA).

#' @importFrom stats median quantile
NULL

check_probs <- function(probs, arg = "probs") {
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    qbridge_abort(sprintf(paste0("`%s` must be probabilities between 0 and 1 ",
                                 "(of the event by the time), for example c(0.25, 0.5)."),
                          arg), arg)
  }
  as.double(probs)
}

# The first of `time` (sorted) at which the step function `surv` falls to
# 1 - p, for each of `probs`; the middle of a flat stretch at exactly 1 - p;
# NA where it does not fall that low or is unknown.
step_quantile <- function(time, surv, probs, tolerance = sqrt(.Machine$double.eps)) {
  vapply(probs, function(p) {
    target <- 1 - p
    below <- which(surv <= target + tolerance)
    if (length(below) == 0L) return(NA_real_)
    j <- below[1L]
    if (is.na(surv[j]) || anyNA(surv[seq_len(j)])) return(NA_real_)
    if (surv[j] >= target - tolerance) {
      next_below <- which(surv < target - tolerance)[1L]
      if (!is.na(next_below)) return((time[j] + time[next_below]) / 2)
    }
    time[j]
  }, 0)
}

# The p-quantiles of a stratum's sample (conditional on T > start with one).
stratum_quantile <- function(s, probs, start = NULL) {
  t <- s$time
  if (!is.null(start)) t <- t[t > start]
  if (is.na(s$total)) return(rep(NA_real_, length(probs)))
  step_quantile(t, stratum_surv(s, t, start), probs)
}

# Column names of quantiles: "25", "50", "2.5" (survival pads them).
quantile_names <- function(probs) format(100 * probs, trim = TRUE, drop0trailing = TRUE)

# The estimates (strata x probs) and, when the curve has bands, their
# limits: where the lower and the upper limit of each stratum's band, read
# at its rows in order of time, fall to 1 - p.
curve_quantiles <- function(x, probs) {
  labels <- attr(x, "strata")
  start <- attr(x, "start")
  samples <- attr(x, "samples")
  shape <- function(values) {
    matrix(values, length(samples), length(probs), byrow = TRUE,
           dimnames = list(labels, quantile_names(probs)))
  }
  est <- shape(unlist(lapply(samples, stratum_quantile, probs = probs, start = start)))
  if (is.null(x$lower)) return(list(quantile = est))
  if (isTRUE(attr(x, "rows_asked"))) {
    none <- shape(rep(NA_real_, length(est)))
    return(list(quantile = est, lower = none, upper = none))
  }
  rows <- if (is.null(labels)) list(seq_len(nrow(x))) else
    lapply(labels, function(l) which(x$strata == l))
  limit <- function(column) {
    shape(unlist(lapply(rows, function(i) {
      i <- i[order(x$time[i])]
      known <- !is.na(x[[column]][i])
      step_quantile(x$time[i][known], x[[column]][i][known], probs)
    })))
  }
  # the lower curve falls first: it bounds the quantile from below
  list(quantile = est, lower = limit("lower"), upper = limit("upper"))
}

#' Quantiles and median of a survival curve, with bootstrap bands
#'
#' The `p`-quantile of a curve is the smallest time at which it falls to
#' `1 - p` or below (`probs` are probabilities of the event by that time, as
#' in [survival::quantile.survfit()]); where the curve is flat at exactly
#' `1 - p` over a stretch, the middle of the stretch. A curve that does not
#' fall that low has no such quantile (`NA`). The quantiles are those of the
#' weighted sample behind the curve ([qbridge_sample()]), read at every time
#' at which its curve can fall, whatever the times of the curve's rows.
#'
#' When the curve has bootstrap bands (see [qbridge_survival()]), the band
#' of a quantile is, as survival forms it, where the lower and the upper
#' limit of the curve's pointwise band fall to `1 - p`, read at the curve's
#' rows (every event time of a curve at its default times; the band of a
#' quantile is no finer than the rows). A limit is `NA` where the band does
#' not fall that low, and both are `NA` for a curve at times you named
#' (`qbridge_survival(times = )` or `summary(times = )`): between such times
#' the band's fall is not known, and the limits read there could miss the
#' quantile itself. Take the quantiles of the curve at its default times.
#'
#' @param x A curve from [qbridge_survival()].
#' @param probs Probabilities of the event, between 0 and 1.
#' @param conf.int Return the bands too (when the curve has them).
#' @param na.rm Not used; part of the generic.
#' @param ... Not used.
#' @return `quantile()`: as [survival::quantile.survfit()], a vector named by
#'   percent (a matrix with one row per stratum for curves by group), or,
#'   with bands and `conf.int = TRUE`, a list of such, `quantile`, `lower`
#'   and `upper`. `median()`: a data frame with `median`, `lower` and
#'   `upper` (`NA` without bands), and `strata` for curves by group. Both
#'   raise the curve's diagnostics again and keep them in the attribute
#'   `"diagnostics"` (see [qbridge_survival()]).
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' s <- qbridge_survival(fit, by = ~ z)
#' quantile(s, c(0.25, 0.5))
#' median(s)
#' @name quantile.qbridge_survival
#' @export
quantile.qbridge_survival <- function(x, probs = c(0.25, 0.5, 0.75), conf.int = TRUE, ...) {
  probs <- check_probs(probs)
  q <- curve_quantiles(x, probs)
  simplify <- function(m) if (is.null(attr(x, "strata"))) m[1L, ] else m
  out <- if (!conf.int || is.null(q$lower)) simplify(q$quantile) else lapply(q, simplify)
  with_diagnostics(out, raise_curve_warnings(x))
}

#' @rdname quantile.qbridge_survival
#' @export
median.qbridge_survival <- function(x, na.rm = FALSE, ...) {
  with_diagnostics(curve_medians(x), raise_curve_warnings(x))
}

# The medians of the curves of `x` with their bands, a data frame.
curve_medians <- function(x) {
  q <- curve_quantiles(x, 0.5)
  labels <- attr(x, "strata")
  out <- data.frame(median = unname(q$quantile[, 1L]),
                    lower = if (!is.null(q$lower)) unname(q$lower[, 1L]) else NA_real_,
                    upper = if (!is.null(q$upper)) unname(q$upper[, 1L]) else NA_real_)
  if (!is.null(labels)) out <- cbind(strata = factor(labels, levels = labels), out)
  out
}

# The diagnostics a curve was made with, raised again by the answers read
# off it (its quantiles), and returned.
raise_curve_warnings <- function(x) {
  diagnostics <- attr(x, "diagnostics")
  for (w in diagnostics) warning(w)
  diagnostics
}
