# Internal pieces of qbridge_boot(): what a bootstrap replicate needs, the
# refit of one resample, the replicates' random-number streams, and the one
# function that runs on the workers, a chunk of replicates.

# The inputs a replicate needs, and nothing else: this list is what the future
# framework ships to every worker, so it holds the per-subject inputs but none
# of the fit's n x J result matrices.
boot_data <- function(fit) {
  inp <- fit$inputs
  n <- length(inp$TT)
  J <- length(fit$qtime)
  ipcw <- inp$ipcw
  if (!is.null(ipcw)) {
    if (!is.matrix(ipcw) || nrow(ipcw) < n || ncol(ipcw) < J) {
      stop("`fit$inputs$ipcw` must be a matrix with a row per subject (",
           n, ") and a column per grid time (", J, ").", call. = FALSE)
    }
    # The routine reads only the first J columns; resampling the others
    # would only cost memory on every replicate.
    if (ncol(ipcw) > J) ipcw <- ipcw[, seq_len(J), drop = FALSE]
  }
  list(TT = inp$TT, Q = inp$Q, qtime = fit$qtime, Z = inp$Z, W = inp$W,
       weights = inp$weights, ipcw = ipcw, tol = inp$tol,
       n = n, J = J, pZ = ncol(inp$Z))
}

# Refits the q-bridge on the subjects `idx` (with repeats): every per-subject
# input, the weights and the rows of ipcw included, is taken at the same rows,
# while the grid and the tolerance stay those of the fit.
boot_refit <- function(data, idx) {
  ipcw <- if (!is.null(data$ipcw)) data$ipcw[idx, , drop = FALSE]
  call_estimator(data$TT[idx], data$Q[idx], data$qtime,
                 data$Z[idx, , drop = FALSE], data$W[idx, , drop = FALSE],
                 data$weights[idx], ipcw, data$tol)
}

# One L'Ecuyer-CMRG stream per replicate, derived from `seed` in this session
# before any work is handed out: stream 1 is the state that `seed` sets,
# stream r + 1 is parallel::nextRNGStream() of stream r, and replicate r
# draws from the first substream of stream r. This is how future.apply
# derives its per-element streams from `future.seed = seed`; the streams are
# made here rather than by `future.seed` because the framework then seeds
# every element of the list it runs, and on multisession workers that
# bookkeeping cost about as much as a fast replicate. Every replicate keeps a
# stream of its own, so its resample does not depend on how the replicates
# are split between workers. The generator kinds are fixed (R's defaults
# for the normal and sample kinds) so that a session with other kinds set
# gets the same streams; the session's generator is left as it was.
boot_streams <- function(seed, R) {
  restore <- boot_save_rng()
  on.exit(restore(), add = TRUE)
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  streams <- vector("list", R)
  for (r in seq_len(R)) {
    streams[[r]] <- s
    s <- parallel::nextRNGStream(s)
  }
  streams
}

# Returns a function that puts the session's generator back as it is now:
# the kinds (which set.seed() or a stream assigned to .Random.seed change for
# the rest of the session) and .Random.seed itself (removed if there was
# none).
boot_save_rng <- function() {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  function() {
    # R warns whenever the old "Rounding" sampler is chosen; it was the
    # session's own choice.
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    boot_restore_rng(old)
  }
}

# Splits replicates 1..R into `n_chunks` runs of consecutive replicates of
# nearly equal length, one future each. A chunk carries only the stream of
# its first replicate and its length: the streams of the others follow from
# it on the worker, exactly as in boot_streams(). Keeping a chunk this small
# matters on local workers: the framework sends each future's arguments to
# its worker as separate messages, and on a socket without TCP_NODELAY (R's
# default on the session's side) any message of more than about 4 kB waits
# about 40 ms for the worker's delayed acknowledgement, one wait after the
# other, worker by worker.
boot_chunks <- function(streams, n_chunks) {
  R <- length(streams)
  n_chunks <- max(1L, min(R, n_chunks))
  chunk <- sort(rep_len(seq_len(n_chunks), R))
  unname(lapply(split(seq_len(R), chunk), function(r) {
    list(stream = streams[[r[1L]]], size = length(r))
  }))
}

# The replicates of one chunk, run where the future framework sends the
# chunk. Everything that does not depend on the replicate is done once per
# chunk: the module's console is diverted once into a text connection, and
# the lines that each replicate added are read off its end; progress is
# signalled at most every `interval` seconds (and at the end), because every
# signal from a worker process travels back to the session. Each replicate
# draws its subjects from the first substream of its own stream. The
# generator's state on entry is put back on exit, so a chunk run in the
# calling session (the sequential plan) leaves no trace in it and the
# framework sees no undeclared use of the generator.
boot_chunk <- function(chunk, data, progress,
                       interval = boot_progress_interval) {
  restore <- boot_save_rng()
  on.exit(restore(), add = TRUE)
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  }, add = TRUE)

  m <- chunk$size
  stream <- chunk$stream
  n <- data$n
  rows <- seq_len(data$J)
  reps <- vector("list", m)
  seen <- 0L
  pending <- 0L
  last <- proc.time()[["elapsed"]]
  for (i in seq_len(m)) {
    assign(".Random.seed", parallel::nextRNGSubStream(stream),
           envir = globalenv())
    stream <- parallel::nextRNGStream(stream)
    idx <- sample.int(n, n, replace = TRUE)
    B <- boot_refit(data, idx)$B[rows, , drop = FALSE]
    # every module line ends in a newline, so all of this replicate's lines
    # are complete by now
    total <- length(lines)
    reps[[i]] <- list(B = B, console = lines[seq_len(total - seen) + seen])
    seen <- total
    pending <- pending + 1L
    now <- proc.time()[["elapsed"]]
    if (now - last >= interval) {
      progress(amount = pending)
      pending <- 0L
      last <- now
    }
  }
  if (pending > 0L) progress(amount = pending)
  reps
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

