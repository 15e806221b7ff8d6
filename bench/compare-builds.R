# Side by side: the compiled routines of earlier builds against the working
# tree's, interleaved in one run.  Run it before any change to src/ lands.
#
#   Rscript bench/compare-builds.R main            # main's build against the working tree's
#   Rscript bench/compare-builds.R main 798aa5b    # two earlier builds, each against it
#   Rscript bench/compare-builds.R main --shapes=4000p3,1e5 --routines=qbridge
#
# Run from the package root.  Each git revision is exported (git archive)
# into a directory from mktemp and installed with R CMD INSTALL into a
# library of its own; the working tree, as it is on disk, goes into another.
# The package installed in R's own library is neither used nor touched.
#
# Shapes (pZ = pW = p):
#   4000p3   n = J = 4000, p = 3        4000p1   n = J = 4000, p = 1
#   1e5      n = 10^5, J = 200, p = 3   1e6      n = 10^6, J = 200, p = 3
# each with two data designs:
#   simulator  the package's simulator (Selvarin:::simulate_truncated(),
#              design "proxy", continuous entry and event times, as
#              bench/scale.R): the grid is J quantiles of the distinct entry
#              times, each entry moved to the first grid time at or after
#              it; subjects in the simulator's (random) order;
#   grid       entries drawn on an equally spaced grid of J times on [0, 3]
#              (so tied), sorted, with exponential follow-up of mean 1 and
#              standard normal covariates beside an intercept.
# The censoring-weighted routine gets an n x J matrix of weights in [1, 2).
#
# A round runs every build, and the floor, each in a fresh child R process.
# How long a call takes depends on what ran just before it (on a virtual
# machine, how much of the memory the previous process freed is still at
# hand), so the order of the children follows a Williams square: over one
# full square (the default number of rounds) every arm runs once in every
# position and directly after every other arm once.  A child reads the
# shape's data, calls its build's routines once on the first 1000 subjects
# (code and libraries loaded), then times `reps` calls of each routine,
# alternating, each after gc(), with the routine's console lines sunk.  The
# floor child times allocating the four large results as bench/scale.R does
# (matrix(0, n, J) three times and matrix(0, n, J + 1) once).  Per shape,
# design and routine it prints the median time of each build and of the
# floor over all calls, the ratio working tree / build with its spread (the
# lowest and highest of the per-round ratios of medians), the same ratio of
# CPU time in the process, and working tree / floor.  A ratio above 1 whose
# spread lies wholly above 1 is a slowdown beyond the noise.  Up to
# n J = 2e7 the first round also checks that all builds' results are
# identical() (through a checksum of their serialisation).
#
# Options:
#   --shapes=LIST    comma-separated subset of 4000p3,4000p1,1e5,1e6 (all)
#   --designs=LIST   subset of simulator,grid (both)
#   --routines=LIST  subset of qbridge,qbridge_IPCW (both)
#   --rounds=N       rounds per shape (default: one Williams square, as many
#                    rounds as arms, twice that for an odd number)
#   --reps=N         timed calls of each routine per child (default 3; 1 at 10^6)
#   --cache=DIR      keep the revisions' libraries in DIR/<commit> and reuse
#                    them (the working tree is always installed afresh)
#   --out=FILE       write every measured time to FILE (RDS)
# Linux only (reads /proc); the 10^6 shape needs about 9 GB per child.
# Takes about 25 minutes with two earlier builds on two cores.

args <- commandArgs(trailingOnly = TRUE)
source("bench/bench-args.R")
option <- bench_option
known <- c("shapes", "designs", "routines", "rounds", "reps", "cache", "out")
unknown <- setdiff(sub("=.*$", "", sub("^--", "", args[startsWith(args, "--")])), known)
if (length(unknown)) stop("unknown option --", unknown[1], "; the options are --",
                          paste(known, collapse = ", --"))
