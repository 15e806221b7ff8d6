# Benchmark of the two estimators against the floor (allocating and filling
# the four n x J results in R) and against a vectorised R implementation.
# Run from the package root, with the package installed:
#
#   Rscript bench/bench-qbridge.R
#
# Prints the machine, a table of medians and ratios, and the targets with
# their measured values; exits with status 1 when a target is missed.
# Takes about 10 minutes on two cores.  Not part of the test suite.

suppressPackageStartupMessages({
  library(Selvarin)
  library(bench)  # hires_time(), bench_memory()
})
source("bench/bench-data.R")
source("bench/vectorised.R")

options(width = 160)
sizes <- c(1000, 2000, 4000)
ps <- c(1, 3, 6)

package_call <- function(d, routine) {
  if (routine == "qbridge") {
    function() .Call("_Selvarin_qbridge", d$TT, d$Q, d$qtime, d$Z, d$W, d$weights, 0,
                     PACKAGE = "Selvarin")
  } else {
    function() .Call("_Selvarin_qbridge_IPCW", d$TT, d$Q, d$qtime, d$Z, d$W, d$ipcw,
                     d$weights, 0, PACKAGE = "Selvarin")
  }
}
floor_call <- function(n, J) {
  function() list(matrix(0, n, J), matrix(0, n, J + 1), matrix(0, n, J), matrix(0, n, J))
}
vectorised_call <- function(d, routine) {
  ipcw <- if (routine == "qbridge") NULL else d$ipcw
  function() qbridge_vectorised(d$TT, d$Q, d$qtime, d$Z, d$W, d$weights, ipcw)
}

# Median elapsed time of f over `iterations` calls, each after a full
# garbage collection.  bench::mark() is not used because it redirects the
# message stream itself, which would undo the null sink.
median_time <- function(f, iterations) {
  times <- vapply(seq_len(iterations), function(i) {
    gc()
    start <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - start)
  }, numeric(1))
  median(times)
}

# R memory allocated by one call of f (bench's mem_alloc, from R's memory
# profiler).
r_memory <- function(f) as.numeric(bench::bench_memory(f())$mem_alloc)

machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  ext <- extSoftVersion()
  sprintf("%s, %d logical CPUs, %.0f GB RAM; %s; BLAS %s; LAPACK %s",
          sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
          as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^MemTotal", readLines("/proc/meminfo"),
                                                    value = TRUE))) / 2^20,
          R.version.string, basename(ext[["BLAS"]]), basename(La_library()))
}

cat("Machine:", machine(), "\n\n")
# Console diagnostics (rank warnings of the tiny risk sets at the ends of the
# grid) go to a null sink while timing; the sink is lifted on any exit.
null_sink <- file(nullfile(), "w")
sink(null_sink, type = "message")
rows <- list()
withCallingHandlers(for (n in sizes) for (p in ps) for (routine in c("qbridge", "qbridge_IPCW")) {
  d <- bench_data(n, n, p)
  res <- package_call(d, routine)()
  result_bytes <- as.numeric(object.size(res))
  rm(res)
  pk <- median_time(package_call(d, routine), iterations = 7)
  fl <- median_time(floor_call(n, n), iterations = 7)
  vc <- median_time(vectorised_call(d, routine), iterations = if (n >= 4000) 1 else 3)
  mem <- r_memory(package_call(d, routine))
  rows[[length(rows) + 1]] <- data.frame(
    routine = routine, n = n, p = p, package = pk, floor = fl, vectorised = vc,
    pkg_floor = pk / fl, vec_pkg = vc / pk,
    mem_MB = mem / 2^20, result_MB = result_bytes / 2^20, mem_result = mem / result_bytes)
  gc()
}, error = function(e) sink(type = "message"))
sink(type = "message")
close(null_sink)
tab <- do.call(rbind, rows)
names(tab)[names(tab) == "p"] <- "pZ=pW"
names(tab)[names(tab) == "n"] <- "n=J"
print(format(tab, digits = 3), row.names = FALSE)

# Targets, at n = J = 4000 and pZ = pW = 3 unless stated.
at <- function(routine, n, p) tab[tab$routine == routine & tab$`n=J` == n & tab$`pZ=pW` == p, ]
checks <- NULL
for (routine in c("qbridge", "qbridge_IPCW")) {
  big <- at(routine, 4000, 3)
  mid <- at(routine, 2000, 3)
  checks <- rbind(checks, data.frame(
    target = c(sprintf("%s: package/floor <= 1.3", routine),
               sprintf("%s: vectorised/package >= 8", routine),
               sprintf("%s: time(4000)/time(2000) in [3, 5]", routine)),
    measured = c(big$pkg_floor, big$vec_pkg, big$package / mid$package),
    met = c(big$pkg_floor <= 1.3, big$vec_pkg >= 8,
            big$package / mid$package >= 3 && big$package / mid$package <= 5)))
}
checks <- rbind(checks, data.frame(
  target = "all sizes: R memory allocated <= 1.02 x result bytes",
  measured = max(tab$mem_result), met = max(tab$mem_result) <= 1.02))
cat("\nTargets:\n")
print(format(checks, digits = 3), row.names = FALSE)
if (!all(checks$met)) {
  cat("\nSome targets were missed.\n")
  quit(status = 1)
}
cat("\nAll targets met.\n")
