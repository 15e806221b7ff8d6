# The whole analysis against its floors and against survival's nearest
# tools, each step timed in fresh child processes over interleaved rounds.
#
#   Rscript bench/end-to-end.R                  # every shape, km and outcome (quiet machine)
#   Rscript bench/end-to-end.R --quick          # flchain and nafld1, 2 rounds
#   Rscript bench/end-to-end.R --shapes=nafld1 --ipcw=outcome --rounds=5
#   Rscript bench/end-to-end.R --quick --lib=/tmp/lib-main   # another build
#
# Run from the package root with the package installed (or --lib=DIR, a
# library that holds it). Linux only (reads /proc).
#
# Shapes:
#   flchain  survival::flchain on the scale of age in years (entry = age at
#            sampling, exit = entry + futime / 365.25), ~ sex | sex,
#            ngrid = 100; curves by sex, Cox ~ sex, RMST up to 90 years
#   nafld1   survival::nafld1 on a scale of age in days (entry = age x
#            365.25, exit = entry + futime), ~ male | male, ngrid = 500;
#            by male, Cox ~ male, RMST up to 80 years
#   oldmort  eha::oldmort collapsed to one row per person (first entry,
#            last exit, the last row's event, the first row's sex and
#            region), ~ sex + region | sex + region on every distinct entry
#            age; by sex, Cox ~ sex + region, RMST up to 95 years
#   sim1e5   Selvarin:::simulate_registry(10^5): the design of registry_sim
#   sim1e6   (entries over ten years, follow-up at most two years, z binary
#            and x uniform), ~ z + x | z + x, ngrid = 200; by z,
#            Cox ~ z + x, RMST up to 2
# each with ipcw = "km" and ipcw = "outcome".
#
# A round runs three children per shape and treatment, in an order that
# rotates over the rounds (a Williams square of the three arms):
#   package   the user's steps, each after gc(), `reps` times:
#               fit       qbridge(formula, data, ipcw, ngrid), after a
#                         first fit of the same size (first_fit, reported
#                         apart: it grows R's heap, and its garbage
#                         collections cost a full pass over the session)
#               curve     qbridge_survival(fit), at its default times
#               by        qbridge_survival(fit, by = )
#               median    median() of the curve of all subjects (given the curve)
#               rmst      qbridge_rmst(fit, tau, by = )
#               cox       qbridge_coxph(fit, ~ terms)
#               replicate one bootstrap replicate as a worker runs it: the
#                         resample, the refit (censoring rebuilt) and its
#                         statistics, the curve at the band times included
#             The first fit gives the memory figure: the child's peak
#             resident set (VmHWM, reset just before) against its resident
#             set before (R, the packages and the data) plus the fit's bytes.
#             For the answers of the weighted sample, the time spent building
#             the sample's rows (sample_rows()) is counted apart: "beyond"
#             is the answer's time less that.
#   floor     the registered routine alone on the fit's own inputs, through
#             the package's engine (call_estimator()), and, for "outcome",
#             the outcome model's survival::coxph() as the package fits it
#             (delayed entry, case weights, timefix = FALSE)
#   survival  survival's delayed-entry tools on the same data: survfit() of
#             all subjects and by group, quantile() for the median, the
#             restricted mean of summary(survfit, rmean = tau), coxph()
# Before its timed steps a child runs them once on 2,000 rows, so that
# loading and first-call costs stay out of the figures.
#
# Ratios are medians over the rounds of the per-round ratio of medians:
# the fit against the floor (core + outcome model), every other step
# against the fit, and each step against survival's nearest tool. Both
# elapsed time (what a user waits) and CPU time of the process (less
# exposed to other load) are given, with the one-minute load average after
# each cell. The targets:
#   fit <= 1.5 x floor; replicate <= 1.3 x fit; curve <= 0.5 x fit;
#   by, median, rmst, cox <= 1 x fit each and <= 0.3 x fit beyond the sample;
#   peak <= 1.5 x (inputs + results) at 10^6;
#   the whole analysis (fit, curve, by, median, rmst, cox) beside survival's
#   (survfit, survfit by group, median, rmst, coxph): reported, aim <= 10x at
#   n >= 10^4.
#
# Options:
#   --quick          flchain and nafld1 only, 2 rounds, 2 reps
#   --shapes=LIST    subset of flchain,nafld1,oldmort,sim1e5,sim1e6 (all)
#   --ipcw=LIST      subset of km,outcome (both)
#   --rounds=N       rounds per cell (default 3; 2 with --quick)
#   --reps=N         timed repetitions of each step per child (default 3 up
#                    to 2*10^4 subjects, 2 at 10^5, 1 at 10^6; 2 with --quick)
#   --lib=DIR        load Selvarin from DIR
#   --out=FILE       save every measurement to FILE (RDS)
# The full run takes hours and about 20 GB at 10^6 (a fit, its censoring
# weights and a replicate's refit); --quick about 15 minutes.

