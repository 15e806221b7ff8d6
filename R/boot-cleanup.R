# What becomes of the running chunks when a bootstrap does not end normally
# (Ctrl-C, or an error in the session), and of a plan whose worker died.
#
# The framework stops nothing by itself, and a future left running keeps its
# worker: the next call would wait for it. Worse, Ctrl-C in a terminal sends
# SIGINT to the whole process group, the session's local workers included,
# and a worker interrupted outside a chunk (while receiving a future, say)
# never answers; the next call would then wait for it forever. So, on the
# way out:
#   * the stop file is created: chunks on this machine stop before their
#     next replicate and hand back what they have (boot_replicates());
#   * jobs of a batch scheduler are cancelled;
#   * the other futures get a short grace to hand back their replicates,
#     which are kept (in the checkpoint, if there is one);
#   * if a future of a cluster plan (multisession, cluster) has not answered
#     by then, or one was being sent when the run stopped, the plan's workers
#     are started afresh; forked workers that have not answered are killed.
# A second interrupt during the grace cuts it short; the workers are then
# started afresh all the same.

boot_abandon <- function(run, stop_file, keep, grace = boot_grace) {
  # left in place: a worker that has not seen it yet stops when it does
  file.create(stop_file, showWarnings = FALSE)
  running <- run$running
  fresh <- isTRUE(run$launching)
  for (job in running) {
    if (inherits(job$future, "BatchtoolsFuture")) boot_kill_job(job$future)
  }
  local <- Filter(function(job) !inherits(job$future, "BatchtoolsFuture"), running)
  open <- rep(TRUE, length(local))
  deadline <- proc.time()[["elapsed"]] + grace
  tryCatch({
    while (any(open) && proc.time()[["elapsed"]] < deadline) {
      for (i in which(open)) {
        if (!isTRUE(tryCatch(future::resolved(local[[i]]$future), error = function(e) TRUE))) next
        open[i] <- FALSE
        value <- tryCatch(future::value(local[[i]]$future), error = function(e) NULL)
        if (is.list(value)) tryCatch(keep(local[[i]]$chunk, value), error = function(e) NULL)
      }
      if (any(open)) Sys.sleep(0.05)
    }
  }, interrupt = function(e) NULL)
  stuck <- local[open]
  for (job in stuck) {
    if (inherits(job$future, "MulticoreFuture")) boot_kill_fork(job$future)
  }
  cluster <- vapply(stuck, function(job) inherits(job$future, "ClusterFuture"), logical(1))
  if (any(cluster) || (fresh && inherits(future::plan("next"), "cluster"))) {
    tryCatch(boot_reset_workers(), error = function(e) NULL)
  }
  invisible()
}

# Seconds that the session waits, on an interrupted exit, for running chunks
# to hand back what they have.
boot_grace <- 2

# Stops the workers of the plan in effect and sets the same plan again; the
# next future starts new workers. future::plan() skips a plan equal to the
# one in effect, hence the detour through sequential.
boot_reset_workers <- function() {
  plans <- future::plan("list")
  future::plan(future::sequential)
  future::plan(plans)
  invisible()
}

# Whether `error` says that the worker itself is gone (not that the chunk
# failed on it), so that a cluster plan needs new workers.
boot_worker_lost <- function(error, future = NULL) {
  inherits(error, "FutureError") &&
    (is.null(future) || inherits(future, "ClusterFuture")) &&
    inherits(future::plan("next"), "cluster")
}

# Cancels the scheduler's job of a future.batchtools future.
boot_kill_job <- function(f) {
  reg <- f$config[["reg"]]
  id <- f$config[["jobid"]]
  if (is.null(reg) || is.null(id) || !requireNamespace("batchtools", quietly = TRUE)) return()
  tryCatch(suppressMessages(batchtools::killJobs(ids = id, reg = reg)),
           error = function(e) NULL)
  boot_forget_job(f)
}

# Kills the forked process of a multicore future.
boot_kill_fork <- function(f) {
  pid <- f$job$pid
  if (is.numeric(pid)) tools::pskill(pid, tools::SIGKILL)
  invisible()
}