revisions <- args[!startsWith(args, "--")]
if (!length(revisions)) stop("name at least one git revision to compare with the working tree")
all_shapes <- data.frame(
  shape = c("4000p3", "4000p1", "1e5", "1e6"),
  n = c(4000, 4000, 1e5, 1e6), J = c(4000, 4000, 200, 200), p = c(3, 1, 3, 3),
  reps = c(3, 3, 3, 1), stringsAsFactors = FALSE)
pick <- function(name, all) {
  chosen <- strsplit(option(name, paste(all, collapse = ",")), ",")[[1]]
  bad <- setdiff(chosen, all)
  if (length(bad)) stop("--", name, ": unknown ", paste(bad, collapse = ", "))
  chosen
}
shapes <- all_shapes[all_shapes$shape %in% pick("shapes", all_shapes$shape), ]
designs <- pick("designs", c("simulator", "grid"))
routines <- pick("routines", c("qbridge", "qbridge_IPCW"))
rounds <- as.integer(option("rounds", NA))
if (!is.na(r <- as.integer(option("reps", NA)))) shapes$reps <- r
cache <- option("cache", "")
out_file <- option("out", "")

if (!file.exists("DESCRIPTION") || !grepl("^Package: Selvarin", readLines("DESCRIPTION", 1)))
  stop("run from the package root")
if (!requireNamespace("callr", quietly = TRUE)) stop("needs the R package callr")

work <- tempfile("selvarin-compare-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

git <- function(...) {
  out <- system2("git", c(...), stdout = TRUE)
  if (!is.null(attr(out, "status"))) stop("git ", paste(c(...), collapse = " "), " failed")
  out
}

# Installs the sources in `src` into library `lib`; stops with the log on failure.
install_into <- function(src, lib, label) {
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  log <- file.path(work, paste0("install-", gsub("\\W", "_", label), ".log"))
  status <- system2("R", c("CMD", "INSTALL", "--no-test-load", "--no-docs", "--no-multiarch",
                           paste0("--library=", shQuote(lib)), shQuote(src)),
                    stdout = log, stderr = log, env = "MAKEFLAGS=-j2")
  if (status != 0) {
    writeLines(readLines(log))
    stop("installing ", label, " failed")
  }
  if (!any(grepl("-ffp-contract=off", readLines(log))))
    warning(label, ": -ffp-contract=off is not on the install log's compile lines")
  lib
}

install_revision <- function(rev) {
  commit <- git("rev-parse", "--verify", paste0(rev, "^{commit}"))
  lib <- if (nzchar(cache)) file.path(cache, commit) else file.path(work, "lib", commit)
  if (nzchar(cache) && file.exists(file.path(lib, "Selvarin", "DESCRIPTION"))) {
    cat(sprintf("  %s (%s): cached in %s\n", rev, substr(commit, 1, 7), lib))
    return(list(label = rev, commit = commit, lib = lib))
  }
  src <- file.path(work, "src", commit)
  dir.create(src, recursive = TRUE)
  status <- system(sprintf("git archive --format=tar %s | tar -xf - -C %s", commit, shQuote(src)))
  if (status != 0) stop("git archive of ", rev, " failed")
  start <- proc.time()[["elapsed"]]
  install_into(src, lib, rev)
  unlink(src, recursive = TRUE)
  cat(sprintf("  %s (%s): installed in %.0f s\n", rev, substr(commit, 1, 7),
              proc.time()[["elapsed"]] - start))
  list(label = rev, commit = commit, lib = lib)
}

install_worktree <- function() {
  src <- file.path(work, "src", "worktree")
  dir.create(src, recursive = TRUE)
  # As tools/no-simd.sh: a copy without .git and without object files left
  # in src/ by an install in place.
  status <- system(sprintf(
    "tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C %s",
    shQuote(src)))
  if (status != 0) stop("copying the working tree failed")
  lib <- file.path(work, "lib", "worktree")
  start <- proc.time()[["elapsed"]]
  install_into(src, lib, "working tree")
  unlink(src, recursive = TRUE)
  head <- git("rev-parse", "--short", "HEAD")
  dirty <- length(git("status", "--porcelain", "--untracked-files=no", "--", "src")) > 0
  label <- "worktree"
  cat(sprintf("  working tree (HEAD %s%s): installed in %.0f s\n", head,
              if (dirty) ", src/ changed" else "", proc.time()[["elapsed"]] - start))
  list(label = label, commit = paste0(head, if (dirty) "+"), lib = lib)
}

machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  mem <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  sprintf("%s, %d logical CPUs, %.0f GB RAM; %s", sub("^model name\\s*:\\s*", "", cpu[1]),
          length(cpu), as.numeric(sub("\\D*(\\d+).*", "\\1", mem)) / 2^20, R.version.string)
}
load_average <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                 collapse = " ")

