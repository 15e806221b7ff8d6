#' Bootstrap confidence bands for the cumulative coefficients
#'
#' Resamples subjects (or clusters of subjects) with replacement and refits
#' the q-bridge on every resample, on the grid of the original fit and with
#' its tolerance, then attaches pointwise confidence bands for every
#' cumulative coefficient to the fit. The replicates run on the future
#' framework, so the same call uses one core, several cores, several machines
#' or a batch scheduler depending on the [future::plan()] in effect.
#'
#' @section Resampling:
#' A replicate draws `n` subjects with replacement from the `n` subjects of
#' the fit. Each drawn subject brings along all of its inputs: event and
#' truncation time, its rows of `Z` and `W`, its weight and, for a fit with
#' an `ipcw` matrix, its row of the censoring weights. A fit with
#' `ipcw = "outcome"` has its outcome model refitted, and a fit with
#' `ipcw = "km"` its Kaplan-Meier censoring weights rebuilt, in every
#' replicate from the resample, as the fit built them from the data, and the
#' survival curve of [qbridge_survival()] recomputed. When the fit was
#' made with `cluster(id)` in its formula, the ids are drawn instead: as many
#' ids as there are, with replacement, each with all of its rows, so that
#' subjects who share an id stay together. The refit uses the fit's own grid
#' `fit$qtime` and tolerance, so replicate and fit estimate the cumulative
#' coefficients at the same times. A replicate keeps only the rows of `B` at
#' the grid times; its per-subject matrices are dropped where it ran.
#'
#' @section Failed grid times:
#' Where the pseudo-inverse fails at a grid time, the backward recursion
#' restarts from zero below it, so `B` at that grid time and at every earlier
#' one is no estimate. The same rule holds for the fit and for every
#' replicate:
#' * where the fit itself has no estimate (`fit$valid` is `FALSE`), the band
#'   limits and standard errors are `NA`, whatever the replicates gave;
#' * a replicate that failed at a grid time gives no value of `B` there or
#'   at any earlier grid time, and those values are left out of the bands;
#' * a replicate that failed at every grid time gives no value of `B` and is
#'   counted in `fit$boot$n_failed`;
#' * a replicate's survival curve reads `B` only at the exit times of its
#'   events (through their `q`), so it is kept when all of them exit after
#'   its last failed grid time, and left out whole otherwise. A failure at
#'   the first grid time, which no exit reaches, costs no curve.
#'
#' Failures, and replicates that could not be refitted (with
#' `ipcw = "km"` or `"outcome"`, a resample whose censoring cannot be
#' rebuilt),
#' raise one warning with their counts and the number of replicates the
#' bands rest on (`fit$boot$R_used`); the details are in
#' `fit$boot$diagnostics`.
#'
#' Normal bands of `B` are centred on the estimate. Percentile bands are
#' quantiles of the replicates and can miss the estimate where the bootstrap
#' distribution is skewed or shifted against it (typically at grid times with
#' few subjects at risk). They are not moved: such cells are counted in
#' `fit$boot$diagnostics` and reported in a message; more replicates or
#' `type = "normal"` are the remedies.
#'
#' @section Bands of the survival curve:
#' For a fit without censoring or with `ipcw = "km"` or `"outcome"`, every
#' replicate recomputes the survival curve of [qbridge_survival()] and the
#' bootstrap keeps it at the times of the default curve, `qbridge_survival(fit)`
#' (the fit's distinct event times; under `ipcw = "outcome"` at most
#' `getOption("Selvarin.curve_times", 2000)` of them), and at the `times`
#' asked for. When `R` replicates at the default curve's times would hold
#' more than `getOption("Selvarin.replay_cells", 2e7)` values, it keeps
#' `getOption("Selvarin.survival_band_times", 500)` of the event times
#' instead, spread evenly over their quantiles. Every curve is a step
#' function that can only jump at the fit's event times, so a curve kept at
#' one time gives the band everywhere up to the next event time.
#' [qbridge_survival()] reads these kept curves when they give the band at
#' every row it returns, and otherwise rebuilds the curve in every
#' replicate from what the replicates kept (see the section Answers from
#' the replicates), which costs about `R` times the curve: `times` is the
#' fast path for the times you will report.
#'
#' Normal bands for the curve are formed on the log(-log) scale, as
#' [survival::survfit()] forms its `"log-log"` bands:
#' `S^exp(+-z se / (S |log S|))`, with `se` the bootstrap standard error of
#' `S(t)`; they stay within `[0, 1]`. Percentile bands are quantiles of the
#' replicates' curves and lie there anyway.
#'
#' @section A statistic of the weighted sample:
#' A fit defines a weighted sample of event times that stands for the whole
#' population ([qbridge_sample()]). With `statistic`, a function of that
#' sample (the data frame [qbridge_sample()] returns) that gives a numeric
#' vector, every replicate rebuilds its own sample (its truncation and
#' censoring weights refitted) and evaluates the function on it; the bands
#' come back in `fit$boot$statistic` and `fit$boot$bands$statistic`. The
#' function runs where the replicates run. The variables it reads besides
#' its argument (a `cutoff` set at the console, a helper function and the
#' variables that one reads) are taken with their values at the call and
#' travel with it, and the packages of the functions it calls are attached
#' on the workers, so its bands are the same under every plan. An error on
#' the fit's own sample stops the call before any replicate runs, with an
#' error of class `"qbridge_statistic_failed"` (a `"qbridge_error"`) that
#' shows the statistic's message. A replicate on which it fails or returns
#' a vector of another length gives `NA` and is left out of its bands
#' (`fit$boot$R_used`); the warning names how many failed and shows the
#' first failure. A statistic that fails in every replicate is an error of
#' the same class.
#'
#' @section Answers from the replicates:
#' The bootstrap keeps, for every replicate, the coefficients it refitted:
#' its rows of `B` and, with `ipcw = "outcome"`, those of its outcome model
#' (`fit$boot$replicates`, about `8 R (J pZ + p)` bytes). With them, and
#' its resample drawn again from its seed, each replicate's weighted sample
#' can be rebuilt without any refit. [qbridge_survival()] (curves by group,
#' conditional curves, and a curve at times the bootstrap did not keep),
#' [qbridge_rmst()] and [qbridge_coxph()] do so to give their bands, through the same
#' statistic path, chunks and workers as the bootstrap, so their bands too
#' are `identical()` under every plan, and equal to those the statistic
#' would have if it were computed in the replicates themselves.
#'
#' @section Choosing a plan:
#' Replicates are evaluated with [future::future()] under the plan that the
#' caller has set. The replicates are split into as many runs of consecutive
#' replicates as the plan has workers ([future::nbrOfWorkers()]), one future
#' each, so the framework's cost (on a scheduler, one job) is paid once per
#' worker and not once per replicate; with a `checkpoint`, into at least 20
#' runs, so that an interrupted run has kept most of its work.
#' * `future::plan(sequential)` (the default): in this session.
#' * `future::plan(multicore, workers = 2)`: forked copies of this session,
#'   on Linux and macOS outside RStudio. The fastest local choice: nothing is
#'   started and nothing is sent; the workers see the session's data.
#' * `future::plan(multisession, workers = 2)`: background R sessions, on any
#'   platform and in RStudio. Call `options(socketOptions = "no-delay")`
#'   before [future::plan()] starts the workers: without TCP_NODELAY on this
#'   session's end of their sockets, every future sent to a worker waits 40 ms
#'   or more for the worker's delayed acknowledgement. The workers are kept
#'   between calls, so their start-up is paid once per plan.
#' * `future::plan(cluster, workers = c("host1", "host2"))`: R sessions on
#'   other machines (each needs Selvarin installed).
#' * A batch scheduler through the future.batchtools package: `workers`
#'   futures at a time, each one job. For Slurm the package ships a template;
#'   see the section Running on a cluster.
#'
#' On Linux, every refit allocates its `n` x `J` results afresh, and glibc's
#' allocator takes blocks that large from the kernel and gives them back when
#' they are freed, so each replicate faults the pages of its results in again;
#' two workers doing so side by side share the kernel's time. Workers started
#' with the environment variable
#' `GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295`
#' keep that memory for their next replicate (`bench/core-faults.R`: at
#' `n` = 2,000 on 1,082 grid times, system time per refit 12 to 32 ms before,
#' 3 to 8 ms after, page faults 1,700 to 105; the same bits). For
#' multisession workers, give it to the plan:
#' `future::plan(future::multisession, workers = 2, rscript_envs = c(GLIBC_TUNABLES = "glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295"))`;
#' forked (multicore) workers inherit the session's environment, which must
#' have it before R starts.
#'
#' Each replicate draws its subjects from its own parallel-safe L'Ecuyer-CMRG
#' random-number stream derived from `seed`, so the same `seed` gives
#' `identical()` bands whatever the plan and the number of workers (given the
#' same builds of R, Selvarin and the linear-algebra libraries on all
#' workers). With `seed = NULL` a seed is drawn from the session's
#' random-number generator, so [set.seed()] before the call makes the result
#' reproducible too; the seed used is stored in the result. The session's
#' random-number state is left as it was.
#'
#' @section What travels, and memory per worker:
#' Each future carries the fit's inputs (`TT`, the binned entry times `Q`,
#' `Z`, `W`, the weights, the censoring weights if any, the grid and the
#' tolerance; about `8 n (pZ + pW + 3)` bytes, plus `8 n J` with censoring
#' weights given as a matrix), what the survival curve needs (entry and exit
#' times, status, the outcome model's covariates), the stream of its first
#' replicate and the number of its replicates; never the fit's `n` x `J`
#' result matrices. Measured (`bench/boot-travel.R`) at `n` = 10^6 on 200
#' grid times with `pZ` = `pW` = 3: 84 MiB per future without censoring and
#' 92 MiB with `ipcw = "km"`, under a fifth of future's 500 MiB cap on
#' globals (option `future.globals.maxSize`). A censoring-weight matrix given
#' by hand travels whole (1.6 GB there), over that cap.
#'
#' A worker sends back `J` x `pZ` doubles per replicate (and the survival
#' curve at its band times). While it refits, a worker holds the data, one
#' resample of them and the result of one refit: about `8 n (4 J + 1)` bytes
#' for the four `n` x `J` matrices, plus `8 n J` for the censoring weights
#' that `ipcw = "km"` or `"outcome"` rebuild, on top of an R session. From
#' `n J` = 2e7 on, a chunk collects R's garbage after every replicate, so
#' this does not grow with the replicates of a chunk. Measured as the peak
#' resident memory of a worker process: 6.8 GB at `n` = 10^6 and 200 grid
#' times (0.75 GB at 10^5), 8.5 to 8.6 GB with `ipcw = "km"` (1.05 GB at
#' 10^5). Ask a scheduler for a little more than that per job (the
#' template's `memory` resource).
#'
#' @section Interrupting a parallel bootstrap:
#' The framework stops no future by itself, and a worker that is still
#' running a chunk, or that dropped it, would keep the next call waiting.
#' Ctrl-C in a terminal reaches the session's local workers as well (it
#' signals the whole process group). So when a call does not end normally:
#' * a chunk on a worker that is interrupted ends at once and hands back the
#'   replicates it has; chunks on this machine (multicore, multisession,
#'   cluster on `"localhost"`, `batchtools_local`) that were not interrupted
#'   stop before their next replicate;
#' * jobs of a batch scheduler are cancelled;
#' * what the workers hand back within two seconds is kept, in the
#'   checkpoint if there is one;
#' * if a worker of a multisession or cluster plan has not answered by then,
#'   the plan's workers are stopped and the same plan is set again, so the
#'   next call starts fresh ones (for a plan made from a cluster object of
#'   your own, make the cluster again).
#'
#' The next call then runs right away. Workers on other machines that were
#' let go finish the replicate they are on.
#'
#' @section Checkpoints and failed chunks:
#' With `checkpoint = "path"`, every chunk's replicates are written to that
#' directory as the chunk arrives. Called again with the same fit, `R`,
#' `seed` and `times` (with `seed = NULL`, the seed stored in the
#' checkpoint is used), `qbridge_boot()` reads them back and runs only the
#' replicates that are missing: after an interrupt, a killed job, a crashed
#' worker or a session that died. A replicate depends only on the data, the
#' seed and its number, so the bands are `identical()` to those of one
#' uninterrupted run, whatever plans and numbers of workers the calls had.
#' A checkpoint made for another fit, `times`, seed, `R`, or by another
#' version of R or Selvarin is refused with an error of class
#' `"qbridge_error"`; its replicates are never mixed in. `level` and `type`
#' may differ between calls: a finished checkpoint gives new bands without
#' running a replicate. Delete the directory when it is no longer needed.
#'
#' A chunk whose future fails (its job fails or expires, its worker dies) is
#' resubmitted up to `retries` times; each failure is reported through
#' progressr, and one message of class `"qbridge_boot_retried"` follows the
#' run. A chunk run again gives the same replicates, so the bands do not
#' change. When a multisession or cluster worker has died, the chunks still
#' running are let finish and the plan's workers are started afresh before
#' anything else is sent. A chunk that fails every try leaves its replicates
#' missing: once every other chunk has finished, the call stops with an
#' error of class `"qbridge_boot_incomplete"` that names them, with the
#' reason and the end of each failed job's log (its fields `missing` and
#' `failures` hold the same). With a checkpoint, the next call runs only
#' those.
#'
#' @section Running on a cluster:
#' The package ships a batchtools template for Slurm,
#' `system.file("templates", "slurm.tmpl", package = "Selvarin")`:
#' ```
#' future::plan(future.batchtools::batchtools_slurm,
#'   template = system.file("templates", "slurm.tmpl", package = "Selvarin"),
#'   resources = list(memory = 10000, walltime = 4 * 3600, partition = "long"),
#'   workers = 50)
#' fit <- qbridge_boot(fit, R = 1000, seed = 2026, checkpoint = "boot-ckpt")
#' ```
#' Its resources, all optional, are `memory` (megabytes per job), `walltime`
#' (seconds), `ncpus`, `partition`, `account`, `qos`, `setup` (shell lines
#' run before R, such as `"module load R"`) and `rscript`. Each job runs one
#' chunk: `R / workers` replicates one after the other, so `walltime` must
#' cover that many refits and `memory` one refit (see the section What
#' travels). A job that runs out of either fails and is resubmitted; a
#' checkpoint keeps what the other jobs did. The session must stay up while
#' the jobs run; its working directory, where batchtools keeps the jobs'
#' files, must be on a file system that the nodes share.
#'
#' @section Progress:
#' Progress over the replicates is signalled through the progressr package:
#' wrap the call in [progressr::with_progress()] or enable handlers globally
#' with `progressr::handlers(global = TRUE)` to see a progress bar. Every
#' worker reports the replicates it has finished about ten times a second
#' (and once at the end), so the bar advances by several replicates at a
#' time when replicates are fast, and the steps add up to `R`. Under
#' multicore, progress arrives when each worker finishes.
#'
#' @section Console diagnostics:
#' The module writes rank warnings and pseudo-inverse failures to the
#' console. These lines are captured in every replicate (R's own garbage
#' collection reports are passed on to the console and not counted) and
#' summarised once, in `fit$boot$diagnostics`, and shown once in a message
#' or in the warning about failures. A message sink that the caller has set
#' stays in place.
#'
#' @param fit A q-bridge fit (an object of class `"qbridge"`), as returned by
#'   [qbridge_fit()] or [qbridge()].
#' @param R Number of bootstrap replicates, a whole number of at least 2.
#' @param level Confidence level of the pointwise bands, between 0 and 1.
#' @param type `"percentile"` for the empirical quantiles of the replicates
#'   (quantile type 7), or `"normal"` for the estimate plus or minus the
#'   normal quantile times the bootstrap standard error (for the survival
#'   curve, on the log(-log) scale).
#' @param seed `NULL`, or a single whole number that seeds the replicates.
#' @param times `NULL`, or times at which to keep the replicates of the
#'   survival curve as well as at its default times, so that
#'   [qbridge_survival()] reads its bands there rather than rebuild them
#'   from the replicates (see the section Bands of the survival curve).
#'   Only for a fit that has a survival curve.
#' @param checkpoint `NULL`, or the path of a directory in which to keep
#'   the replicates as they finish, so that a call after an interrupted or
#'   failed one runs only the missing replicates (see the section
#'   Checkpoints and failed chunks). Made if it does not exist.
#' @param retries How many times a chunk of replicates whose future fails is
#'   resubmitted within the call, a whole number from 0.
#' @param statistic `NULL`, or a function of the weighted sample returning a
#'   numeric vector, to bootstrap (see the section A statistic of the
#'   weighted sample); for example
#'   `function(s) sum(s$mass[s$time > 5]) / sum(s$mass)`, the survival
#'   probability at 5.
#' @param data `NULL`, or the data frame the fit was made from, for
#'   variables that the sample given to `statistic` should have besides the
#'   fit's (rows matched by row name).
#'
#' @return `fit`, with its element `boot` set to a list:
#'   \describe{
#'     \item{`R`}{replicates requested;}
#'     \item{`R_ok`}{replicates whose values enter the bands of `B`: those
#'       that gave an estimate at one grid time at least (all but the
#'       `n_failed` ones, those that failed at the last grid position and
#'       those that could not be refitted);}
#'     \item{`R_used`}{named integer vector, for each statistic with bands
#'       (`B`, and `survival` when the fit has a survival curve), the
#'       replicates its bands rest on;}
#'     \item{`n_failed`}{replicates whose pseudo-inverse failed at every grid
#'       time;}
#'     \item{`level`, `type`}{as requested;}
#'     \item{`seed`}{the integer seed the replicates were drawn from;}
#'     \item{`lower`, `upper`}{J x pZ matrices of band limits, row `k` for
#'       grid time `fit$qtime[k]`, aligned with `fit$B[seq_len(J), ]`;}
#'     \item{`se`}{J x pZ matrix of bootstrap standard errors;}
#'     \item{`units`}{`"subjects"` or `"clusters"`: what was resampled;}
#'     \item{`bands`}{the bands of every statistic of the replicates, a named
#'       list of `list(lower, upper, se)`; `bands$B` holds the matrices
#'       above, `bands$survival` (for a fit without censoring or with
#'       `ipcw = "km"` or `"outcome"`) one-column matrices for the survival curve, with the
#'       times of their rows in `bands$survival$time`, which
#'       [qbridge_survival()] shows, and `bands$statistic` with
#'       `statistic`;}
#'     \item{`statistic`}{with `statistic`, a data frame with `term`,
#'       `estimate` (the value on the fit's own sample), `std.err`, `lower`
#'       and `upper`; its bands are also in `bands$statistic`;}
#'     \item{`replicates`}{for a fit with a weighted sample, what each
#'       replicate refitted: `B`, a `J` x `pZ` x `R` array (`NA` where the
#'       replicate has no estimate), and for `ipcw = "outcome"`
#'       `censoring_coef`, the outcome model's coefficients (`p` x 1 x `R`);}
#'     \item{`diagnostics`}{character summary of the module's console output,
#'       of failed replicates, of grid times where the fit has no estimate
#'       and of percentile bands that miss their estimate (empty when there
#'       was none).}
#'   }
#'   Band limits and standard errors are `NA` where the fit has no estimate
#'   and where fewer than two replicates gave one.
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
#' # Bands for the survival curve, kept at the times wanted
#' fit <- qbridge_boot(fit, R = 20, seed = 1, times = c(1, 2, 5))
#' qbridge_survival(fit, times = c(1, 2, 5))
#'
#' # A statistic of your own: the share of the population's events before 2
#' # among those with a = 1
#' share <- function(s) {
#'   a1 <- s$a == 1
#'   sum(s$mass[a1 & s$time <= 2]) / sum(s$mass[a1])
#' }
#' fit <- qbridge_boot(fit, R = 20, seed = 1, statistic = share)
#' fit$boot$statistic
#'
#' @md
#' @seealso [future::plan()] to choose where the replicates run,
#'   [progressr::handlers()] to choose how progress is shown.
#' @export
qbridge_boot <- function(fit, R = 200, level = 0.95,
                         type = c("percentile", "normal"), seed = NULL,
                         times = NULL, checkpoint = NULL, retries = 1,
                         statistic = NULL, data = NULL) {
  boot_check_fit(fit)
  R <- boot_check_R(R)
  boot_check_level(level)
  type <- boot_check_type(type)
  boot_check_times(times, fit)
  boot_check_checkpoint(checkpoint)
  retries <- boot_check_retries(retries)
  user <- if (!is.null(statistic)) user_statistic_recipe(fit, statistic, data)
  # The replicates draw from their own streams; the framework may still touch
  # the session's generator on the way, so its state is put back as it was
  # once the seed had been settled.
  seed <- boot_check_seed(boot_checkpoint_seed(checkpoint, seed))
  restore_rng <- boot_save_rng()
  on.exit(restore_rng(), add = TRUE)

  boot_inputs <- boot_data(fit, boot_kept_statistics(fit, times, user$recipe, R))
  store <- boot_checkpoint(checkpoint, boot_inputs, seed, R)
  progress <- progressr::progressor(steps = R)
  reps <- boot_run(seed, R, boot_inputs, progress, store, retries)

  statistics <- boot_inputs$statistics
  stacked <- boot_stack(reps, boot_inputs$J, names(statistics))
  estimates <- boot_estimates(fit, c(
    lapply(statistics[setdiff(names(statistics), "statistic")], recipe_estimate, fit = fit),
    if (!is.null(user)) list(statistic = user$estimate)))
  names_B <- fit$coef_names
  if (length(names_B) != boot_inputs$pZ) names_B <- colnames(fit$inputs$Z)
  bands <- lapply(stats::setNames(nm = names(estimates)), function(name) {
    b <- boot_bands(stacked$arrays[[name]], estimates[[name]], level, type)
    lapply(b, `dimnames<-`, dimnames(estimates[[name]]))
  })
  for (m in names(bands$B)) colnames(bands$B[[m]]) <- names_B
  for (name in names(statistics)) {
    finish <- statistics[[name]]$bands
    if (!is.null(finish)) {
      bands[[name]] <- finish(bands[[name]], estimates[[name]], level, type,
                              statistics[[name]]$extra)
    }
  }

  valid <- fit_valid(fit)
  used <- stacked$n_used[names(estimates)]
  outside <- boot_outside(bands$B, estimates$B)
  failed_statistic <- if (!is.null(user)) statistic_failure_note(statistic_failures(reps), R)
  diagnostics <- c(
    boot_invalid_note(fit$failed, fit$qtime),
    boot_diagnostics(reps, stacked, used, boot_statistic_labels),
    failed_statistic,
    boot_outside_note(outside, fit$qtime, level))
  boot_report(R, stacked, valid, used, diagnostics, failed_statistic)

  fit$boot <- list(
    R = R, R_ok = stacked$n_ok, R_used = used, n_failed = stacked$n_failed,
    level = level, type = type, seed = seed,
    lower = bands$B$lower, upper = bands$B$upper, se = bands$B$se,
    units = if (is.null(boot_inputs$units)) "subjects" else "clusters",
    bands = bands, diagnostics = diagnostics)
  if (!is.null(user)) {
    fit$boot$statistic <- user_statistic_table(user$estimate, bands$statistic,
                                               user$diagnostics)
  }
  fit$boot$replicates <- boot_replicates_kept(stacked, boot_inputs)
  fit
}

