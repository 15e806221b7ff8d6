# Quantiles of a survival curve (the median among them) and their bands.
#
# As for survival::survfit(), the p-quantile is where the curve first falls
# to 1 - p: the smallest time t with S(t) <= 1 - p; where the curve has a
# flat stretch at exactly 1 - p (within `tolerance`), the middle of that
# stretch. A curve that never falls to 1 - p has no p-quantile (NA; Inf in
# a bootstrap replicate, so that a band can still be formed from the
# replicates that reach it).
#
# A curve's quantiles are those of its stratum's weighted sample, read at
# every time the sample's curve can fall (stratum_samples()). The bootstrap
# recomputes the sample of every replicate and its quantiles at the
# percentiles `quantile_kept_probs` (and any asked of qbridge_survival()),
# so quantile() gives bands at those.

quantile_kept_probs <- (1:99) / 100

check_probs <- function(probs, arg = "probs") {
  if (is.null(probs)) return(NULL)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    qbridge_abort(sprintf(paste0("`%s` must be probabilities between 0 and 1 ",
                                 "(of the event by the time), for example c(0.25, 0.5)."),
                          arg), arg)
  }
  as.double(probs)
}

# The p-quantiles of a stratum's sample (conditional on T > start with one).
stratum_quantile <- function(s, probs, start = NULL,
                             tolerance = sqrt(.Machine$double.eps)) {
  t <- s$time
  if (!is.null(start)) t <- t[t > start]
  surv <- stratum_surv(s, t, start)
  if (is.na(s$total) || anyNA(surv)) return(rep(NA_real_, length(probs)))
  vapply(probs, function(p) {
    target <- 1 - p
    j <- which(surv <= target + tolerance)[1L]
    if (is.na(j)) return(Inf)
    if (surv[j] >= target - tolerance) {
      below <- which(surv < target - tolerance)[1L]
      if (!is.na(below)) return((t[j] + t[below]) / 2)
    }
    t[j]
  }, 0)
}

# The statistic the bootstrap recomputes for a curve: the curve of every
# stratum at its times `held` (none for a pooled curve, whose bands
# qbridge_boot() kept) and each stratum's quantiles at `probs`, from the
# sample summed within strata (`code`) on `support`.
curve_statistic_spec <- function(held, start, code, n_strata, support, probs) {
  list(fun = curve_statistic, support = support, unit = code, sum = TRUE,
       extra = list(held = held, start = start, n_strata = n_strata, probs = probs),
       length = sum(lengths(held)) + n_strata * length(probs))
}

curve_statistic <- function(rows, idx, extra) {
  samples <- stratum_samples(rows, extra$n_strata)
  curves <- lapply(seq_along(extra$held), function(g) {
    stratum_surv(samples[[g]], extra$held[[g]], extra$start)
  })
  quantiles <- lapply(samples, stratum_quantile, probs = extra$probs, start = extra$start)
  c(unlist(curves, use.names = FALSE), unlist(quantiles, use.names = FALSE))
}

# The quantiles the curve keeps: estimates (strata x probs) and, when the
# fit carries replicates, their bands. Non-finite values (not reached) are
# NA.
curve_quantile_table <- function(estimate, replay, spec, labels, boot) {
  probs <- spec$extra$probs
  n_strata <- spec$extra$n_strata
  at <- sum(lengths(spec$extra$held)) + seq_len(n_strata * length(probs))
  shape <- function(v) {
    v <- v[at]
    v[!is.finite(v)] <- NA_real_
    matrix(v, n_strata, length(probs), byrow = TRUE,
           dimnames = list(labels, quantile_names(probs)))
  }
  out <- list(probs = probs, estimate = shape(estimate))
  if (is.null(replay)) return(out)
  c(out, list(lower = shape(replay$lower), upper = shape(replay$upper),
              se = shape(replay$se), level = boot$level, type = boot$type,
              R = boot$R, R_used = replay$R_used))
}

# Column names of quantiles as survival gives them: "25", "50", "2.5".
quantile_names <- function(probs) format(100 * probs, trim = TRUE, drop0trailing = TRUE)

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
#' When the fit carries bootstrap replicates ([qbridge_boot()]),
#' [qbridge_survival()] recomputes every replicate's weighted sample and its
#' quantiles at the percentiles 1%, 2%, ..., 99% and at its `probs`: the
#' bands are the replicates' percentile intervals (or, for
#' `type = "normal"`, the estimate plus or minus the normal quantile times
#' their standard deviation). A replicate whose curve does not fall low
#' enough counts as beyond every time, so a limit can be `NA` (not reached)
#' while the other is not. Asking for the band of another probability is an
#' error of class `"qbridge_quantile_no_band"` that shows the call to make.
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
#'   `upper` (`NA` without bands), and `strata` for curves by group.
#' @examples
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' s <- qbridge_survival(fit, by = ~ z)
#' quantile(s, c(0.25, 0.5))
#' median(s)
#' @name quantile.qbridge_survival
#' @importFrom stats median quantile
#' @export
quantile.qbridge_survival <- function(x, probs = c(0.25, 0.5, 0.75), conf.int = TRUE, ...) {
  probs <- check_probs(probs)
  table <- attr(x, "quantiles")
  labels <- attr(x, "strata")
  start <- attr(x, "start")
  est <- t(vapply(attr(x, "samples"), stratum_quantile, numeric(length(probs)),
                  probs = probs, start = start))
  if (length(probs) == 1L) est <- matrix(est, ncol = 1L)
  est[!is.finite(est)] <- NA_real_
  dimnames(est) <- list(labels, quantile_names(probs))
  single <- is.null(labels)
  simplify <- function(m) if (single) m[1L, ] else m
  if (!conf.int || is.null(table$lower)) return(simplify(est))
  at <- vapply(probs, function(p) {
    k <- which(abs(table$probs - p) < 1e-9)
    if (length(k)) k[1L] else NA_integer_
  }, 1L)
  if (anyNA(at)) quantile_no_band(probs[is.na(at)], table$probs)
  pick <- function(m) {
    out <- m[, at, drop = FALSE]
    dimnames(out) <- dimnames(est)
    simplify(out)
  }
  list(quantile = simplify(est), lower = pick(table$lower), upper = pick(table$upper))
}

quantile_no_band <- function(missing, kept) {
  extra <- setdiff(kept, quantile_kept_probs)
  qbridge_abort(sprintf(paste0(
    "`probs` asks for the band of %s, which the curve did not keep: it keeps the ",
    "bands of the percentiles 1%%, 2%%, ..., 99%%%s. Make the curve with ",
    "qbridge_survival(fit, ..., probs = %s) to keep them."),
    paste(format(missing), collapse = ", "),
    if (length(extra)) paste0(" and of ", paste(format(extra), collapse = ", ")) else "",
    paste(deparse(missing), collapse = "")),
    "probs", class = "qbridge_quantile_no_band")
}

#' @rdname quantile.qbridge_survival
#' @export
median.qbridge_survival <- function(x, na.rm = FALSE, ...) {
  q <- quantile.qbridge_survival(x, 0.5)
  labels <- attr(x, "strata")
  if (!is.list(q)) q <- list(quantile = q, lower = q * NA, upper = q * NA)
  out <- data.frame(median = unname(as.vector(q$quantile)),
                    lower = unname(as.vector(q$lower)),
                    upper = unname(as.vector(q$upper)))
  if (!is.null(labels)) out <- cbind(strata = factor(labels, levels = labels), out)
  out
}
