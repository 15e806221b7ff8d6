# Chunks of replicates: how the replicates are split into futures, and the
# one function that runs on the workers, a chunk of consecutive replicates
# with its progress signals and its console lines.

# Splits the replicates `todo` (by default 1..R; with a checkpoint, those
# not yet in it) into about `n_chunks` runs of consecutive replicates of
# nearly equal length, one future each; a run never spans a replicate that
# is not in `todo`, so gaps make more chunks. A chunk carries the index of
# its first replicate, the stream of that replicate and its length: the
# streams of the others follow from it on the worker, as in boot_streams().
# Keeping a chunk this small matters on local workers: the framework sends
# each future's arguments to its worker as separate messages, and on a
# socket without TCP_NODELAY (R's default on the session's side) any message
# of more than about 4 kB waits about 40 ms for the worker's delayed
# acknowledgement, one wait after the other, worker by worker.
boot_chunks <- function(seed, R, n_chunks, todo = seq_len(R)) {
  m <- length(todo)
  if (m == 0L) return(list())
  n_chunks <- max(1L, min(m, n_chunks))
  piece <- sort(rep_len(seq_len(n_chunks), m))
  # a new chunk wherever the piece changes or the replicates skip
  starts <- c(TRUE, diff(piece) != 0L | diff(todo) != 1L)
  first <- todo[starts]
  size <- tabulate(cumsum(starts), length(first))
  streams <- boot_streams(seed, R, keep = first)
  lapply(seq_along(first), function(k) {
    list(first = first[k], stream = streams[[k]], size = size[k])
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
# creates that file when it is interrupted (see boot_run()). On a worker (a
# process other than the session that called qbridge_boot(), whose
# boot_session_id() is `data$session`), an interrupt ends the chunk the
# same way: Ctrl-C in a terminal reaches the session's local workers too,
# and a worker that dropped its chunk would never answer the session, which
# would then wait for it at the next call. In the session itself the
# interrupt goes on as usual.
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
  done <- 0L
  pending <- 0L
  last <- proc.time()[["elapsed"]]
  collect <- as.double(data$n) * data$J >= boot_gc_cells
  run <- function() {
    for (i in seq_len(m)) {
      if (!is.null(stop_file) && file.exists(stop_file)) break
      stream <<- boot_enter_stream(stream)
      idx <- boot_resample(data)
      refit <- boot_refit(data, idx, chunk$first + i - 1L)
      out[[i]] <<- boot_statistics(refit, data, idx)
      done <<- i
      # the refit's n x J matrices can go before the next one is allocated;
      # at registry scale they are collected now, or R's collector, whose
      # threshold grows with every large allocation, lets a worker hold
      # about two replicates' matrices at once
      refit <- NULL
      if (collect) gc(verbose = FALSE)
      cat(boot_marker, "\n", sep = "", file = stderr())
      pending <<- pending + 1L
      now <- proc.time()[["elapsed"]]
      if (now - last >= interval) {
        progress(amount = pending)
        pending <<- 0L
        last <<- now
      }
    }
  }
  on_worker <- !is.null(data$session) && !identical(boot_session_id(), data$session)
  if (on_worker) tryCatch(run(), interrupt = function(e) NULL) else run()
  if (pending > 0L) progress(amount = pending)
  out[seq_len(done)]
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

# What the future of each chunk runs (boot_launch()): a function of this
# package's namespace, so that it travels as a reference to the namespace,
# which the worker loads, and not as code.
boot_task <- function(chunk, data, progress) {
  boot_chunk(chunk, data, progress)
}

# Subjects times grid times above which a chunk collects garbage after every
# replicate: from n = 100,000 at 200 grid times, where a refit holds 640 MB
# and the collection costs a few hundredths of a second against a refit's
# second.
boot_gc_cells <- 2e7

# Seconds between progress signals from a chunk.
boot_progress_interval <- 0.1

# What tells the session from its workers: host and process id.
boot_session_id <- function() {
  paste(Sys.info()[["nodename"]], Sys.getpid())
}

# "replicates 5-8", the chunk named in progress messages and reports.
boot_chunk_label <- function(chunk) {
  last <- chunk$first + chunk$size - 1L
  if (chunk$size == 1L) sprintf("replicate %d", chunk$first)
  else sprintf("replicates %d-%d", chunk$first, last)
}

# The first line of an error message that is not blank.
boot_first_line <- function(text) {
  line <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  line <- line[nzchar(trimws(line))]
  if (length(line)) trimws(line[1L]) else "no message"
}