args <- commandArgs(trailingOnly = TRUE)
source("bench/bench-args.R")
option <- bench_option
known <- c("quick", "shapes", "ipcw", "rounds", "reps", "lib", "out")
unknown <- setdiff(sub("=.*$", "", sub("^--", "", args)), known)
if (length(unknown)) stop("unknown option --", unknown[1], "; the options are --",
                          paste(known, collapse = ", --"))
quick <- isTRUE(option("quick", FALSE))
all_shapes <- c("flchain", "nafld1", "oldmort", "sim1e5", "sim1e6")
pick <- function(name, all, default = all) {
  chosen <- strsplit(option(name, paste(default, collapse = ",")), ",")[[1]]
  bad <- setdiff(chosen, all)
  if (length(bad)) stop("--", name, ": unknown ", paste(bad, collapse = ", "))
  chosen
}
shapes <- pick("shapes", all_shapes, if (quick) c("flchain", "nafld1") else all_shapes)
treatments <- pick("ipcw", c("km", "outcome"))
rounds <- as.integer(option("rounds", if (quick) 2L else 3L))
reps_option <- as.integer(option("reps", if (quick) 2L else NA))
lib <- option("lib", "")
out_file <- option("out", "")
lib_paths <- c(if (nzchar(lib)) normalizePath(lib), .libPaths())

if (!requireNamespace("callr", quietly = TRUE)) stop("needs the R package callr")
if (!requireNamespace("survival", quietly = TRUE)) stop("needs the R package survival")

work <- tempfile("selvarin-end-to-end-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

load_average <- function() scan("/proc/loadavg", what = "", n = 3, quiet = TRUE)
machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  sprintf("%s, %d logical CPUs, %.0f GB RAM; %s", sub("^model name\\s*:\\s*", "", cpu[1]),
          length(cpu), as.numeric(sub("\\D*(\\d+).*", "\\1", mem)) / 2^20, R.version.string)
}

# --- The shapes ---------------------------------------------------------------

