# What one bootstrap future carries to its worker, and the memory a worker
# holds while it refits, at registry scale.
#
#   Rscript bench/boot-travel.R          # n = 10^6 on 200 grid times (~14 GB)
#   Rscript bench/boot-travel.R 1e5 1,3,6   # another size, chunks of 1, 3 and 6
#
# Run from the package root with the package installed. The data come from
# the package's simulator (design "proxy": continuous entry and event times,
# pZ = pW = 3), fitted lean (keep = "coef") on 200 grid times; a censored
# registry of the same size (simulate_registry(), ipcw = "km") shows what the
# rebuilt censoring adds.
#
#   * Bytes: the serialized size of the globals of one future, as
#     qbridge_boot() gives them to the framework (the chunk function, the
#     chunk, the data, the progressor), against future's cap on globals
#     (option future.globals.maxSize, 500 MiB by default). Every future
#     carries the same data; the chunk is a stream and a count.
#   * Memory: a fresh R process reads those globals, as a worker does, and
#     runs a chunk of one replicate and then one of three; its peak resident
#     set (VmHWM) is what a scheduler's memory limit is checked against.
#     The peak before the chunk (R, the package and the data) is shown too.
#     Linux only (it reads /proc).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[1]) else 1e6
sizes <- if (length(args) > 1) as.integer(strsplit(args[2], ",")[[1]]) else c(1L, 3L)
ngrid <- 200
suppressPackageStartupMessages(library(Selvarin))
quiet <- function(expr) withCallingHandlers(expr,
  warning = function(w) invokeRestart("muffleWarning"),
  message = function(m) invokeRestart("muffleMessage"))
options(Selvarin.max_result_gb = 64)
load <- function() readLines("/proc/loadavg", warn = FALSE)
cat(sprintf("n = %g, J = %d; %s, %d cores, load before: %s\n", n, ngrid,
            sub("model name\\s*:\\s*", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            parallel::detectCores(), load()))

fits <- list(
  plain = local({
    d <- Selvarin:::simulate_truncated(n, "proxy", entry_step = NULL, time_digits = NULL,
                                       seed = 20261217)
    quiet(qbridge_fit(d$TT, d$Q, cbind(1, d$a, d$z1), cbind(1, d$a, d$w1),
                      weights = d$wt, ngrid = ngrid, keep = "coef"))
  }),
  km = local({
    d <- Selvarin:::simulate_registry(n, seed = 20261217)
    quiet(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                  ipcw = "km", ngrid = ngrid, keep = "coef"))
  }))

# The globals of one future. The progressor is a real one, made in a
# function as qbridge_boot() makes it (a closure made here would carry this
# frame, the fit included).
make_progressor <- function() progressr::progressor(steps = 1000L)
globals_of <- function(fit, size) {
  data <- Selvarin:::boot_data(fit, Selvarin:::boot_kept_statistics(fit))
  chunk <- Selvarin:::boot_chunks(1L, 1000L, 1L)[[1L]]
  chunk$size <- size
  list(task = Selvarin:::boot_task, chunk = chunk, data = data,
       progress = make_progressor())
}

mib <- function(bytes) bytes / 2^20
bytes <- do.call(rbind, lapply(names(fits), function(name) {
  g <- globals_of(fits[[name]], 1L)
  parts <- vapply(g, function(x) length(serialize(x, NULL)), numeric(1))
  data.frame(fit = name, n = n, J = length(fits[[name]]$qtime),
             future_MiB = round(mib(sum(parts)), 1), data_MiB = round(mib(parts[["data"]]), 1),
             chunk_bytes = parts[["chunk"]], share_of_cap = round(sum(parts) / (500 * 2^20), 3))
}))
cat("\nWhat one future carries (serialized):\n")
print(bytes, row.names = FALSE)

# A worker: reads the globals, then runs a chunk of `size` replicates.
worker <- function(path, size) {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) * 1024
  }
  suppressPackageStartupMessages(library(Selvarin))
  g <- readRDS(path)
  g$chunk$size <- size
  gc()
  before <- status_kb("VmHWM")
  writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
  start <- proc.time()[["elapsed"]]
  out <- g$task(g$chunk, g$data, g$progress)
  list(before = before, peak = status_kb("VmHWM"),
       seconds = proc.time()[["elapsed"]] - start, replicates = length(out))
}
memory <- do.call(rbind, lapply(names(fits), function(name) {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(globals_of(fits[[name]], 1L), path, compress = FALSE)
  do.call(rbind, lapply(sizes, function(size) {
    m <- callr::r(worker, list(path, size))
    data.frame(fit = name, replicates = m$replicates,
               before_GB = round(m$before / 1e9, 2), peak_GB = round(m$peak / 1e9, 2),
               s_per_replicate = round(m$seconds / m$replicates, 1))
  }))
}))
cat("\nA worker's peak resident memory (VmHWM), before and during a chunk:\n")
print(memory, row.names = FALSE)
cat(sprintf("\nload after: %s\n", load()))
