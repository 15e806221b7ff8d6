#' Bootstrap confidence bands for the cumulative coefficients
#'
#' Resamples subjects with replacement and refits the q-bridge on every
#' resample, on the grid of the original fit and with its tolerance, then
#' attaches pointwise confidence bands for every cumulative coefficient to the
#' fit. The replicates run on the future framework, so the same call uses one
#' core, several cores or several machines depending on the [future::plan()]
#' in effect.
#'
#' @section Resampling:
#' A replicate draws `n` subjects with replacement from the `n` subjects of
#' the fit. Each drawn subject brings along all of its inputs: event and
#' truncation time, its rows of `Z` and `W`, its weight and, for a
#' censoring-weighted fit, its row of the censoring weights. The refit uses
#' the fit's own grid `fit$qtime` and tolerance, so replicate and fit estimate
#' the cumulative coefficients at the same times. A replicate keeps only the
#' rows of `B` at the grid times; its per-subject matrices are dropped where
#' it ran.
#'
#' @section Parallel backends and reproducibility:
#' Replicates are evaluated with [future.apply::future_lapply()] under the plan
#' that the caller has set: `future::plan(sequential)` (the default),
#' `future::plan(multisession, workers = 2)` on one machine,
#' `future::plan(cluster, workers = c("host1", "host2"))` on several machines,
#' or a batch scheduler through the future.batchtools package. Every worker
#' needs Selvarin installed. The replicates are split into as many runs of
#' consecutive replicates as the plan has workers ([future::nbrOfWorkers()]),
#' one future each. Each replicate draws its subjects from its own
#' parallel-safe L'Ecuyer-CMRG random-number stream derived from `seed`, so
#' the same `seed` gives `identical()` bands whatever the plan and the number
#' of workers (given the same builds of R, Selvarin and the linear-algebra
#' libraries on all workers). With `seed = NULL` a seed is drawn from the
#' session's random-number generator, so [set.seed()] before the call makes
#' the result reproducible too; the seed used is stored in the result.
#' With a fixed `seed`, the session's random-number state is left as it was.
#'
#' Local workers answer faster when this session's end of their sockets has
#' TCP_NODELAY set: call `options(socketOptions = "no-delay")` before
#' [future::plan()] starts them. Without it, every future sent to a worker
#' waits 40 ms or more for the worker's delayed acknowledgement, which shows
#' in bootstraps that take a fraction of a second.
#'
#' @section Progress:
#' Progress over the replicates is signalled through the progressr package:
#' wrap the call in [progressr::with_progress()] or enable handlers globally
#' with `progressr::handlers(global = TRUE)` to see a progress bar. Every
#' worker reports the replicates it has finished about ten times a second
#' (and once at the end), so the bar advances by several replicates at a
#' time when replicates are fast, and the steps add up to `R`.
#'
#' @section Failed replicates and console diagnostics:
#' The module writes rank warnings and pseudo-inverse failures to the console.
#' These lines are captured in every replicate and summarised once, in
#' `fit$boot$diagnostics` and shown once in a message. A pseudo-inverse failure
#' at a grid time restarts the backward recursion, so the replicate has no
#' estimate of the cumulative coefficients at that grid time or at any earlier
#' grid position; those values are left out of the bands. A replicate that
#' failed at every grid time is left out entirely and counted in
#' `fit$boot$n_failed`. Failures raise a warning with their counts.
#'
#' @param fit A q-bridge fit (an object of class `"qbridge"`), as returned by
#'   [qbridge_fit()] or [qbridge()].
#' @param R Number of bootstrap replicates, a whole number of at least 2.
#' @param level Confidence level of the pointwise bands, between 0 and 1.
#' @param type `"percentile"` for the empirical quantiles of the replicates
#'   (quantile type 7), or `"normal"` for the estimate plus or minus the
#'   normal quantile times the bootstrap standard error.
#' @param seed `NULL`, or a single whole number that seeds the replicates.
#'
#' @return `fit`, with its element `boot` set to a list:
#'   \describe{
#'     \item{`R`}{replicates requested;}
#'     \item{`R_ok`}{replicates that gave an estimate at one grid time at
#'       least: all but the `n_failed` ones and those that failed at the last
#'       grid position;}
#'     \item{`n_failed`}{replicates whose pseudo-inverse failed at every grid
#'       time;}
#'     \item{`level`, `type`}{as requested;}
#'     \item{`seed`}{the integer seed the replicates were drawn from;}
#'     \item{`lower`, `upper`}{J x pZ matrices of band limits, row `k` for
#'       grid time `fit$qtime[k]`, aligned with `fit$B[seq_len(J), ]`;}
#'     \item{`se`}{J x pZ matrix of bootstrap standard errors;}
#'     \item{`diagnostics`}{character summary of the module's console output
#'       and of failed replicates (empty when there was none).}
#'   }
#'   Band limits and standard errors are `NA` where fewer than two replicates
#'   gave an estimate.
#'
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' fit <- qbridge_boot(fit, R = 20, seed = 1)
#' fit
#' head(as.data.frame(fit))
#' \donttest{
#' # The same bands from two local worker processes:
#' oplan <- future::plan(future::multisession, workers = 2)
#' fit2 <- qbridge_boot(fit, R = 20, seed = 1)
#' identical(fit2$boot, fit$boot)
#' future::plan(oplan)
#' }
#'
#' @md
#' @seealso [future::plan()] to choose where the replicates run,
#'   [progressr::handlers()] to choose how progress is shown.
#' @export
qbridge_boot <- function(fit, R = 200, level = 0.95,
                         type = c("percentile", "normal"), seed = NULL) {
  boot_check_fit(fit)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 2 ||
      R != round(R)) {
    stop("`R` must be a whole number of at least 2.", call. = FALSE)
  }
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    stop("`level` must be a single number between 0 and 1.", call. = FALSE)
  }
  type <- match.arg(type)
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
             seed != round(seed) || abs(seed) > .Machine$integer.max) {
    stop("`seed` must be NULL or a single whole number.", call. = FALSE)
  }
  seed <- as.integer(seed)
  R <- as.integer(R)
  # The replicates draw from their own streams; the framework may still touch
  # the session's generator on the way, so its state is put back as it was
  # once the seed had been settled.
  restore_rng <- boot_save_rng()
  on.exit(restore_rng(), add = TRUE)

  data <- boot_data(fit)
  J <- data$J
  pZ <- data$pZ
  # One chunk of consecutive replicates per worker: the bookkeeping of the
  # framework is then paid once per worker rather than once per replicate.
  # boot_chunk() finds everything it uses in this package's namespace, so
  # there are no globals to search its code for; its arguments are shipped.
  chunks <- boot_chunks(boot_streams(seed, R), future::nbrOfWorkers())
  progress <- progressr::progressor(steps = R)
  reps <- future.apply::future_lapply(
    chunks, boot_task, data = data, progress = progress,
    future.seed = FALSE, future.globals = FALSE, future.packages = "Selvarin",
    future.label = "qbridge_boot-%d")
  reps <- unlist(reps, recursive = FALSE, use.names = FALSE)

  stacked <- boot_stack(reps, J, pZ)
  est <- fit$B[seq_len(J), , drop = FALSE]
  bands <- boot_bands(stacked$B, est, level, type)
  diagnostics <- boot_diagnostics(reps, stacked$n_failed, stacked$n_partial)
  cn <- fit$coef_names
  if (length(cn) != pZ) cn <- colnames(fit$inputs$Z)
  for (m in c("lower", "upper", "se")) colnames(bands[[m]]) <- cn

  failures <- c(
    if (stacked$n_failed > 0L)
      sprintf("%d failed at every grid time", stacked$n_failed),
    if (stacked$n_partial > 0L)
      sprintf("%d %sat some grid times", stacked$n_partial,
              if (stacked$n_failed > 0L) "" else "failed "))
  if (length(failures) > 0L) {
    warning(sprintf("Of %d bootstrap replicates, %s; see `fit$boot$diagnostics`.",
                    R, paste(failures, collapse = " and ")), call. = FALSE)
  } else if (length(diagnostics) > 0L) {
    message(paste(c("Console diagnostics of the bootstrap replicates:",
                    diagnostics), collapse = "\n  "))
  }

  fit$boot <- list(
    R = R, R_ok = stacked$n_ok, n_failed = stacked$n_failed,
    level = level, type = type, seed = seed,
    lower = bands$lower, upper = bands$upper, se = bands$se,
    diagnostics = diagnostics)
  fit
}

# The parts of the fit object that the bootstrap relies on.
boot_check_fit <- function(fit) {
  ok <- inherits(fit, "qbridge") && is.list(fit$inputs) &&
    is.matrix(fit$B) && !is.null(fit$qtime)
  if (!ok) {
    stop("`fit` must be a q-bridge fit, as returned by qbridge_fit() or ",
         "qbridge().", call. = FALSE)
  }
  if (length(fit$inputs$TT) == 0L) {
    stop("`fit` has no subjects to resample.", call. = FALSE)
  }
  invisible(fit)
}

# Puts the session's random-number state back to `old` (NULL: no state yet).
boot_restore_rng <- function(old) {
  if (!is.null(old)) {
    assign(".Random.seed", old, envir = globalenv())
  } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  }
}