cat("Machine:", machine(), "\n")
cat("Load average at the start:", load_average(), "\n")
cat("Installing:\n")
builds <- c(lapply(revisions, install_revision), list(install_worktree()))
names(builds) <- vapply(builds, `[[`, "", "label")
if (anyDuplicated(names(builds))) stop("name each revision once")

# The shape's data, drawn once (with the working tree's simulator) and read
# by every child.
make_data <- function(n, J, p, design, file) {
  seed <- 20261216
  if (design == "simulator") {
    d <- Selvarin:::simulate_truncated(n, "proxy", entry_step = NULL, time_digits = NULL,
                                       seed = seed)
    distinct <- sort(unique(d$Q))
    qtime <- distinct[unique(ceiling(seq(1, length(distinct), length.out = J)))]
    Q <- qtime[findInterval(d$Q, qtime, left.open = TRUE) + 1L]
    Z <- cbind(1, d$a, d$z1)[, seq_len(p), drop = FALSE]
    W <- cbind(1, d$a, d$w1)[, seq_len(p), drop = FALSE]
    out <- list(TT = d$TT, Q = Q, qtime = qtime, Z = unname(Z), W = unname(W), weights = d$wt)
  } else {
    set.seed(seed)
    qtime <- seq(0, 3, length.out = J)
    Q <- sort(qtime[sample.int(J, n, replace = TRUE)])
    TT <- Q + stats::rexp(n)
    covariates <- function() unname(cbind(1, matrix(stats::rnorm(n * (p - 1)), n, p - 1)))
    out <- list(TT = TT, Q = Q, qtime = qtime, Z = covariates(), W = covariates(),
                weights = stats::runif(n, 0.5, 1.5))
  }
  storage.mode(out$Z) <- storage.mode(out$W) <- "double"
  saveRDS(out, file, compress = FALSE)
  length(out$qtime)
}

