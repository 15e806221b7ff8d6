# The censoring weight matrices of ipcw = "km" and ipcw = "outcome" at
# registry scale, against the cost of allocating one n x J matrix.
#
#   Rscript bench/ipcw-weights.R            # n = 10^5 and 10^6 (~10 min, ~4 GB)
#   Rscript bench/ipcw-weights.R 1e5        # one size
#   Rscript bench/ipcw-weights.R 1e5 1      # one size, one round
#
# Run from the package root with the package installed. The data are a
# censored registry from the package's simulator (simulate_registry():
# entries spread over ten years, follow-up at most two years after entry,
# administrative censoring), unit case weights, on 200 grid times at
# quantiles of the distinct entry times with the entries binned onto them,
# as qbridge_fit(ngrid = 200) does. They are drawn once per size, with the
# outcome model (a delayed-entry Cox model on z and x) fitted once, and
# saved for the measuring processes.
#
# Three steps are measured, each in a fresh child R process:
#   floor    matrix(1, n, J), the weight matrix alone;
#   km       censoring_weights_km(): G, the n x J weights and the events'
#            own weights;
#   outcome  outcome_weights() from the fitted model.
# Times are noisy on this virtual machine (most of the floor is the kernel
# handing out fresh zeroed memory, and the same step varies by up to 2x
# from one child to the next), so the steps run in interleaved rounds, their
# order rotated from round to round, and medians are compared; at 10^5 each
# child repeats its step 3 times. A small call before the measured ones
# keeps the first call's byte-compilation out of the timing. Memory is the
# child's peak resident set (VmHWM, reset just before the step) against its
# resident set before the step (R and the step's inputs) plus the bytes of
# the n x J matrix.
#
# Targets: time / floor <= 1.5; peak <= 1.1 x (before + matrix). Exits with
# status 1 when one is missed. Linux only (it reads /proc).

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args[1]) else c(1e5, 1e6)
rounds <- if (length(args) > 1L) as.integer(args[2]) else 3L
ngrid <- 200
reps <- function(n) if (n <= 1e5) 3L else 1L
steps <- c("floor", "km", "outcome")

# Draws the data of one size and fits the outcome model, in a child process
# (the Cox model at 10^6 holds a few GB while it fits); saves them to `file`.
prepare <- function(n, ngrid, file) {
  suppressPackageStartupMessages(library(Selvarin))
  d <- Selvarin:::simulate_registry(n, seed = 20270501)
  weights <- rep(1, n)
  qtime <- Selvarin:::resolve_grid(d$Q, NULL, ngrid)
  entry_grid <- Selvarin:::bin_entries(d$Q, qtime)
  model <- Selvarin:::outcome_model(d$Q, d$TT, d$status, weights, cbind(z = d$z, x = d$x))
  saveRDS(list(entry = d$Q, exit = d$TT, status = d$status, weights = weights,
               qtime = qtime, entry_grid = entry_grid, model = model),
          file, compress = FALSE)
  invisible(file)
}

# One measured step in a child process.
measure <- function(file, what, reps) {
  status_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) * 1024
  }
  suppressPackageStartupMessages(library(Selvarin))
  data <- readRDS(file)
  n <- length(data$exit)
  J <- length(data$qtime)
  inputs <- switch(what,
                   floor = list(),
                   km = data[c("entry", "exit", "status", "weights", "qtime", "entry_grid")],
                   outcome = data[c("model", "exit", "status", "weights", "qtime")])
  rm(data)
  call_step <- function(a) {
    switch(what,
           floor = matrix(1, n, J),
           km = Selvarin:::censoring_weights_km(a$entry, a$exit, a$status, a$weights,
                                                a$qtime, a$entry_grid),
           outcome = Selvarin:::outcome_weights(a$model, a$exit, a$status, a$weights,
                                                a$qtime))
  }
  # The same step on the first 2,000 subjects, so that the measured call
  # does not byte-compile the code on the way.
  if (what != "floor") {
    small <- seq_len(min(2000L, n))
    few <- lapply(inputs, function(x) if (length(x) == n) x[small] else x)
    if (what == "outcome") few$model$lp <- inputs$model$lp[small]
    invisible(call_step(few))
    rm(few)
  }
  input_bytes <- sum(vapply(inputs, function(x) as.numeric(object.size(x)), 1))
  times <- user <- sys <- numeric(reps)
  for (r in seq_len(reps)) {
    gc()
    if (r == 1L) {
      before <- status_bytes("VmRSS")
      writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
    }
    start <- proc.time()
    res <- call_step(inputs)
    used <- proc.time() - start
    times[r] <- used[["elapsed"]]
    user[r] <- used[["user.self"]]
    sys[r] <- used[["sys.self"]]
    if (r == 1L) peak <- status_bytes("VmHWM")
    rm(res)
  }
  list(what = what, n = n, J = J, times = times, user = user, sys = sys,
       before = before, peak = peak, input_bytes = input_bytes,
       matrix_bytes = 8 * n * J)
}

machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  sprintf("%s, %d logical CPUs, %.0f GB RAM; %s",
          sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
          as.numeric(sub("\\D*(\\d+).*", "\\1", mem)) / 2^20, R.version.string)
}
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                 collapse = " ")
cat("Machine:", machine(), "\n")
cat(sprintf("Selvarin %s; load average before: %s\n\n", format(packageVersion("Selvarin")),
            load_average()))

child_env <- c(callr::rcmd_safe_env(), R_LIBS = Sys.getenv("R_LIBS"))
in_child <- function(fun, args) {
  callr::r(fun, args = args, libpath = .libPaths(), env = child_env)
}

gb <- function(x) x / 2^30
rows <- list()
for (n in sizes) {
  file <- tempfile(sprintf("ipcw-weights-%g-", n), fileext = ".rds")
  in_child(prepare, list(n = n, ngrid = ngrid, file = file))
  runs <- stats::setNames(rep(list(list()), length(steps)), steps)
  order <- steps
  for (round in seq_len(rounds)) {
    for (what in order) {
      runs[[what]][[round]] <- in_child(measure, list(file = file, what = what, reps = reps(n)))
    }
    order <- c(order[-1], order[1])
  }
  unlink(file)
  pooled <- function(what, field) unlist(lapply(runs[[what]], `[[`, field))
  med <- function(what, field = "times") stats::median(pooled(what, field))
  for (what in steps) {
    first <- runs[[what]][[1]]
    peaks <- pooled(what, "peak")
    befores <- pooled(what, "before")
    over <- peaks / (befores + first$matrix_bytes)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, J = first$J, step = what, runs = length(pooled(what, "times")),
      median_s = med(what), floor_ratio = med(what) / med("floor"),
      range_s = paste(format(range(pooled(what, "times")), digits = 3), collapse = "-"),
      user_s = med(what, "user"), sys_s = med(what, "sys"),
      inputs_GB = gb(first$input_bytes), before_GB = gb(stats::median(befores)),
      matrix_GB = gb(first$matrix_bytes), peak_GB = gb(stats::median(peaks)),
      extra_MB = stats::median(peaks - befores - first$matrix_bytes) / 2^20,
      peak_over = max(over))
  }
}
tab <- do.call(rbind, rows)
options(width = 200)
print(format(tab, digits = 3), row.names = FALSE)
cat("\nTimes are medians over", rounds, "interleaved rounds (runs: measurements of each",
    "step); range_s their spread.")
cat("\n*_s user and sys: CPU seconds in the process and in the kernel (fresh zeroed pages).")
cat("\nextra_MB: peak resident memory beyond (memory before the step + the n x J matrix),",
    "median over children;\npeak_over: the largest peak / (memory before + matrix).\n")
cat("Load average after:", load_average(), "\n")

built <- tab[tab$step != "floor", ]
checks <- data.frame(
  target = c("time / floor <= 1.5", "peak <= 1.1 x (before + matrix)"),
  measured = c(max(built$floor_ratio), max(built$peak_over)),
  met = c(max(built$floor_ratio) <= 1.5, max(built$peak_over) <= 1.1))
cat("\nTargets:\n")
print(format(checks, digits = 3), row.names = FALSE)
if (!isTRUE(all(checks$met))) {
  cat("\nSome targets were missed.\n")
  quit(status = 1)
}
cat("\nAll targets met.\n")
