# Chunks of replicates: how the replicates are split into futures, and the
# one function that runs on the workers, a chunk of consecutive replicates
# with its progress signals and its console lines.

# Splits replicates 1..R into `n_chunks` runs of consecutive replicates of
# nearly equal length, one future each. A chunk carries only the stream of
# its first replicate, that replicate's number and its length: the streams of the others follow from
# it on the worker, as in boot_streams(). Keeping a chunk this small matters
# on local workers: the framework sends each future's arguments to its worker
# as separate messages, and on a socket without TCP_NODELAY (R's default on
# the session's side) any message of more than about 4 kB waits about 40 ms
# for the worker's delayed acknowledgement, one wait after the other, worker
# by worker.
boot_chunks <- function(seed, R, n_chunks) {
  n_chunks <- max(1L, min(R, n_chunks))
  size <- tabulate(sort(rep_len(seq_len(n_chunks), R)), n_chunks)
  first <- cumsum(c(1L, size[-n_chunks]))
  streams <- boot_streams(seed, R, keep = first)
  lapply(seq_len(n_chunks), function(k) {
    list(stream = streams[[k]], size = size[k], first = first[k])
  })
}

# The replicates of one chunk, run where the future framework sends it.
# Everything that does not depend on the replicate is done once per chunk:
# the module's console is captured once for the whole chunk, with a marker
# line written after every replicate so that each replicate gets back the
# lines it wrote; progress is signalled at most every `interval` seconds (and
# at the end), because every signal from a worker process travels back to
# the session. The generator's state on entry is put back on exit, so a chunk
# run in the calling session (the sequential plan) leaves no trace in it and
# the framework sees no undeclared use of the generator.
#
# Returns one list(stats, console) per replicate run. A chunk stops early,
# with the replicates it has, once `data$stop_file` exists: the session
# creates that file when it is interrupted (see boot_run()).
boot_chunk <- function(chunk, data, progress,
                       interval = boot_progress_interval) {
  restore <- boot_save_rng()
  on.exit(restore(), add = TRUE)
  run <- capture_console(boot_replicates(chunk, data, progress, interval))
  stats <- run$value
  console <- boot_split_console(run$lines, length(stats))
  lapply(seq_along(stats), function(i) {
    list(stats = stats[[i]], console = console[[i]])
  })
}

boot_replicates <- function(chunk, data, progress, interval) {
  m <- chunk$size
  stream <- chunk$stream
  stop_file <- data$stop_file
  out <- vector("list", m)
  pending <- 0L
  last <- proc.time()[["elapsed"]]
  for (i in seq_len(m)) {
    if (!is.null(stop_file) && file.exists(stop_file)) {
      out <- out[seq_len(i - 1L)]
      break
    }
    stream <- boot_enter_stream(stream)
    idx <- boot_resample(data)
    refit <- boot_refit(data, idx, (chunk$first %||% 1L) + i - 1L)
    out[[i]] <- boot_statistics(refit, data, idx)
    # the refit's n x J matrices can go before the next one is allocated
    refit <- NULL
    cat(boot_marker, "\n", sep = "", file = stderr())
    pending <- pending + 1L
    now <- proc.time()[["elapsed"]]
    if (now - last >= interval) {
      progress(amount = pending)
      pending <- 0L
      last <- now
    }
  }
  if (pending > 0L) progress(amount = pending)
  out
}

# Written to the captured console after every replicate; no line of the
# module looks like it.
boot_marker <- "--- end of a Selvarin bootstrap replicate ---"

# The captured lines of a chunk, one character vector per replicate.
boot_split_console <- function(lines, m) {
  end <- lines == boot_marker
  which_rep <- cumsum(c(1L, end[-length(end)]))[!end]
  unname(split(lines[!end], factor(which_rep, levels = seq_len(m))))
}

# What future_lapply() runs on each chunk. On every call future.apply walks
# the code of the function it is given (to see whether it uses `...`), which
# for the body of boot_chunk() takes about as long as a replicate; the walk
# of this one-line front is negligible.
boot_task <- function(chunk, data, progress) {
  boot_chunk(chunk, data, progress)
}

# Seconds between progress signals from a chunk.
boot_progress_interval <- 0.1