# One child: `lib` NULL times the floor, otherwise that build's routines.
measure <- function(lib, data_file, routines, reps, checksum) {
  d <- readRDS(data_file)
  n <- length(d$TT)
  J <- length(d$qtime)
  wants_ipcw <- "qbridge_IPCW" %in% routines
  ipcw_for <- function(n, J) {
    # Weights in [1, 2), varying by subject and grid time; one allocation.
    x <- rep_len(1 + ((seq_len(n + 1L) * 0.6180339887498949) %% 1), n * J)
    dim(x) <- c(n, J)
    x
  }
  calls <- list()
  where <- NA_character_
  if (is.null(lib)) {
    calls$floor <- function() list(matrix(0, n, J), matrix(0, n, J), matrix(0, n, J + 1),
                                   matrix(0, n, J))
  } else {
    suppressPackageStartupMessages(loadNamespace("Selvarin"))
    where <- find.package("Selvarin")
    ipcw <- if (wants_ipcw) ipcw_for(n, J) else NULL
    make_call <- function(routine, d, ipcw) {
      if (routine == "qbridge") {
        function() .Call("_Selvarin_qbridge", d$TT, d$Q, d$qtime, d$Z, d$W, d$weights, 0,
                         PACKAGE = "Selvarin")
      } else {
        function() .Call("_Selvarin_qbridge_IPCW", d$TT, d$Q, d$qtime, d$Z, d$W, ipcw,
                         d$weights, 0, PACKAGE = "Selvarin")
      }
    }
    for (routine in routines) calls[[routine]] <- make_call(routine, d, ipcw)
    sink(file(nullfile(), "w"), type = "message")
    on.exit(sink(type = "message"), add = TRUE)
    # Code and libraries loaded before the timed calls.
    head_rows <- seq_len(min(n, 1000))
    small <- list(TT = d$TT[head_rows], Q = d$Q[head_rows], qtime = d$qtime,
                  Z = d$Z[head_rows, , drop = FALSE], W = d$W[head_rows, , drop = FALSE],
                  weights = d$weights[head_rows])
    small_ipcw <- if (wants_ipcw) ipcw[head_rows, , drop = FALSE] else NULL
    for (routine in routines) invisible(make_call(routine, small, small_ipcw)())
    rm(small, small_ipcw)
  }
  sums <- list()
  if (checksum) {
    for (nm in names(calls)) {
      if (nm == "floor") next
      f <- tempfile()
      saveRDS(calls[[nm]](), f, compress = FALSE)
      sums[[nm]] <- unname(tools::md5sum(f))
      unlink(f)
    }
  }
  times <- NULL
  for (r in seq_len(reps)) {
    for (nm in names(calls)) {
      gc()
      start <- proc.time()
      res <- calls[[nm]]()
      used <- proc.time() - start
      rm(res)
      times <- rbind(times, data.frame(routine = nm, elapsed = used[["elapsed"]],
                                       user = used[["user.self"]], sys = used[["sys.self"]]))
    }
  }
  list(times = times, sums = sums, where = where)
}

in_child <- function(lib, ...) {
  lp <- c(lib, .libPaths())
  callr::r(measure, args = list(lib = lib, ...), libpath = lp,
           env = c(callr::rcmd_safe_env(), R_LIBS = paste(lp, collapse = ":")))
}

# The order of the children.  The time a call takes depends on the call
# before it (how much of the memory that call freed the kernel still holds
# when the next one asks), so a plain rotation, in which every arm follows
# the same arm round after round, would give one build the same neighbour
# every time.  The rounds follow a Williams square instead: over a full
# square every arm runs once in each position and directly after every
# other arm once (twice the rows for an odd number of arms).
williams <- function(t) {
  first <- integer(t)
  lo <- 1L
  hi <- t - 1L
  for (j in seq_len(t - 1L)) {
    if (j %% 2 == 1) { first[j + 1L] <- lo; lo <- lo + 1L } else { first[j + 1L] <- hi; hi <- hi - 1L }
  }
  rows <- t(vapply(0:(t - 1L), function(r) (first + r) %% t, integer(t)))
  if (t %% 2 == 1) rows <- rbind(rows, rows[, t:1])
  rows + 1L
}
arms <- c(names(builds), "floor")
square <- williams(length(arms))
if (is.na(rounds)) rounds <- nrow(square)
raw <- NULL
sums <- NULL
for (s in seq_len(nrow(shapes))) {
  sh <- shapes[s, ]
  for (design in designs) {
    data_file <- file.path(work, sprintf("data-%s-%s.rds", sh$shape, design))
    J <- callr::r(make_data, args = list(n = sh$n, J = sh$J, p = sh$p, design = design,
                                         file = data_file),
                  libpath = c(builds$worktree$lib, .libPaths()))
    cat(sprintf("\n%s, %s design (n = %g, J = %d, pZ = pW = %d): %d rounds, load %s\n",
                sh$shape, design, sh$n, J, sh$p, rounds, load_average()))
    for (round in seq_len(rounds)) {
      order <- arms[square[(round - 1L) %% nrow(square) + 1L, ]]
      for (arm in order) {
        lib <- if (arm == "floor") NULL else builds[[arm]]$lib
        m <- in_child(lib, data_file = data_file, routines = routines, reps = sh$reps,
                      checksum = round == 1 && arm != "floor" && sh$n * J <= 2e7)
        if (arm != "floor" && !startsWith(normalizePath(m$where), normalizePath(lib)))
          stop("the child loaded Selvarin from ", m$where, ", not from ", lib)
        raw <- rbind(raw, data.frame(shape = sh$shape, design = design, n = sh$n, J = J,
                                     p = sh$p, round = round, arm = arm, m$times,
                                     load1 = as.numeric(strsplit(load_average(), " ")[[1]][1])))
        for (nm in names(m$sums)) {
          sums <- rbind(sums, data.frame(shape = sh$shape, design = design, routine = nm,
                                         arm = arm, md5 = m$sums[[nm]]))
        }
      }
      cat(sprintf("  round %d (%s) done, load %s\n", round, paste(order, collapse = " "),
                  load_average()))
    }
    unlink(data_file)
  }
}
if (nzchar(out_file)) saveRDS(list(raw = raw, sums = sums, builds = builds), out_file)

