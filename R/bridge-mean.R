# The check of a fit's weights when Z and W differ (proxies).
#
# When W spans the same columns as Z, the fit assumes Q and T independent
# given Z, and q_i = exp(Z_i' B+(X_i)) is the inverse of subject i's
# probability of having entered by its exit: below 1 it is wrong, and
# warn_entry_probability() says so. When W holds columns that Z does not
# (two proxies of a factor U that nobody measured), exp(Z' B+(s)) is a
# bridge: only its mean given U is 1 / P(Q < s | U), and a single subject's
# value below 1 is legitimate, since Z's noise scatters it on both sides.
#
# What the bridge does imply: Z independent of (Q, T) given U gives, in the
# population,
#   E[1(Q <= s < T) exp(Z' B+(s))] = E[1(T > s) P(Q <= s | U) E[exp(Z' B+(s)) | U]]
#                                  = P(T > s),
# so over the subjects at risk at s (the sample's risk set) the mean of
# exp(Z' B+(s)) estimates P(T > s) / P(Q <= s < T) = 1 / P(Q <= s | T > s),
# which is at least 1. A mean well below 1 at some grid time means the
# bridge is off there. The means are taken with the weights the estimator
# gives the risk set: case weights times the censoring weights.

# The fit warns when the mean at some checked grid time lies below this and
# below 1 by more than bridge_mean_z of its standard errors (the spread of
# exp(Z'B) over the risk set, over the square root of the risk set's
# effective size): late grid times whose true mean is close to 1 and whose
# risk sets are small scatter below 1 without the bridge being wrong.
bridge_mean_alarm <- 0.9
bridge_mean_z <- 3

# Grid times checked: at most this many, at evenly spaced positions. B is
# cumulative, so an increment that a sparse grid time pulled too far shows
# at every earlier grid time too; the check costs O(n pZ) per grid time.
bridge_mean_checked <- 50L

# Do Z and W span the same columns? Then the fit's weights are inverse
# probabilities of entry given Z. Identical matrices need no arithmetic;
# otherwise each is regressed on the other through the cross-products
# (pZ + pW square, no copy of the n rows): a residual sum of squares below
# 1e-8 of the column's own sum of squares counts as none.
same_design <- function(Z, W) {
  if (identical(Z, W)) return(TRUE)
  ZZ <- crossprod(Z)
  WW <- crossprod(W)
  ZW <- crossprod(Z, W)
  within_span <- function(AA, AB, BB) {
    # The columns of B in the span of those of A.
    e <- eigen(AA, symmetric = TRUE)
    keep <- e$values > max(e$values) * 1e-12
    fitted <- crossprod(crossprod(e$vectors[, keep, drop = FALSE], AB) / sqrt(e$values[keep]))
    all(diag(BB) - diag(fitted) <= 1e-8 * pmax(diag(BB), .Machine$double.xmin))
  }
  within_span(ZZ, ZW, WW) && within_span(WW, t(ZW), ZZ)
}

# The mean of exp(Z' B) over the risk set at grid positions `k` (weighted by
# case weights times censoring weights), its standard error and the number
# of subjects at risk. Positions whose row of B is not an estimate, and
# risk sets of weight 0, give NA.
bridge_risk_mean <- function(fit, k) {
  inputs <- fit$inputs
  Z <- inputs$Z
  valid <- fit_valid(fit)
  weights <- if (is.null(inputs$weights)) rep(1, nrow(Z)) else inputs$weights
  out <- lapply(k, function(j) {
    if (!valid[j]) return(c(NA_real_, NA_real_, 0))
    s <- fit$qtime[j]
    at_risk <- which(inputs$Q <= s & s < inputs$risk_exit)
    v <- weights[at_risk]
    if (!is.null(inputs$ipcw)) v <- v * inputs$ipcw[at_risk, j]
    total <- sum(v)
    if (length(at_risk) == 0L || total <= 0) return(c(NA_real_, NA_real_, 0))
    b <- exp(drop(Z[at_risk, , drop = FALSE] %*% fit$B[j, ]))
    m <- sum(v * b) / total
    se <- sqrt(sum(v^2 * (b - m)^2)) / total
    c(m, se, length(at_risk))
  })
  out <- do.call(rbind, out)
  data.frame(position = k, time = fit$qtime[k], mean = out[, 1], se = out[, 2],
             at_risk = out[, 3])
}

# The grid positions checked: every valid one, or bridge_mean_checked of
# them at evenly spaced positions among the valid ones.
bridge_check_positions <- function(fit) {
  valid <- which(fit_valid(fit))
  if (length(valid) <= bridge_mean_checked) return(valid)
  valid[unique(round(seq(1, length(valid), length.out = bridge_mean_checked)))]
}

# One warning (class "qbridge_entry_probability") when, for a fit whose W
# spans columns that Z does not, the mean of the bridge over the risk set
# falls clearly below 1 at some checked grid time.
warn_bridge_mean <- function(fit) {
  means <- bridge_risk_mean(fit, bridge_check_positions(fit))
  low <- which(means$mean < bridge_mean_alarm &
                 means$mean + bridge_mean_z * means$se < 1)
  if (length(low) == 0L) return(invisible(means))
  worst <- low[order(means$mean[low])][seq_len(min(length(low), entry_probability_drivers))]
  where <- sprintf("qtime = %s (mean %s, %d at risk)",
                   vapply(means$time[worst], format_times, ""),
                   format(means$mean[worst], digits = 3),
                   means$at_risk[worst])
  text <- sprintf(paste0(
    "q-bridge fit: the bridge exp(Z'B) averages below 1 over the subjects at ",
    "risk at %d of the %d grid times checked, lowest at %s. With proxies (W ",
    "not the columns of Z) a single subject's q may lie below 1, but the mean ",
    "over those at risk at a time t estimates 1 / P(Q <= t | T > t), which is ",
    "at least 1: the bridge is off there. Check that W is related to the ",
    "factor Z stands in for, and that Z is unrelated to entry and the event ",
    "given that factor (see ?qbridge, section Proxies); a coarser grid ",
    "(`ngrid`) pools sparse grid times, and bootstrap bands (qbridge_boot()) ",
    "show how uncertain the coefficients are."),
    length(low), nrow(means), paste(where, collapse = ", "))
  qbridge_warn(text, class = "qbridge_entry_probability", diagnostics = TRUE)
  invisible(means)
}

# The grid times listed as driving the weights below 1.
entry_probability_drivers <- 3L
