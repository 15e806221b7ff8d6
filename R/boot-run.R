# Running the chunks of replicates on the future framework: one future per
# chunk, at most as many at a time as the plan has workers, each chunk's
# replicates kept (and written to the checkpoint) as it arrives, failed
# chunks resubmitted, and clean-up when the run ends early (boot-cleanup.R).
#
# The session launches futures itself rather than through future_lapply(),
# which hands back nothing until every chunk has finished: a chunk that
# failed would lose the others' results with it, and an interrupted run
# would keep none of them.

# Returns the R replicates, each a list(stats, console), in replicate order.
# `store` is the checkpoint (boot_checkpoint()) or NULL; `retries` is how
# many times a failed chunk is resubmitted within this call. The run's state
# lives in one environment (boot_run_start()), which the steps of the loop
# below update and boot_abandon() reads when the run ends early.
boot_run <- function(seed, R, data, progress, store = NULL, retries = 1L) {
  run <- boot_run_start(store, R, progress)
  todo <- which(vapply(run$reps, is.null, logical(1)))
  if (length(todo) == 0L) return(run$reps)

  workers <- future::nbrOfWorkers()
  chunks <- boot_chunks(seed, R, boot_n_chunks(workers, store), todo)
  run$queue <- lapply(chunks, function(chunk) c(chunk, tries = 0L))
  data$stop_file <- tempfile("selvarin-boot-stop-")
  data$session <- boot_session_id()
  keep <- function(chunk, value) boot_keep(run, store, chunk, value)
  finished <- FALSE
  on.exit(if (!finished) boot_abandon(run, data$stop_file, keep), add = TRUE)

  slots <- min(workers, length(chunks))
  delay <- boot_poll_start
  # asking a scheduler costs a command per job; asking a local worker, nothing
  longest <- if (inherits(future::plan("next"), "batchtools")) boot_poll_scheduler else boot_poll_max
  while (length(run$queue) || length(run$running)) {
    # A worker of this plan died: the chunks still running are let finish,
    # then the plan's workers are started afresh before anything else is
    # sent to them.
    if (run$reset && !length(run$running)) {
      boot_reset_workers()
      run$reset <- FALSE
    }
    boot_launch_queued(run, slots, data, progress, retries)
    if (boot_collect_done(run, keep, seed, R, retries, progress)) {
      delay <- boot_poll_start
    } else if (length(run$running)) {
      Sys.sleep(delay)
      delay <- min(delay * 1.5, longest)
    }
  }
  finished <- TRUE
  if (run$retried > 0L) boot_retried_note(run$retried, length(run$failed))
  if (length(run$failed)) boot_incomplete(run$failed, run$reps, store, retries)
  run$reps
}

# The state of a run: the replicates read from the checkpoint (`reps`, NULL
# where still to run; progress says how many were read), and the chunks
# queued, running (each with its future) and failed, the resubmissions made,
# whether a future is being launched and whether the workers must be
# started afresh.
boot_run_start <- function(store, R, progress) {
  run <- new.env(parent = emptyenv())
  run$reps <- boot_checkpoint_read(store, R)
  read <- sum(!vapply(run$reps, is.null, logical(1)))
  if (read > 0L) {
    progress(amount = read,
             message = sprintf("%d of %d replicates read from the checkpoint", read, R))
  }
  run$queue <- list()
  run$running <- list()
  run$launching <- FALSE
  run$failed <- list()
  run$retried <- 0L
  run$reset <- FALSE
  run
}

# Keeps the replicates `value` of `chunk` in the run and the checkpoint.
boot_keep <- function(run, store, chunk, value) {
  if (!length(value)) return()
  at <- chunk$first + seq_along(value) - 1L
  run$reps[at] <- value
  boot_checkpoint_write(store, chunk$first, value)
}

# Launches queued chunks while fewer than `slots` run and the workers need
# no fresh start; a chunk that cannot be launched counts as failed.
boot_launch_queued <- function(run, slots, data, progress, retries) {
  while (!run$reset && length(run$queue) && length(run$running) < slots) {
    chunk <- run$queue[[1L]]
    run$queue <- run$queue[-1L]
    run$launching <- TRUE
    f <- tryCatch(boot_launch(chunk, data, progress), error = identity)
    run$launching <- FALSE
    if (inherits(f, "error")) {
      run$reset <- run$reset || boot_worker_lost(f)
      boot_chunk_failed(run, chunk, f, NULL, retries, progress)
    } else {
      run$running[[length(run$running) + 1L]] <- list(future = f, chunk = chunk)
    }
  }
  invisible()
}