# The table: per shape, design and routine, medians of every build and the
# floor, and the working tree's time against each earlier build's.
two <- function(x) formatC(x, format = "f", digits = 2)
span <- function(x) paste(two(range(x)), collapse = "-")
rows <- NULL
earlier <- setdiff(names(builds), "worktree")
for (key in unique(paste(raw$shape, raw$design))) {
  cell <- raw[paste(raw$shape, raw$design) == key, ]
  floor_s <- stats::median(cell$elapsed[cell$arm == "floor"])
  for (routine in routines) {
    rt <- cell[cell$routine == routine, ]
    med <- function(arm, what = "elapsed") stats::median(rt[[what]][rt$arm == arm])
    per_round <- function(arm) {
      tapply(rt$elapsed[rt$arm == arm], rt$round[rt$arm == arm], stats::median)
    }
    row <- data.frame(shape = cell$shape[1], design = cell$design[1], routine = routine,
                      load = two(stats::median(cell$load1)), floor_s = floor_s,
                      floor_range = span(cell$elapsed[cell$arm == "floor"]))
    for (arm in names(builds)) row[[paste0(arm, "_s")]] <- med(arm)
    for (arm in earlier) {
      row[[paste0("wt/", arm)]] <- med("worktree") / med(arm)
      row[[paste0("spread")]] <- span(per_round("worktree") / per_round(arm))
      row[[paste0("user wt/", arm)]] <- med("worktree", "user") / med(arm, "user")
      names(row)[names(row) == "spread"] <- paste0("spread/", arm)
    }
    row[["wt/floor"]] <- med("worktree") / floor_s
    if (!is.null(sums)) {
      ss <- sums[sums$shape == cell$shape[1] & sums$design == cell$design[1] &
                   sums$routine == routine, ]
      row$identical <- if (nrow(ss)) if (length(unique(ss$md5)) == 1) "yes" else "NO" else "-"
    }
    rows <- rbind(rows, row)
  }
}
options(width = 250)
cat("\nBuilds:", paste(sprintf("%s = %s", names(builds), vapply(builds, function(b)
  substr(b$commit, 1, 8), "")), collapse = ", "), "\n")
cat("Load average at the end:", load_average(), "\n\n")
print(format(rows, digits = 3), row.names = FALSE)
cat("\nSeconds: medians over all calls (rounds x reps).  wt/<build>: the working tree's median",
    "over that build's;\nspread/<build>: the lowest and highest per-round ratio of medians;",
    "user wt/<build>: the same ratio\nof CPU seconds in the process (less exposed to the",
    "kernel's page handling).  load: median one-minute\nload average after the children.",
    "wt/floor: the working tree against allocating its four large results.\n")
if (!is.null(sums) && any(rows$identical == "NO")) {
  cat("\nThe builds' results differ where identical is NO.\n")
  quit(status = 1)
}
