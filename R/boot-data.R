# What a bootstrap replicate works on: the data shipped to every worker, the
# draw of a resample and the refit on it.

# The payload of a bootstrap: the inputs a replicate needs, and nothing
# else. This list is what the future framework ships to every worker (once
# per worker: one future each), so it holds the per-subject inputs but none
# of the fit's n x J result matrices. With clusters, `units` lists the rows
# of each cluster in order of first appearance; without, rows are the units
# and `units` is NULL. `censoring` is the fit's treatment and the data it is
# rebuilt from in every replicate. `statistics` are the recipes of the
# statistics of the replicates' samples (boot-statistics.R), named by their
# slots; none by default. With `replicates`
# (what the replicates of an earlier bootstrap kept), every replicate is
# rebuilt from what it kept instead of refitted (boot-replay.R).
boot_data <- function(fit, statistics = list(), replicates = NULL) {
  inp <- fit$inputs
  n <- length(inp$Q)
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
  # Every replicate rebuilds its censoring from its resample with the fit's
  # treatment (build_censoring()); the data it is built from are shipped,
  # with the fit's weight matrix only when the treatment takes the weights
  # as given.
  treatment <- treatment_of(fit$censoring)
  subjects <- censoring_subjects(treatment, entry = fit_entry(fit), exit = fit_exit(fit),
                                 status = fit_status(fit), ipcw = ipcw,
                                 x = fit$censoring$x)
  list(Q = inp$Q, qtime = fit$qtime, Z = inp$Z, W = inp$W,
       weights = inp$weights, tol = inp$tol,
       n = n, J = J, pZ = ncol(inp$Z),
       units = boot_cluster_units(fit$subjects$cluster, n),
       censoring = list(treatment = treatment, subjects = subjects),
       statistics = statistics, replay = replicates)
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
# by (replay_refit(), below).
boot_refit <- function(data, idx, r = NA_integer_) {
  if (!is.null(data$replay)) return(replay_refit(data, idx, r))
  built <- replicate_censoring(data, idx)
  if (is.null(built)) {
    return(list(B = matrix(NA_real_, data$J + 1L, data$pZ)))
  }
  refit <- call_estimator(built$risk_exit, data$Q[idx], data$qtime,
                          data$Z[idx, , drop = FALSE], data$W[idx, , drop = FALSE],
                          data$weights[idx], built$ipcw, data$tol)
  refit$censoring <- built$censoring
  refit
}

# The censoring of the resample `idx`, built with the fit's treatment from
# the resample exactly as the fit built it from the data (build_censoring());
# with `coef`, the outcome model at the coefficients a replicate kept, and
# without the weight matrix when `weight_matrix` is FALSE. NULL when the
# resample cannot support it (an infinite weight, an outcome model that
# cannot be fitted, no event): the replicate then counts as not refitted.
replicate_censoring <- function(data, idx, coef = NULL, weight_matrix = TRUE) {
  cens <- data$censoring
  tryCatch(
    build_censoring(cens$treatment, censoring_rows(cens$subjects, idx),
                    weights = data$weights[idx], qtime = data$qtime,
                    entry_grid = data$Q[idx], coef = coef,
                    weight_matrix = weight_matrix),
    qbridge_error = function(e) NULL)
}

# Replicate r, rebuilt from what it kept and its resample `idx`: B (with the
# zero row of the recursion's start) and the censoring value the sample
# reads. A replicate whose censoring could not be rebuilt has B NA.
replay_refit <- function(data, idx, r) {
  kept <- data$replay
  J <- data$J
  B <- rbind(matrix(kept$B[, , r], J, data$pZ), 0)
  coef <- if (!is.null(kept$censoring_coef)) kept$censoring_coef[, 1L, r]
  censoring <- replicate_censoring(data, idx, coef, weight_matrix = FALSE)$censoring
  if (is.null(censoring)) return(list(B = matrix(NA_real_, J + 1L, data$pZ)))
  list(B = B, censoring = censoring)
}