# Each shape: a data frame with entry, exit, event and its covariates, the
# formula, the grid, the groups of `by`, the terms of the Cox model and tau.
make_shape <- function(name, file) {
  shape_def <- switch(name,
    flchain = {
      d <- subset(survival::flchain, futime > 0)
      list(data = data.frame(entry = d$age, exit = d$age + d$futime / 365.25,
                             event = d$death, sex = d$sex),
           rhs = "sex | sex", by = "sex", cox = "sex", ngrid = 100, tau = 90)
    },
    nafld1 = {
      d <- subset(survival::nafld1, futime > 0)
      list(data = data.frame(entry = d$age * 365.25, exit = d$age * 365.25 + d$futime,
                             event = d$status, male = d$male),
           rhs = "male | male", by = "male", cox = "male", ngrid = 500,
           tau = 80 * 365.25)
    },
    oldmort = {
      if (!requireNamespace("eha", quietly = TRUE)) stop("the shape oldmort needs eha")
      e <- new.env()
      utils::data("oldmort", package = "eha", envir = e)
      o <- e$oldmort
      o <- o[order(o$id, o$enter), ]
      first <- !duplicated(o$id)
      last <- !duplicated(o$id, fromLast = TRUE)
      list(data = data.frame(entry = o$enter[first], exit = o$exit[last],
                             event = as.integer(o$event[last]), sex = o$sex[first],
                             region = o$region[first]),
           rhs = "sex + region | sex + region", by = "sex", cox = "sex + region",
           ngrid = NULL, tau = 95)
    },
    sim1e5 = , sim1e6 = {
      n <- if (name == "sim1e5") 1e5 else 1e6
      d <- Selvarin:::simulate_registry(n, seed = 20270101)
      list(data = data.frame(entry = d$Q, exit = d$TT, event = d$status, z = d$z, x = d$x),
           rhs = "z + x | z + x", by = "z", cox = "z + x", ngrid = 200, tau = 2)
    })
  shape_def$name <- name
  shape_def$n <- nrow(shape_def$data)
  saveRDS(shape_def, file, compress = FALSE)
  shape_def[c("name", "n")]
}

default_reps <- function(n) if (n <= 2e4) 3L else if (n <= 2e5) 2L else 1L

# --- The children ---------------------------------------------------------------