# Takes in the chunks that have finished: their replicates are kept, a
# failed chunk, or the rest of one its worker stopped early, goes to
# boot_chunk_failed(). TRUE when any had finished.
boot_collect_done <- function(run, keep, seed, R, retries, progress) {
  done <- which(vapply(run$running, function(x) boot_resolved(x$future), logical(1)))
  for (i in done) {
    job <- run$running[[i]]
    value <- tryCatch(future::value(job$future), error = identity)
    if (inherits(value, "error")) {
      run$reset <- run$reset || boot_worker_lost(value, job$future)
      boot_chunk_failed(run, job$chunk, value, job$future, retries, progress)
      next
    }
    keep(job$chunk, value)
    if (length(value) < job$chunk$size) {
      # the worker stopped the chunk early (it was interrupted): the rest
      # of it is one more try
      rest <- boot_chunk_rest(job$chunk, length(value), seed, R)
      boot_chunk_failed(run, rest, simpleError(sprintf(
        "the worker stopped after %d of the chunk's %d replicates",
        length(value), job$chunk$size)), NULL, retries, progress)
    }
  }
  if (length(done)) run$running <- run$running[-done]
  length(done) > 0L
}

# How many chunks to make of the replicates to run: one per worker, so the
# framework's cost (and, on a scheduler, the number of jobs) is paid once per
# worker; with a checkpoint at least boot_checkpoint_chunks, so that an
# interrupted sequential or local run has kept most of what it did.
boot_n_chunks <- function(workers, store) {
  if (is.null(store)) workers else max(workers, boot_checkpoint_chunks)
}
boot_checkpoint_chunks <- 20L

# Seconds between polls of the running futures: short at first, so a fast
# bootstrap does not wait on its own polling, longer while chunks take long,
# up to a twentieth of a second for local workers and a second for jobs of a
# scheduler.
boot_poll_start <- 0.005
boot_poll_max <- 0.05
boot_poll_scheduler <- 1


# One future for one chunk. boot_task() finds everything it uses in this
# package's namespace, so its globals are given rather than searched for: a
# statistic's own globals travel inside it (statistic-globals.R), and the
# packages it calls are attached on the worker. The label names the chunk's
# first replicate (a scheduler's job name).
boot_launch <- function(chunk, data, progress) {
  future::future(quote(task(chunk, data, progress)), substitute = FALSE,
                 globals = list(task = boot_task, chunk = chunk, data = data,
                                progress = progress),
                 packages = boot_packages(data), seed = FALSE,
                 label = sprintf("qbridge_boot-%d", chunk$first))
}

# The packages a chunk needs on its worker: this one, and those whose
# functions the statistics call (a statistic of the user's lists them).
boot_packages <- function(data) {
  unique(c("Selvarin", unlist(lapply(data$statistics, `[[`, "packages"), use.names = FALSE)))
}

# Whether a future has finished; one whose worker cannot be reached has,
# and value() then gives the error.
boot_resolved <- function(f) {
  tryCatch(future::resolved(f), error = function(e) TRUE)
}

# The part of `chunk` after its first `k` replicates, with the stream of the
# first of them.
boot_chunk_rest <- function(chunk, k, seed, R) {
  first <- chunk$first + k
  list(first = first, stream = boot_streams(seed, R, keep = first)[[1L]],
       size = chunk$size - k, tries = chunk$tries)
}

# A chunk that failed: back in the queue while it has tries left, reported
# through progressr either way; otherwise kept with its error and the end of
# its job's log for the report at the end (boot-failures.R). `f` is the
# future that failed, NULL when none could be made.
boot_chunk_failed <- function(run, chunk, error, f, retries, progress) {
  chunk$tries <- chunk$tries + 1L
  what <- boot_chunk_label(chunk)
  reason <- boot_reason(error)
  short <- if (nchar(reason) > 150L) paste0(substr(reason, 1L, 147L), "...") else reason
  if (chunk$tries <= retries) {
    boot_forget_job(f)
    run$retried <- run$retried + 1L
    run$queue[[length(run$queue) + 1L]] <- chunk
    progress(amount = 0, message = sprintf(
      "%s failed (%s); resubmitted, try %d of %d", what, short,
      chunk$tries + 1L, retries + 1L))
  } else {
    run$failed[[length(run$failed) + 1L]] <- list(chunk = chunk, reason = reason,
                                                  log = boot_job_log(f))
    progress(amount = 0, message = sprintf(
      "%s failed (%s) after %d %s; left missing", what, short, chunk$tries,
      plural(chunk$tries, "try", "tries")))
  }
  invisible()
}