# The statistics of the weighted sample that qbridge_boot() keeps of every
# replicate, by slot: `survival`, the sample's survival function at the
# band times (for `times` asked of qbridge_boot() and its `R` replicates;
# sample_curve_recipe()),
# for a fit that has a sample, and `statistic`, the recipe of a user's
# statistic when one is given.
boot_kept_statistics <- function(fit, times = NULL, statistic = NULL, R = 1L) {
  c(if (censoring_has_sample(fit$censoring)) list(survival = sample_curve_recipe(fit, times, R)),
    if (!is.null(statistic)) list(statistic = statistic))
}

# Those statistics in words, by slot, for the bootstrap's report.
boot_statistic_labels <- c(survival = "the survival curve", statistic = "`statistic`")

# One warning when replicates failed or were not refitted, or the fit has
# grid times without an estimate; otherwise one message when the replicates
# wrote console lines or a band misses its estimate. `used` counts the
# replicates that the bands of each statistic rest on; `failed_statistic`
# says where a user's statistic failed.
boot_report <- function(R, stacked, valid, used, diagnostics, failed_statistic = NULL) {
  failures <- c(
    if (stacked$n_failed > 0L)
      sprintf("%d failed at every grid time", stacked$n_failed),
    if (stacked$n_partial > 0L)
      sprintf("%d %sat some grid times", stacked$n_partial,
              if (stacked$n_failed > 0L) "" else "failed "),
    if (stacked$n_unfit > 0L)
      sprintf("%d could not be refitted", stacked$n_unfit))
  if (length(failures) > 1L) {
    failures <- c(paste(failures[-length(failures)], collapse = ", "),
                  failures[length(failures)])
  }
  text <- c(
    if (!any(valid))
      sprintf("The fit has no estimate at any of its %d grid times, so every band is NA.",
              length(valid))
    else if (!all(valid))
      sprintf("The fit has no estimate at the first %d of %d grid times, so the bands are NA there.",
              sum(!valid), length(valid)),
    if (length(failures))
      sprintf("Of %d bootstrap replicates, %s.", R, paste(failures, collapse = " and ")),
    if (any(valid) && any(used < R)) boot_used_text(used, R, boot_statistic_labels),
    failed_statistic)
  if (length(text)) {
    qbridge_warn(paste(c(text, "See `fit$boot$diagnostics`."), collapse = " "),
                 class = "qbridge_boot_failures")
  } else if (length(diagnostics)) {
    qbridge_inform(paste(c("Console diagnostics of the bootstrap replicates:",
                           diagnostics), collapse = "\n  "),
                   class = "qbridge_boot_console")
  }
}

