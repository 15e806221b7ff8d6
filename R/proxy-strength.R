# How strongly the proxies in W predict those in Z: the relevance of W.
#
# With Z != W the bridge's equations are moments in W of a function of Z.
# They pin the bridge down only when W moves with the factor that Z
# measures, which the data show as W's proxies predicting Z's given the
# covariates the two parts share. This is the first stage of instrumental
# variables, with Z's proxies as the regressors and W's as the instruments,
# and its strength is measured as there: by the Cragg-Donald statistic, the
# smallest eigenvalue of the first stage's concentration matrix divided by
# the number of W's proxies. With one proxy on each side it is the F
# statistic of W's proxy in the regression of Z's proxy on it and the
# shared covariates. Below 10 (the rule of thumb of the instrumental
# variables literature) the equations are close to singular: the bridge's
# estimates are mostly noise at any sample size, and their spread is
# understated by any band that assumes them well determined.
#
# The check can only fail a W that is weak; a strong first stage does not
# prove the conditions of the section Proxies of ?qbridge, which no data
# check.

weak_proxy_threshold <- 10

# The first stage of the fit's proxies: `statistic` (Cragg-Donald; the F
# statistic with one proxy a side), the numbers of proxies `n_z` and `n_w`,
# and the names of the proxies. NULL for a fit whose parts share every
# column (no proxies) or whose proxies leave no residual degrees of freedom.
# Case weights weigh the subjects, as in the fit's equations.
proxy_first_stage <- function(Z, W, weights = NULL) {
  in_w <- shared_columns(Z, W)
  in_z <- shared_columns(W, Z)
  if (all(in_w) || all(in_z)) return(NULL)
  n <- nrow(Z)
  root_w <- if (is.null(weights)) rep(1, n) else sqrt(weights)
  shared <- cbind(1, Z[, in_w, drop = FALSE]) * root_w
  z <- Z[, !in_w, drop = FALSE] * root_w
  w <- W[, !in_z, drop = FALSE] * root_w
  # residuals given the shared covariates, by one QR of them
  shared_qr <- qr(shared)
  z <- qr.resid(shared_qr, z)
  w <- qr.resid(shared_qr, w)
  w_qr <- qr(w)
  k_w <- w_qr$rank
  df <- n - shared_qr$rank - k_w
  if (k_w == 0L || df <= 0L) return(NULL)
  fitted <- qr.fitted(w_qr, z)
  noise <- crossprod(z - fitted) / df
  e <- eigen(noise, symmetric = TRUE)
  if (any(e$values <= 0)) return(NULL)
  inv_root <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  concentration <- inv_root %*% crossprod(fitted) %*% inv_root
  statistic <- min(eigen(concentration, symmetric = TRUE, only.values = TRUE)$values) / k_w
  list(statistic = statistic, n_z = ncol(z), n_w = ncol(w),
       z_names = colnames(Z)[!in_w], w_names = colnames(W)[!in_z])
}

# Words for a first stage: "F = 3.2" with one proxy a side, else the
# Cragg-Donald statistic.
describe_first_stage <- function(stage) {
  label <- if (stage$n_z == 1L && stage$n_w == 1L) "first-stage F" else
    "first-stage Cragg-Donald statistic"
  sprintf("%s = %s", label, format(signif(stage$statistic, 3)))
}

proxy_names <- function(names, fallback) {
  if (is.null(names)) fallback else paste(names, collapse = ", ")
}

# Warns (class "qbridge_weak_proxy", one of the fit's diagnostics) when W's
# proxies hardly predict Z's: the relevance of W the proxy fit needs.
warn_weak_proxy <- function(Z, W, weights = NULL) {
  stage <- proxy_first_stage(Z, W, weights)
  if (is.null(stage) || !is.finite(stage$statistic) ||
      stage$statistic >= weak_proxy_threshold) return(invisible(stage))
  qbridge_warn(sprintf(paste0(
    "q-bridge fit: the proxies of W (%s) hardly predict those of Z (%s) ",
    "given the covariates both parts share (%s, below %d). The fit needs a W ",
    "that moves with the factor Z measures; with a weak one its equations are ",
    "close to singular and the bridge is mostly noise, at any sample size and ",
    "whatever its bands say. Use a stronger proxy in W, or more of them."),
    proxy_names(stage$w_names, "its own columns"),
    proxy_names(stage$z_names, "its own columns"),
    describe_first_stage(stage), weak_proxy_threshold),
    class = "qbridge_weak_proxy", diagnostics = TRUE)
  invisible(stage)
}

# The line of summary(fit) for a proxy fit: the first stage the fit kept
# and what it means. NULL without proxies.
first_stage_for_summary <- function(stage) {
  if (is.null(stage)) return(NULL)
  strong <- stage$statistic >= weak_proxy_threshold
  sprintf(paste0("W's proxies (%s) predict Z's (%s) given the shared covariates ",
                 "with %s, %s %d: %s."),
          proxy_names(stage$w_names, "its own"), proxy_names(stage$z_names, "its own"),
          describe_first_stage(stage), if (strong) "at least" else "below",
          weak_proxy_threshold,
          if (strong) "strong enough" else "weak, and the bridge mostly noise")
}