# Everything a child needs; a child gets this function and calls it with its
# arm, so that the helpers travel with it.
child <- function(arm, shape_file, ipcw, reps) {
  s <- readRDS(shape_file)
  suppressPackageStartupMessages({
    library(survival)
    library(Selvarin)
  })
  options(Selvarin.max_result_gb = 64)
  ns <- asNamespace("Selvarin")
  status_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^\\S+:\\s*(\\d+).*", "\\1", line)) * 1024
  }
  quiet <- function(expr) withCallingHandlers(expr,
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage"))
  # the module's console lines (rank warnings) go nowhere while it is timed
  null_messages <- function(expr) {
    sink(file(nullfile(), "w"), type = "message")
    on.exit(sink(type = "message"))
    expr
  }
  formula <- stats::as.formula(paste("Surv(entry, exit, event) ~", s$rhs))
  by <- stats::as.formula(paste("~", s$by))
  cox <- stats::as.formula(paste("~", s$cox))
  fit_on <- function(data) quiet(qbridge(formula, data = data, ipcw = ipcw, ngrid = s$ngrid))
  small <- s$data[sort(sample.int(nrow(s$data), min(2000L, nrow(s$data)))), ]

  times <- NULL
  timed <- function(step, expr_fun, r) {
    gc(verbose = FALSE)
    start <- proc.time()
    value <- expr_fun()
    used <- proc.time() - start
    times <<- rbind(times, data.frame(step = step, rep = r, elapsed = used[["elapsed"]],
                                      cpu = used[["user.self"]] + used[["sys.self"]]))
    value
  }

  if (arm == "package") {
    # the time spent building the weighted sample's rows, counted apart
    in_sample <- 0
    if (exists("sample_rows", ns, inherits = FALSE)) {
      build_rows <- get("sample_rows", ns)
      counting <- function(...) {
        start <- proc.time()[["elapsed"]]
        on.exit(in_sample <<- in_sample + proc.time()[["elapsed"]] - start)
        build_rows(...)
      }
      unlockBinding("sample_rows", ns)
      assign("sample_rows", counting, envir = ns)
    }
    replicate_once <- function(fit, data, r) {
      set.seed(r)
      idx <- ns$boot_resample(data)
      null_messages({
        refit <- ns$boot_refit(data, idx)
        ns$boot_statistics(refit, data, idx)
      })
    }
    steps <- function(fit) {
      list(
        curve = function() quiet(qbridge_survival(fit)),
        by = function() quiet(qbridge_survival(fit, by = by)),
        rmst = function() quiet(qbridge_rmst(fit, tau = s$tau, by = by)),
        cox = function() quiet(qbridge_coxph(fit, cox)))
    }
    # once on a small sample: code loaded, first calls made
    try({
      f <- fit_on(small)
      for (st in steps(f)) st()
      median(quiet(qbridge_survival(f)))
      replicate_once(f, ns$boot_data(f, ns$boot_kept_statistics(f)), 1L)
    }, silent = TRUE)
    gc(verbose = FALSE)
    before <- status_bytes("VmRSS")
    writeLines("5", "/proc/self/clear_refs")  # VmHWM back to VmRSS
    # The session's first fit at this size grows R's heap: its collections
    # (each a full pass over everything alive, survival's namespace
    # included) are counted apart, as first_fit. The floor arm measures the
    # routine after a fit of this size too.
    fit <- timed("first_fit", function() fit_on(s$data), 1L)
    peak <- status_bytes("VmHWM")
    fit_bytes <- as.numeric(object.size(fit))
    for (r in seq_len(reps)) {
      fit <- NULL
      fit <- timed("fit", function() fit_on(s$data), r)
    }
    beyond <- NULL
    for (r in seq_len(reps)) {
      for (nm in names(st <- steps(fit))) {
        in_sample <- 0
        value <- timed(nm, st[[nm]], r)
        beyond <- rbind(beyond, data.frame(step = nm, rep = r, in_sample = in_sample))
        if (nm == "curve") curve <- value
      }
      timed("median", function() median(curve), r)
    }
    data <- ns$boot_data(fit, ns$boot_kept_statistics(fit))
    for (r in seq_len(reps)) timed("replicate", function() replicate_once(fit, data, r), r)
    times <- merge(times, beyond, all.x = TRUE)
    return(list(times = times, memory = data.frame(
      before = before, peak = peak, fit = fit_bytes,
      inputs = as.numeric(object.size(s$data)), J = length(fit$qtime),
      censored = mean(s$data$event == 0))))
  }

  if (arm == "floor") {
    fit <- fit_on(s$data)
    inp <- fit$inputs
    # the exits the routine got (a censored subject never leaves its risk
    # set under "outcome"); older builds called them TT
    exits <- if (!is.null(inp$risk_exit)) inp$risk_exit else inp$TT
    core <- function() null_messages(ns$call_estimator(exits, inp$Q, fit$qtime, inp$Z, inp$W,
                                                       inp$weights, inp$ipcw, inp$tol))
    model <- NULL
    if (ipcw == "outcome") {
      # the outcome model as the package fits it: delayed entry, case
      # weights, exact time comparisons, the outcome covariates
      x <- fit$censoring$x
      colnames(x) <- paste0("x", seq_len(ncol(x)))
      frame <- data.frame(x, .start = fit$subjects$entry, .stop = fit$subjects$exit,
                          .status = fit$subjects$status)
      mf <- stats::as.formula(paste("Surv(.start, .stop, .status) ~",
                                    paste(colnames(x), collapse = " + ")))
      w <- inp$weights
      model <- function() coxph(mf, data = frame, weights = w,
                                control = coxph.control(timefix = FALSE))
    }
    invisible(core())
    if (!is.null(model)) invisible(model())
    for (r in seq_len(reps)) {
      res <- timed("core", core, r)
      res <- NULL
      if (!is.null(model)) timed("model", model, r)
    }
    return(list(times = times))
  }

  # survival's nearest tools, delayed entry
  d <- s$data
  pooled <- Surv(entry, exit, event) ~ 1
  grouped <- stats::as.formula(paste("Surv(entry, exit, event) ~", s$by))
  coxf <- stats::as.formula(paste("Surv(entry, exit, event) ~", s$cox))
  invisible(survfit(grouped, data = d[sort(sample.int(nrow(d), min(2000L, nrow(d)))), ]))
  for (r in seq_len(reps)) {
    sf <- timed("curve", function() survfit(pooled, data = d), r)
    sfb <- timed("by", function() survfit(grouped, data = d), r)
    timed("median", function() quantile(sf, 0.5), r)
    timed("rmst", function() summary(sfb, rmean = s$tau)$table[, "rmean"], r)
    timed("cox", function() coxph(coxf, data = d), r)
  }
  list(times = times)
}