boot_invalid_note <- function(failed, qtime) {
  if (!length(failed)) return(character())
  paste0("In the fit, ", describe_failures(failed, qtime),
         "; its bands and standard errors are NA there too.")
}

boot_outside_note <- function(outside, qtime, level) {
  k <- sum(outside)
  if (k == 0L) return(character())
  rows <- which(rowSums(outside) > 0L)
  sprintf(paste(
    "The estimate lies outside its %s%% percentile band in %d of %d cells (at",
    "%d grid %s, from qtime = %s to %s); the bootstrap distribution is skewed",
    "or shifted there: more replicates or type = \"normal\" may serve better."),
    format(100 * level), k, length(outside), length(rows),
    if (length(rows) == 1L) "time" else "times",
    format(qtime[min(rows)], digits = 6), format(qtime[max(rows)], digits = 6))
}

# The parts of the fit object that the bootstrap relies on.
boot_check_fit <- function(fit) {
  ok <- inherits(fit, "qbridge") && is.list(fit$inputs) &&
    is.matrix(fit$B) && !is.null(fit$qtime)
  if (!ok) {
    qbridge_abort(paste0("`fit` must be a q-bridge fit, as returned by ",
                         "qbridge_fit() or qbridge()."), "fit")
  }
  if (length(fit_exit(fit)) == 0L) {
    qbridge_abort("`fit` has no subjects to resample; fit to data with subjects.",
                  "fit")
  }
  invisible(fit)
}

