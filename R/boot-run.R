# Running the chunks of replicates on the future framework, and cleaning up
# after an interrupted run.
#
# When the session is interrupted (or an error ends the call) while chunks
# run on worker processes, the framework does not stop them: the workers
# finish their chunks, and the next future sent to them waits until they
# have, which after a long bootstrap means minutes of an apparent hang, with
# both cores still busy. So a run that does not end normally creates a stop
# file, whose path every chunk carries; a chunk checks for it before each
# replicate and returns early. Workers on this machine (multisession,
# multicore, cluster on localhost, batchtools_local) see the file and are
# free again within one replicate. Workers on other hosts do not see it and
# finish their chunks; future::plan() with the plan again starts fresh ones.

boot_run <- function(chunks, data, progress) {
  data$stop_file <- tempfile("selvarin-boot-stop-")
  finished <- FALSE
  on.exit(if (!finished) boot_stop_chunks(data$stop_file), add = TRUE)
  # boot_task() finds everything it uses in this package's namespace, so
  # there are no globals to search its code for; its arguments are shipped.
  reps <- future.apply::future_lapply(
    chunks, boot_task, data = data, progress = progress,
    future.seed = FALSE, future.globals = FALSE, future.packages = "Selvarin",
    future.label = "qbridge_boot-%d")
  finished <- TRUE
  unlist(reps, recursive = FALSE, use.names = FALSE)
}

boot_stop_chunks <- function(stop_file) {
  file.create(stop_file, showWarnings = FALSE)
  invisible()
}
