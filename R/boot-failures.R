# The report of chunks that failed: a message when some were resubmitted,
# and an error naming the replicates still missing after every try, with
# the end of each failed job's log.

# The last `n` lines of the log of a future.batchtools job, NULL for other
# futures or when there is none. batchtools would wait for a log file that
# has not appeared yet as long as its file-system latency (65 s for Slurm);
# a job that failed has written all it will.
boot_job_log <- function(f, n = 20L) {
  if (!inherits(f, "BatchtoolsFuture") || !requireNamespace("batchtools", quietly = TRUE)) {
    return(NULL)
  }
  reg <- f$config[["reg"]]
  id <- f$config[["jobid"]]
  if (is.null(reg) || is.null(id)) return(NULL)
  log <- tryCatch({
    reg$cluster.functions$fs.latency <- 1
    suppressMessages(batchtools::getLog(id = id, reg = reg))
  }, error = function(e) NULL)
  boot_forget_job(f)
  if (!length(log)) return(NULL)
  log <- log[nzchar(trimws(log))]
  utils::tail(log, n)
}

# Removes the job registry of a failed or cancelled future.batchtools future
# (its log's end is in the report) and unlinks it from the future, whose
# finalizer would otherwise print the failure once more when R collects it.
boot_forget_job <- function(f) {
  if (!inherits(f, "BatchtoolsFuture")) return(invisible())
  reg <- f$config[["reg"]]
  if (is.null(reg)) return(invisible())
  boot_release_worker(f)
  tryCatch(suppressMessages(batchtools::removeRegistry(wait = 0, reg = reg)),
           error = function(e) NULL)
  config <- f$config
  config[["reg"]] <- NULL
  f$config <- config
  invisible()
}

# future.batchtools counts a future against the plan's `workers` until it has
# handed back a value, and takes it off that count only then. A future whose
# job failed, expired or was cancelled never hands one back, and once its
# registry is gone it never looks finished either: each such job would cost
# the session one of its workers for good, and the session would wait
# forever for a free one once as many jobs as `workers` had failed (a retried
# chunk, or the next call, never starting). Here the future is taken off the
# count by future.batchtools' own method for its class, which it neither
# exports nor registers; where it has none, nothing is done.
boot_release_worker <- function(f) {
  ns <- tryCatch(asNamespace("future.batchtools"), error = function(e) NULL)
  if (is.null(ns)) return(invisible())
  for (cls in class(f)) {
    method <- get0(paste0("unregisterFuture.", cls), envir = ns, inherits = FALSE)
    if (is.function(method)) {
      tryCatch(method(f), error = function(e) NULL)
      break
    }
  }
  invisible()
}

# The reason a chunk failed, in one line: the first line of the error,
# without what future.batchtools adds about its registry (which is removed)
# and its log (shown apart).
boot_reason <- function(error) {
  reason <- boot_first_line(conditionMessage(error))
  reason <- sub(" \\(registry path [^)]*\\)", "", reason)
  sub("[.]* The last few lines of the logged output:?[.]*$", "", reason)
}

boot_retried_note <- function(retried, n_failed) {
  qbridge_inform(sprintf(paste(
    "%d %s of bootstrap replicates failed and %s resubmitted%s; a replicate",
    "run again draws from its own stream, so the bands are those of an",
    "uninterrupted run."),
    retried, plural(retried, "chunk"), plural(retried, "was", "were"),
    if (n_failed) sprintf(" (%d still failed)", n_failed) else ""),
    class = "qbridge_boot_retried")
}

# The error for replicates that are missing after every try. It carries the
# failed chunks (`failures`: first replicate, size, reason, log) and the
# indices of the missing replicates.
boot_incomplete <- function(failed, reps, store, retries, shown = 3L, log_lines = 10L) {
  missing <- which(vapply(reps, is.null, logical(1)))
  R <- length(reps)
  parts <- vapply(utils::head(failed, shown), function(x) {
    log <- utils::tail(x$log, log_lines)
    paste0(
      sprintf("%s failed after %d %s: %s.", boot_chunk_label(x$chunk), x$chunk$tries,
              plural(x$chunk$tries, "try", "tries"), x$reason),
      if (length(log)) paste0(" The end of its job's log:\n    ",
                              paste(log, collapse = "\n    ")))
  }, character(1))
  if (length(failed) > shown) {
    parts <- c(parts, sprintf("... and %d more failed %s.", length(failed) - shown,
                              plural(length(failed) - shown, "chunk")))
  }
  fix <- if (is.null(store)) {
    sprintf(paste(
      "The %d finished replicates are not kept: give `checkpoint = \"path\"` to keep",
      "them across calls, so that a second call runs only the missing ones, or",
      "raise `retries` (now %d) to resubmit failed chunks more often."),
      R - length(missing), retries)
  } else {
    sprintf(paste(
      "The %d finished replicates are kept in the checkpoint '%s': call",
      "qbridge_boot() again with the same fit, R, seed, times and `checkpoint`",
      "to run only the missing ones."),
      R - length(missing), store$path)
  }
  message <- paste(c(
    sprintf("%d of %d bootstrap replicates are missing.", length(missing), R),
    parts, fix), collapse = "\n")
  err <- qbridge_condition(message, c("qbridge_boot_incomplete", "qbridge_error"),
                           "error", "checkpoint")
  err$missing <- missing
  err$failures <- lapply(failed, function(x) {
    list(first = x$chunk$first, size = x$chunk$size, tries = x$chunk$tries,
         reason = x$reason, log = x$log)
  })
  stop(err)
}