boot_check_R <- function(R) {
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 2 ||
      R != round(R) || R > .Machine$integer.max) {
    qbridge_abort(paste0("`R` must be a single whole number of at least 2, the ",
                         "number of bootstrap replicates; for example R = 200."),
                  "R")
  }
  as.integer(R)
}

boot_check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1) {
    qbridge_abort(paste0("`level` must be a single number between 0 and 1, ",
                         "the confidence level; for example level = 0.95."),
                  "level")
  }
  invisible(level)
}

boot_check_type <- function(type) {
  choices <- c("percentile", "normal")
  if (identical(type, choices)) return(choices[1L])
  if (!is.character(type) || length(type) != 1L || !(type %in% choices)) {
    qbridge_abort("`type` must be \"percentile\" or \"normal\".", "type")
  }
  type
}

# NULL, or times at which to keep the replicates' survival curves; only for
# a fit that has a curve.
boot_check_times <- function(times, fit) {
  if (is.null(times)) return(invisible())
  if (!is.numeric(times) || length(times) == 0L || anyNA(times)) {
    qbridge_abort(paste0("`times` must be NULL or a numeric vector of times with ",
                         "no NA, at which to keep the survival curve's replicates."),
                  "times")
  }
  if (!censoring_has_sample(fit$censoring)) {
    qbridge_abort(paste0("`times` keeps the replicates of the survival curve, but ",
                         "this fit has none (see qbridge_survival()); leave ",
                         "`times` out, or refit with `ipcw = \"km\"`."), "times")
  }
  invisible()
}

boot_check_retries <- function(retries) {
  if (!is.numeric(retries) || length(retries) != 1L || !is.finite(retries) ||
      retries < 0 || retries != round(retries) || retries > 1000) {
    qbridge_abort(paste0("`retries` must be a single whole number from 0 to 1000, ",
                         "how often a failed chunk of replicates is resubmitted; ",
                         "for example retries = 1."), "retries")
  }
  as.integer(retries)
}

# A whole number, or NULL for one drawn from the session's generator.
boot_check_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
      seed != round(seed) || abs(seed) > .Machine$integer.max) {
    qbridge_abort(paste0("`seed` must be NULL or a single whole number, for ",
                         "example seed = 1."), "seed")
  }
  as.integer(seed)
}
