# Registry scale: fits of n = 10^5 and 10^6 subjects on a grid of 200 times.
#
#   Rscript bench/scale.R            # both sizes; the 10^6 run needs ~15 GB
#   Rscript bench/scale.R 1e5        # one size
#
# Run from the package root with the package installed.  The data come from
# the package's simulator (design "proxy": continuous entry and event
# times, an unmeasured factor seen through proxies), with pZ = pW = 3:
# Z = (1, a, z1) and W = (1, a, w1).  Entries are binned onto 200 grid times
# at quantiles of the distinct entry times (qbridge_fit(ngrid = 200)).
#
# Every measurement runs in a fresh child R process, so that the peak
# resident memory (VmHWM, reset just before the measured step) belongs to
# that step alone.  Times are noisy on a virtual machine: most of a large
# fit's time, and nearly all of the floor's, is the kernel handing out fresh
# zeroed memory, and how long that takes depends on what the host did with
# the guest's free memory just before.  So the floor, the routine and the fit
# are measured in interleaved rounds (3 rounds; at 10^5 each child repeats
# its step 3 times), their order rotated from round to round, and the
# medians are compared; user and system CPU time are shown apart.  For each
# size it reports
#   - the fit's time against the floor: allocating the same four n x J
#     results in R (matrix(0, n, J), three of them, and one n x (J + 1));
#   - the peak memory of the process during the fit against its memory
#     before (R itself and the inputs) plus the bytes of the results;
#   - the size of a lean fit (keep = "coef") against the full one.
# Targets (issue "Registry scale"): package/floor <= 1.0; peak <= (results +
# inputs) x 1.1; lean fit < 5% of the full one.  Exits with status 1 when a
# target is missed.  Linux only (it reads /proc).

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e5, 1e6)
ngrid <- 200
rounds <- 3L
reps <- function(n) if (n <= 1e5) 3L else 1L

# One measured step in a child process.  `what`: "fit" (keep = "all"),
# "lean" (keep = "coef"), "core" (the registered routine alone, on the same
# grid and binned entries) or "floor".
measure <- function(n, what, ngrid, reps) {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) * 1024
  }
  suppressPackageStartupMessages(library(Selvarin))
  # The size guard stops fits above 4 GB by default; the 10^6 fit is ~6 GB.
  options(Selvarin.max_result_gb = 64)
  d <- Selvarin:::simulate_truncated(n, "proxy", entry_step = NULL, time_digits = NULL,
                                     seed = 20261216)
  TT <- d$TT
  Q <- d$Q
  Z <- cbind(1, d$a, d$z1)
  W <- cbind(1, d$a, d$w1)
  weights <- d$wt
  rm(d)
  input_bytes <- sum(vapply(list(TT, Q, Z, W, weights), function(x) as.numeric(object.size(x)),
                            numeric(1)))
  has <- names(formals(qbridge_fit))
  # Without ngrid in qbridge_fit(), the same grid and binning by hand: the
  # 200 quantiles of the distinct entry times, each entry moved to the
  # first grid time at or after it.
  qtime <- NULL
  if (!"ngrid" %in% has || what == "core") {
    distinct <- sort(unique(Q))
    qtime <- distinct[unique(ceiling(seq(1, length(distinct), length.out = ngrid)))]
    Q <- qtime[findInterval(Q, qtime, left.open = TRUE) + 1L]
  }
  fit_once <- function(keep) {
    a <- list(TT = TT, Q = Q, Z = Z, W = W, weights = weights)
    if (is.null(qtime)) a$ngrid <- ngrid else a$qtime <- qtime
    if ("keep" %in% has) a$keep <- keep
    withCallingHandlers(do.call(qbridge_fit, a),
                        warning = function(w) invokeRestart("muffleWarning"),
                        message = function(m) invokeRestart("muffleMessage"))
  }
  J <- ngrid
  step <- switch(what,
                 fit = function() fit_once("all"),
                 lean = function() fit_once("coef"),
                 core = function() .Call("_Selvarin_qbridge", TT, Q, qtime, Z, W, weights, 0,
                                         PACKAGE = "Selvarin"),
                 floor = function() list(matrix(0, n, J), matrix(0, n, J), matrix(0, n, J + 1),
                                         matrix(0, n, J)))
  # A first call in a fresh R session byte-compiles the package's R code on
  # the way (a few tenths of a second, once per session); a small fit before
  # the measured ones keeps that out of the fit's time.
  if (what %in% c("fit", "lean")) {
    small <- seq_len(2000)
    invisible(withCallingHandlers(
      qbridge_fit(TT[small], Q[small], Z[small, ], W[small, ], weights = weights[small]),
      warning = function(w) invokeRestart("muffleWarning"),
      message = function(m) invokeRestart("muffleMessage")))
  }
  # The routine's console lines (rank warnings at the sparse ends of the
  # grid) go to a null sink while it is timed.
  if (what == "core") sink(file(nullfile(), "w"), type = "message")
  times <- user <- sys <- numeric(reps)
  for (r in seq_len(reps)) {
    gc()
    if (r == 1L) {
      before <- status_kb("VmRSS")
      writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the current RSS
    }
    start <- proc.time()
    res <- step()
    used <- proc.time() - start
    times[r] <- used[["elapsed"]]
    user[r] <- used[["user.self"]]
    sys[r] <- used[["sys.self"]]
    if (r == 1L) peak <- status_kb("VmHWM")
    if (r < reps) rm(res)
  }
  routine <- c("dN", "risk_q", "dB", "B", "B_int", "dB_int", "B_numer", "B_denom", "qtime")
  if (what == "core") sink(type = "message")
  result_bytes <- if (what == "floor") sum(vapply(res, function(x) as.numeric(object.size(x)), 1))
                  else sum(vapply(res[intersect(routine, names(res))],
                                  function(x) as.numeric(object.size(x)), 1))
  list(what = what, n = n, J = if (what == "floor") J else length(res$qtime),
       times = times, user = user, sys = sys, reps = reps, before = before, peak = peak,
       input_bytes = input_bytes, result_bytes = result_bytes,
       object_bytes = as.numeric(object.size(res)),
       keep = if (what == "floor" || is.null(res$keep)) NA_character_ else res$keep,
       has_ngrid = "ngrid" %in% has, has_keep = "keep" %in% has)
}


machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  sprintf("%s, %d logical CPUs, %.0f GB RAM; %s; load average %s",
          sub("^model name\\s*:\\s*", "", cpu[1]), length(cpu),
          as.numeric(sub("\\D*(\\d+).*", "\\1", mem)) / 2^20, R.version.string,
          paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "))
}
cat("Machine:", machine(), "\n")
cat(sprintf("Selvarin %s\n\n", format(packageVersion("Selvarin"))))

in_child <- function(n, what) {
  callr::r(measure, args = list(n = n, what = what, ngrid = ngrid, reps = reps(n)),
           libpath = .libPaths(), env = c(callr::rcmd_safe_env(), R_LIBS = Sys.getenv("R_LIBS")))
}

gb <- function(x) x / 2^30
rows <- list()
for (n in sizes) {
  # Interleaved rounds; the first fit child also gives the memory figures.
  runs <- list(floor = list(), core = list(), fit = list())
  order <- names(runs)
  for (round in seq_len(rounds)) {
    for (what in order) runs[[what]][[round]] <- in_child(n, what)
    order <- c(order[-1], order[1])
  }
  pooled <- function(what, field) unlist(lapply(runs[[what]], `[[`, field))
  med <- function(what, field = "times") stats::median(pooled(what, field))
  fit <- runs$fit[[1]]
  lean <- if (fit$has_keep) in_child(n, "lean") else NULL
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, J = fit$J, runs = length(pooled("fit", "times")),
    fit_s = med("fit"), core_s = med("core"), floor_s = med("floor"),
    pkg_floor = med("fit") / med("floor"), core_floor = med("core") / med("floor"),
    fit_user = med("fit", "user"), fit_sys = med("fit", "sys"),
    floor_user = med("floor", "user"), floor_sys = med("floor", "sys"),
    fit_range = paste(format(range(pooled("fit", "times")), digits = 3), collapse = "-"),
    floor_range = paste(format(range(pooled("floor", "times")), digits = 3), collapse = "-"),
    before_GB = gb(fit$before), peak_GB = gb(fit$peak), results_GB = gb(fit$result_bytes),
    inputs_GB = gb(fit$input_bytes),
    peak_over = fit$peak / (fit$before + fit$result_bytes),
    full_fit_MB = fit$object_bytes / 2^20,
    lean_fit_MB = if (is.null(lean)) NA else lean$object_bytes / 2^20,
    lean_full = if (is.null(lean)) NA else lean$object_bytes / fit$object_bytes,
    lean_s = if (is.null(lean)) NA else stats::median(lean$times))
  if (!fit$has_ngrid) cat("(qbridge_fit() has no `ngrid` here: grid and binning done by hand.)\n")
  if (!fit$has_keep) cat("(qbridge_fit() has no `keep` here: no lean fit measured.)\n")
}
tab <- do.call(rbind, rows)
options(width = 200)
print(format(tab, digits = 3), row.names = FALSE)
cat("\nTimes are medians over", rounds, "interleaved rounds; runs: measurements of each step.")
cat("\ncore_s: the registered routine alone; fit_s - core_s is the R layer's share.")
cat("\n*_user, *_sys: CPU seconds in the process and in the kernel (fresh zeroed pages).")
cat("\npeak_over: peak resident memory during the fit / (memory before it, R and the",
    "inputs, + result bytes).\nfull_fit_MB counts the inputs the fit keeps as well.\n")

checks <- data.frame(
  target = c("package/floor <= 1.0", "peak <= 1.1 x (before + results)", "lean fit < 5% of full"),
  measured = c(max(tab$pkg_floor), max(tab$peak_over), max(tab$lean_full)),
  met = c(max(tab$pkg_floor) <= 1.0, max(tab$peak_over) <= 1.1, max(tab$lean_full) < 0.05))
cat("\nTargets:\n")
print(format(checks, digits = 3), row.names = FALSE)
if (!isTRUE(all(checks$met))) {
  cat("\nSome targets were missed or not measured.\n")
  quit(status = 1)
}
cat("\nAll targets met.\n")
