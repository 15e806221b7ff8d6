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

# The one accessor by which an answer reaches the replicates: bands of the
# statistic `recipe` (R/statistic.R) whose value on the fit is
# `estimate`, from the replicates `fit` carries. Returns the estimate, the
# limits and standard errors (vectors), the settings of the bootstrap and
# R_used, the replicates with a value; with `cov`, `cov` too: the
# covariance of each pair of values over the replicates that have both, so
# that its diagonal is the square of `se`, and `values`, the replicates'
# values (length(estimate) x 1 x R), from which replay_bands() forms the
# bands at another level (for a statistic of a few values).
boot_replay <- function(fit, recipe, estimate, cov = FALSE) {
  boot <- fit$boot
  restore_rng <- boot_save_rng()
  on.exit(restore_rng(), add = TRUE)
  data <- boot_data(fit, statistics = list(answer = recipe), replicates = boot$replicates)
  progress <- progressr::progressor(steps = boot$R)
  reps <- boot_run(boot$seed, boot$R, data, progress)
  stacked <- boot_stack(reps, data$J, names(data$statistics))
  values <- stacked$arrays$answer
  out <- c(list(estimate = estimate),
           replay_bands(values, estimate, boot$level, boot$type),
           list(type = boot$type, R = boot$R, R_used = stacked$n_used[["answer"]]))
  if (cov) {
    out$cov <- suppressWarnings(stats::cov(t(matrix(values, ncol = boot$R)),
                                           use = "pairwise.complete.obs"))
    out$values <- values
  }
  out
}

# The limits and standard errors of the statistic whose value on the fit is
# `estimate`, from its replicates' `values` (length(estimate) x 1 x R), at
# `level`, by the bootstrap's method `type` (boot_bands()).
replay_bands <- function(values, estimate, level, type) {
  band <- boot_bands(values, matrix(estimate, ncol = 1L), level, type)
  list(lower = band$lower[, 1L], upper = band$upper[, 1L], se = band$se[, 1L],
       level = level)
}

# What the replicates of a bootstrap keep for later answers: the stacked
# rows of B (J x pZ x R) and the outcome model's coefficients (p x 1 x R),
# for a fit that has a weighted sample.
boot_replicates_kept <- function(stacked, data) {
  if (!censoring_has_sample(data$censoring$treatment)) return(NULL)
  list(B = stacked$arrays$B, censoring_coef = stacked$arrays$censoring_coef)
}