# Grid positions (0-based, as the module prints them) at which the
# pseudo-inverse failed, read from a replicate's console lines.
boot_failed_positions <- function(console) {
  hit <- grepl("^Pseudo-inverse failed at time index j = [0-9]+$", console)
  as.integer(sub("^.* = ", "", console[hit]))
}

# Stacks the replicates into a J x pZ x R array and blanks what is not an
# estimate. A failure at grid position k leaves B at k at zero and restarts
# the backward recursion below k, so the replicate says nothing about the
# cumulative coefficients at positions 0..k; those rows become NA. A
# replicate that failed at every position is blank throughout and is counted
# as failed. `n_ok` counts the replicates that keep a value at one grid
# position at least (one that failed only at the last position keeps none).
boot_stack <- function(reps, J, pZ) {
  R <- length(reps)
  arr <- array(as.double(unlist(lapply(reps, `[[`, "B"), use.names = FALSE)),
               c(J, pZ, R))
  n_failed <- 0L
  n_partial <- 0L
  n_ok <- R
  # only replicates that wrote console lines can have failed
  for (r in which(lengths(lapply(reps, `[[`, "console")) > 0L)) {
    k <- boot_failed_positions(reps[[r]]$console)
    if (length(k) == 0L) next
    if (length(unique(k)) >= J) {
      n_failed <- n_failed + 1L
      arr[, , r] <- NA_real_
    } else {
      n_partial <- n_partial + 1L
      arr[seq_len(max(k) + 1L), , r] <- NA_real_
    }
    if (max(k) + 1L >= J) n_ok <- n_ok - 1L
  }
  list(B = arr, n_failed = n_failed, n_partial = n_partial, n_ok = n_ok)
}

# Pointwise bands from the stacked replicates. Cells with fewer than two
# replicate values get NA bands and NA standard errors. The percentile limits
# are those of stats::quantile(type = 7) on each cell's values, computed for
# all cells at once: the per-call cost of quantile() over the J x pZ cells
# would otherwise be a sizeable part of a short bootstrap. The arithmetic is
# quantile()'s, operation for operation, so the limits are the same numbers.
boot_bands <- function(arr, est, level, type) {
  J <- dim(arr)[1L]
  pZ <- dim(arr)[2L]
  R <- dim(arr)[3L]
  cells <- J * pZ
  alpha <- (1 - level) / 2
  # one column per cell (cells in the column-major order of a J x pZ
  # matrix), the replicates down the column
  v <- t(matrix(arr, cells, R))
  n <- colSums(!is.na(v))
  ok <- which(n >= 2L)
  se <- rep(NA_real_, cells)
  for (c in ok) {
    x <- v[, c]
    se[c] <- stats::sd(x[!is.na(x)])
  }
  if (type == "percentile") {
    # each column sorted, its missing values last
    s <- matrix(v[order(col(v), v, na.last = TRUE)], R, cells)
    limit <- function(p) {
      q <- rep(NA_real_, cells)
      index <- 1 + (n[ok] - 1) * p
      lo <- floor(index)
      hi <- ceiling(index)
      qs <- s[cbind(lo, ok)]
      xhi <- s[cbind(hi, ok)]
      i <- which(index > lo & xhi != qs)
      h <- (index - lo)[i]
      qs[i] <- (1 - h) * qs[i] + h * xhi[i]
      q[ok] <- qs
      q
    }
    lower <- matrix(limit(alpha), J, pZ)
    upper <- matrix(limit(1 - alpha), J, pZ)
    se <- matrix(se, J, pZ)
  } else {
    se <- matrix(se, J, pZ)
    z <- stats::qnorm(1 - alpha)
    lower <- est - z * se
    upper <- est + z * se
  }
  list(lower = lower, upper = upper, se = se)
}

# A short account of the module's console output over all replicates: one
# line per kind of message (grid positions folded together), with the number
# of lines and of replicates that wrote it, after the failure counts.
boot_diagnostics <- function(reps, n_failed, n_partial) {
  R <- length(reps)
  out <- character()
  if (n_failed > 0L) {
    out <- c(out, sprintf(
      "%d of %d replicates failed at every grid time and are left out of the bands.",
      n_failed, R))
  }
  if (n_partial > 0L) {
    out <- c(out, sprintf(paste(
      "%d of %d replicates failed at some grid times; their values there and",
      "at all earlier grid positions are left out of the bands."),
      n_partial, R))
  }
  consoles <- lapply(reps, `[[`, "console")
  if (all(lengths(consoles) == 0L)) return(out)
  kinds <- lapply(consoles, function(x) {
    sub("time index j = [0-9]+$", "time index j = <k>", x)
  })
  lines <- unlist(kinds, use.names = FALSE)
  # Most frequent first, ties in order of first appearance (no dependence on
  # the collation of the locale).
  keys <- unique(lines)
  n_lines <- tabulate(match(lines, keys), length(keys))
  n_reps <- tabulate(match(unlist(lapply(kinds, unique), use.names = FALSE),
                           keys), length(keys))
  shown <- utils::head(order(-n_lines, seq_along(keys)), 5L)
  out <- c(out, sprintf("\"%s\": %d line(s) in %d of %d replicates",
                        keys[shown], n_lines[shown], n_reps[shown], R))
  if (length(keys) > length(shown)) {
    out <- c(out, sprintf("... and %d other kind(s) of console line",
                          length(keys) - length(shown)))
  }
  out
}
