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
# many times a failed chunk is resubmitted within this call.
boot_run <- function(seed, R, data, progress, store = NULL, retries = 1L) {
  reps <- boot_checkpoint_read(store, R)
  todo <- which(vapply(reps, is.null, logical(1)))
  if (length(todo) < R) {
    progress(amount = R - length(todo),
             message = sprintf("%d of %d replicates read from the checkpoint",
                               R - length(todo), R))
  }
  if (length(todo) == 0L) return(reps)

  workers <- future::nbrOfWorkers()
  chunks <- boot_chunks(seed, R, boot_n_chunks(workers, store), todo)
  data$stop_file <- tempfile("selvarin-boot-stop-")
  data$session <- boot_session_id()
  run <- new.env(parent = emptyenv())
  run$queue <- lapply(chunks, function(chunk) c(chunk, tries = 0L))
  run$running <- list()
  run$launching <- FALSE
  run$failed <- list()
  run$retried <- 0L
  finished <- FALSE
  keep <- function(chunk, value) {
    if (!length(value)) return()
    at <- chunk$first + seq_along(value) - 1L
    reps[at] <<- value
    boot_checkpoint_write(store, chunk$first, value)
  }
  on.exit(if (!finished) boot_abandon(run, data$stop_file, keep), add = TRUE)

  slots <- min(workers, length(chunks))
  reset <- FALSE
  delay <- boot_poll_start
  # asking a scheduler costs a command per job; asking a local worker, nothing
  longest <- if (inherits(future::plan("next"), "batchtools")) boot_poll_scheduler else boot_poll_max
  while (length(run$queue) || length(run$running)) {
    # A worker of this plan died: the chunks still running are let finish,
    # then the plan's workers are started afresh before anything else is
    # sent to them.
    if (reset && !length(run$running)) {
      boot_reset_workers()
      reset <- FALSE
    }
    while (!reset && length(run$queue) && length(run$running) < slots) {
      chunk <- run$queue[[1L]]
      run$queue <- run$queue[-1L]
      run$launching <- TRUE
      f <- tryCatch(boot_launch(chunk, data, progress), error = identity)
      run$launching <- FALSE
      if (inherits(f, "error")) {
        reset <- reset || boot_worker_lost(f)
        boot_chunk_failed(run, chunk, f, NULL, retries, progress)
      } else {
        run$running[[length(run$running) + 1L]] <- list(future = f, chunk = chunk)
      }
    }
    done <- which(vapply(run$running, function(x) boot_resolved(x$future), logical(1)))
    for (i in done) {
      job <- run$running[[i]]
      value <- tryCatch(future::value(job$future), error = identity)
      if (inherits(value, "error")) {
        reset <- reset || boot_worker_lost(value, job$future)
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
    if (length(done)) {
      run$running <- run$running[-done]
      delay <- boot_poll_start
    } else if (length(run$running)) {
      Sys.sleep(delay)
      delay <- min(delay * 1.5, longest)
    }
  }
  finished <- TRUE
  if (run$retried > 0L) boot_retried_note(run$retried, length(run$failed))
  if (length(run$failed)) boot_incomplete(run$failed, reps, store, retries)
  reps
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
# package's namespace, so its globals are given rather than searched for;
# the label names the chunk's first replicate (a scheduler's job name).
boot_launch <- function(chunk, data, progress) {
  future::future(quote(task(chunk, data, progress)), substitute = FALSE,
                 globals = list(task = boot_task, chunk = chunk, data = data,
                                progress = progress),
                 packages = "Selvarin", seed = FALSE,
                 label = sprintf("qbridge_boot-%d", chunk$first))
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