in_child <- function(arm, shape_file, ipcw, reps) {
  callr::r(child, args = list(arm = arm, shape_file = shape_file, ipcw = ipcw, reps = reps),
           libpath = lib_paths,
           env = c(callr::rcmd_safe_env(), R_LIBS = paste(lib_paths, collapse = ":")))
}

williams3 <- rbind(c(1, 2, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1), c(1, 3, 2), c(2, 1, 3))
arms <- c("package", "floor", "survival")

cat("Machine:", machine(), "\n")
cat("Selvarin from:", find.package("Selvarin", lib.loc = lib_paths), "\n")
cat("Load average at the start:", load_average(), "\n")
raw <- NULL
memory <- NULL
for (shape in shapes) {
  shape_file <- file.path(work, paste0(shape, ".rds"))
  info <- callr::r(make_shape, args = list(name = shape, file = shape_file), libpath = lib_paths)
  reps <- if (is.na(reps_option)) default_reps(info$n) else reps_option
  for (ipcw in treatments) {
    cat(sprintf("\n%s (n = %d), ipcw = \"%s\": %d rounds of %d reps, load %s\n", shape, info$n,
                ipcw, rounds, reps, paste(load_average(), collapse = " ")))
    for (round in seq_len(rounds)) {
      order <- arms[williams3[(round - 1L) %% nrow(williams3) + 1L, ]]
      for (arm in order) {
        m <- in_child(arm, shape_file, ipcw, reps)
        load1 <- as.numeric(load_average()[1])
        raw <- rbind(raw, data.frame(shape = shape, n = info$n, ipcw = ipcw, round = round,
                                     arm = arm, m$times[c("step", "rep", "elapsed", "cpu")],
                                     in_sample = if ("in_sample" %in% names(m$times))
                                       m$times$in_sample else NA_real_,
                                     load = load1))
        if (!is.null(m$memory)) {
          memory <- rbind(memory, data.frame(shape = shape, n = info$n, ipcw = ipcw,
                                             round = round, m$memory, load = load1))
        }
      }
      cat(sprintf("  round %d (%s) done, load %s\n", round, paste(order, collapse = " "),
                  paste(load_average(), collapse = " ")))
    }
  }
  unlink(shape_file)
}
if (nzchar(out_file)) saveRDS(list(raw = raw, memory = memory), out_file)

# --- The tables -------------------------------------------------------------------

med <- stats::median
cell_rows <- NULL
whole_rows <- NULL
targets <- c(fit = 1.5, first_fit = NA, curve = 0.5, by = 1, median = 1, rmst = 1, cox = 1,
             replicate = 1.3)
