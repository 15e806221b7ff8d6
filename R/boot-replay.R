# The fit's answers from the bootstrap replicates it carries.
#
# qbridge_boot() keeps, for every replicate, the rows of B it refitted
# (NA where its pseudo-inverse failed, as in its bands) and, under
# ipcw = "outcome", the coefficients of its outcome model. The resample of
# replicate r is drawn again from its own stream, so the replicate's weighted
# sample can be rebuilt without refitting anything: its censoring from the
# resample (G for "km"; Breslow's baseline at the kept coefficients for
# "outcome"), its q from its B. An answer asked of the fit afterwards (a
# curve by group, a restricted mean, Cox coefficients) is a
# statistic of the sample (boot-statistics.R), recomputed on every replicate
# this way, through the same chunks, workers and bands as the bootstrap
# itself: the bands are identical() under every plan, and equal to those a
# bootstrap computing the statistic in its replicates would give.

# Bands of the statistic `recipe` (boot-statistics.R) whose value on the fit is
# `estimate`, from the replicates `fit` carries. Returns the estimate, the
# limits and standard errors (vectors), the settings of the bootstrap and
# R_used, the replicates with a value.
boot_replay <- function(fit, recipe, estimate) {
  boot <- fit$boot
  restore_rng <- boot_save_rng()
  on.exit(restore_rng(), add = TRUE)
  data <- boot_data(fit)
  data$survival$times <- numeric()
  data$replay <- boot$replicates
  data$statistic <- recipe
  progress <- progressr::progressor(steps = boot$R)
  reps <- boot_run(boot$seed, boot$R, data, progress)
  stacked <- boot_stack(reps, data$J)
  band <- boot_bands(stacked$arrays$statistic, matrix(estimate, ncol = 1L),
                     boot$level, boot$type)
  list(estimate = estimate, lower = band$lower[, 1L], upper = band$upper[, 1L],
       se = band$se[, 1L], level = boot$level, type = boot$type, R = boot$R,
       R_used = stacked$n_used[["statistic"]])
}

# What the replicates of a bootstrap keep for later answers: the stacked
# rows of B (J x pZ x R) and the outcome model's coefficients (p x 1 x R),
# for a fit that has a weighted sample.
boot_replicates_kept <- function(stacked, data) {
  if (is.null(data$survival)) return(NULL)
  list(B = stacked$arrays$B, censoring_coef = stacked$arrays$censoring_coef)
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
