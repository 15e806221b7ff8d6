# What a bootstrap replicate works on: the data shipped to every worker, the
# draw of a resample and the refit on it.

# The inputs a replicate needs, and nothing else: this list is what the future
# framework ships to every worker (once per worker: one future each), so it
# holds the per-subject inputs but none of the fit's n x J result matrices.
# With clusters, `units` lists the rows of each cluster in order of first
# appearance; without, rows are the units and `units` is NULL. `times` are
# those asked of qbridge_boot() for the survival curve.
boot_data <- function(fit, times = NULL) {
  inp <- fit$inputs
  n <- length(inp$TT)
  J <- length(fit$qtime)
  ipcw <- inp$ipcw
  if (!is.null(ipcw)) {
    if (!is.matrix(ipcw) || nrow(ipcw) < n || ncol(ipcw) < J) {
      qbridge_abort(sprintf(paste0(
        "`fit$inputs$ipcw` must be a matrix with a row per subject (%d) and a ",
        "column per grid time (%d); refit with qbridge() or qbridge_fit() ",
        "rather than editing the fit."), n, J), "fit")
    }
    # The routine reads only the first J columns; resampling the others
    # would only cost memory on every replicate.
    if (ncol(ipcw) > J) ipcw <- ipcw[, seq_len(J), drop = FALSE]
  }
  # With ipcw = "km" or "outcome" every replicate rebuilds its censoring
  # weights (survival-boot.R), so the fit's matrix is not shipped.
  survival <- survival_boot_data(fit, times)
  if (!is.null(survival) && survival$method %in% censoring_methods) ipcw <- NULL
  list(TT = inp$TT, Q = inp$Q, qtime = fit$qtime, Z = inp$Z, W = inp$W,
       weights = inp$weights, ipcw = ipcw, tol = inp$tol,
       n = n, J = J, pZ = ncol(inp$Z),
       units = boot_cluster_units(fit$subjects$cluster, n),
       survival = survival)
}

# The rows of each cluster, clusters in order of first appearance; NULL
# without clusters.
boot_cluster_units <- function(cluster, n) {
  if (is.null(cluster)) return(NULL)
  if (length(cluster) != n || anyNA(cluster)) {
    qbridge_abort(sprintf(paste0(
      "`fit$subjects$cluster` must hold one id per subject (%d) and no NA; ",
      "refit with cluster(id) in the formula of qbridge()."), n), "fit")
  }
  code <- match(cluster, unique(cluster))
  unname(split(seq_len(n), code))
}

# The rows of one resample, drawn with the session's generator: n rows with
# replacement, or as many clusters as there are, with replacement, each with
# all of its rows. The row draw is the same call as before clusters existed,
# so a seed gives the same resamples it always gave.
boot_resample <- function(data) {
  units <- data$units
  if (is.null(units)) return(sample.int(data$n, data$n, replace = TRUE))
  G <- length(units)
  unlist(units[sample.int(G, G, replace = TRUE)], use.names = FALSE)
}

# Refits the q-bridge on the rows `idx` (with repeats): every per-subject
# input, the weights and the rows of ipcw included, is taken at the same rows,
# while the grid and the tolerance stay those of the fit.
# With ipcw = "km" or "outcome" the censoring is rebuilt from the resample;
# a resample on which it cannot be has no estimate (NA). `r` is the number
# of the replicate, which a replay of the fit's replicates reads its refit
# by (boot-replay.R).
boot_refit <- function(data, idx, r = NA_integer_) {
  if (!is.null(data$replay)) return(replay_refit(data, idx, r))
  censoring <- replicate_censoring(data, idx)
  if (identical(censoring$ipcw, NA)) {
    return(list(B = matrix(NA_real_, data$J + 1L, data$pZ)))
  }
  refit <- call_estimator(censoring$exit, data$Q[idx], data$qtime,
                          data$Z[idx, , drop = FALSE], data$W[idx, , drop = FALSE],
                          data$weights[idx], censoring$ipcw, data$tol)
  refit$censoring <- censoring$value
  refit
}