beyond_target <- 0.3
for (key in unique(paste(raw$shape, raw$ipcw))) {
  cell <- raw[paste(raw$shape, raw$ipcw) == key, ]
  per_round <- function(arm, step, what = "elapsed") {
    x <- cell[cell$arm == arm & cell$step == step, ]
    vapply(split(x[[what]], factor(x$round, levels = seq_len(rounds))),
           function(v) if (length(v)) med(v) else NA_real_, 0)
  }
  floor_of <- function(what) {
    f <- per_round("floor", "core", what)
    if (any(cell$arm == "floor" & cell$step == "model")) f <- f + per_round("floor", "model", what)
    f
  }
  fit_e <- per_round("package", "fit")
  fit_c <- per_round("package", "fit", "cpu")
  for (step in names(targets)) {
    e <- per_round("package", step)
    c_ <- per_round("package", step, "cpu")
    on_floor <- step %in% c("fit", "first_fit")
    against_e <- if (on_floor) floor_of("elapsed") else fit_e
    against_c <- if (on_floor) floor_of("cpu") else fit_c
    sv <- if (step %in% cell$step[cell$arm == "survival"]) per_round("survival", step) else NA
    sample_part <- NA_real_
    if (step %in% c("curve", "by", "rmst", "cox")) {
      x <- cell[cell$arm == "package" & cell$step == step, ]
      sample_part <- vapply(split(x$elapsed - x$in_sample, factor(x$round, levels = seq_len(rounds))),
                            function(v) if (length(v)) med(v) else NA_real_, 0)
    }
    ratio <- med(e / against_e)
    beyond <- med(sample_part / fit_e)
    cell_rows <- rbind(cell_rows, data.frame(
      shape = cell$shape[1], n = cell$n[1], ipcw = cell$ipcw[1], step = step,
      seconds = med(e), cpu_s = med(c_),
      against = if (on_floor) "floor" else "fit",
      ratio = ratio, ratio_cpu = med(c_ / against_c), target = targets[[step]],
      met = if (is.na(ratio) || is.na(targets[[step]])) "-" else
        if (ratio <= targets[[step]]) "yes" else "no",
      beyond_fit = beyond,
      beyond_met = if (is.na(beyond) || step == "curve") "-" else
        if (beyond <= beyond_target) "yes" else "no",
      vs_survival = med(e / sv),
      load = med(cell$load[cell$arm == "package"])))
  }
  whole <- c("fit", "curve", "by", "median", "rmst", "cox")
  pkg_total <- Reduce(`+`, lapply(whole, function(st) per_round("package", st)))
  sv_total <- Reduce(`+`, lapply(setdiff(whole, "fit"), function(st) per_round("survival", st)))
  whole_rows <- rbind(whole_rows, data.frame(
    shape = cell$shape[1], n = cell$n[1], ipcw = cell$ipcw[1],
    package_s = med(pkg_total), survival_s = med(sv_total), ratio = med(pkg_total / sv_total),
    floor_s = med(floor_of("elapsed")), core_s = med(per_round("floor", "core")),
    load = med(cell$load)))
}
options(width = 220)
two <- function(x) ifelse(is.na(x), "-", formatC(x, format = "f", digits = 2))
show <- cell_rows
for (col in c("ratio", "ratio_cpu", "beyond_fit", "vs_survival", "load")) show[[col]] <- two(show[[col]])
show$seconds <- signif(show$seconds, 3)
show$cpu_s <- signif(show$cpu_s, 3)
cat("\nLoad average at the end:", load_average(), "\n")
cat("\nSteps (medians over rounds; ratio = step / against, elapsed; ratio_cpu the same in CPU time):\n")
print(show, row.names = FALSE)
cat("\nThe whole analysis (fit, curve, by, median, rmst, cox) beside survival's (survfit, by,",
    "median, rmst, coxph):\n")
print(format(whole_rows, digits = 3), row.names = FALSE)
if (!is.null(memory)) {
  mem <- do.call(rbind, lapply(split(memory, paste(memory$shape, memory$ipcw)), function(m) {
    data.frame(shape = m$shape[1], n = m$n[1], ipcw = m$ipcw[1], J = m$J[1],
               censored = round(m$censored[1], 2),
               inputs_MB = med(m$inputs) / 2^20, fit_MB = med(m$fit) / 2^20,
               before_MB = med(m$before) / 2^20, peak_MB = med(m$peak) / 2^20,
               peak_over = med(m$peak / (m$before + m$fit)),
               extra_MB = med(m$peak - m$before - m$fit) / 2^20)
  }))
  cat("\nMemory of the fit (peak_over: peak / (before + fit); before holds R, the packages",
      "and the inputs):\n")
  print(format(mem, digits = 3), row.names = FALSE)
}
