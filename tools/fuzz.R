# Fuzz run of the two registered routines with hostile arguments.
#
#   Rscript tools/fuzz.R [--calls N] [--batch B] [--seed S] [--timeout SECONDS]
#
# Defaults: 40000 calls (20000 of each routine, alternating), in batches of
# 5000, each batch in its own child R process (tools/fuzz-child.R) with the
# fixed seed S + 1000000 * batch, two children at a time.  A child that dies
# (a crash), runs past the timeout (a hang), or leaves the memory that R has
# in use after gc() grown by more than 64 kB (a leak; a batch without one
# grows by about 20 kB, all of it R warming up) is a failure, as is any call whose
# outcome the child does not accept.  Prints one summary line and exits with
# status 1 on any failure.
#
# R_LIBS decides which installed Selvarin the children load, so the same
# driver serves the normal install and the sanitizer builds.

opt <- list(calls = 40000L, batch = 5000L, seed = 20240601L, timeout = 600L, jobs = 2L)
args <- commandArgs(trailingOnly = TRUE)
for (k in seq(1, max(length(args), 1), by = 2)) {
  if (k + 1 > length(args)) break  # also ends the loop when there are no options
  name <- sub("^--", "", args[k])
  if (!name %in% names(opt)) stop("unknown option ", args[k])
  opt[[name]] <- as.integer(args[k + 1])
}

here <- tryCatch(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))),
                 error = function(e) "tools")
child <- file.path(here, "fuzz-child.R")
rscript <- file.path(R.home("bin"), "Rscript")
work <- tempfile("selvarin-fuzz-")
dir.create(work)

nbatch <- ceiling(opt$calls / opt$batch)
batches <- lapply(seq_len(nbatch), function(b) {
  list(id = b,
       seed = opt$seed + 1000000L * (b - 1L),
       calls = min(opt$batch, opt$calls - opt$batch * (b - 1L)),
       out = file.path(work, sprintf("batch-%d.rds", b)),
       progress = file.path(work, sprintf("batch-%d.progress", b)),
       log = file.path(work, sprintf("batch-%d.log", b)),
       status = file.path(work, sprintf("batch-%d.status", b)))
})

# Start a child in the background; its exit status lands in a file, so that
# a signal (a crash) is seen as such.
launch <- function(b) {
  cmd <- sprintf("timeout %d %s --vanilla %s %d %d %s %s > %s 2>&1; echo $? > %s",
                 opt$timeout, shQuote(rscript), shQuote(child), b$seed, b$calls,
                 shQuote(b$out), shQuote(b$progress), shQuote(b$log), shQuote(b$status))
  system2("bash", c("-c", shQuote(cmd)), wait = FALSE, stdin = "")
}

pending <- batches
running <- list()
while (length(pending) || length(running)) {
  while (length(pending) && length(running) < opt$jobs) {
    launch(pending[[1]])
    running <- c(running, pending[1])
    pending <- pending[-1]
  }
  Sys.sleep(0.2)
  running <- Filter(function(b) !file.exists(b$status) || length(readLines(b$status, warn = FALSE)) == 0,
                    running)
}

calls <- 0
tally <- integer(0)
failures <- character(0)
for (b in batches) {
  code <- as.integer(readLines(b$status, warn = FALSE)[1])
  last <- if (file.exists(b$progress)) readLines(b$progress, warn = FALSE) else character(0)
  last <- if (length(last)) last[length(last)] else "none"
  if (code != 0L || !file.exists(b$out)) {
    why <- if (code == 124L) "hung (timeout)" else if (code > 128L) sprintf("died with signal %d", code - 128L)
           else sprintf("exited with status %d", code)
    failures <- c(failures, sprintf("batch seed %d %s at case %s; last output:\n%s", b$seed, why, last,
                                    paste(utils::tail(readLines(b$log, warn = FALSE), 15), collapse = "\n")))
    tally["crash"] <- (if (is.na(tally["crash"])) 0 else tally["crash"]) + 1
    next
  }
  r <- readRDS(b$out)
  calls <- calls + r$calls
  for (s in names(r$tally)) tally[s] <- (if (is.na(tally[s])) 0 else tally[s]) + r$tally[[s]]
  failures <- c(failures, r$failures)
  if (r$mem_growth_mb > 0.0625) {
    failures <- c(failures, sprintf("batch seed %d: memory in use grew by %.2f Mb", b$seed, r$mem_growth_mb))
    tally["leak"] <- (if (is.na(tally["leak"])) 0 else tally["leak"]) + 1
  }
}
unlink(work, recursive = TRUE)

if (length(failures)) cat(failures, sep = "\n", file = stderr())
err <- setdiff(names(tally), c("result", "failure", "crash", "leak"))
cat(sprintf("Fuzz: %d calls, %d results, errors: %s; failures: %d, crashed batches: %d, leaking batches: %d\n",
            as.integer(calls), as.integer(if (is.na(tally["result"])) 0 else tally["result"]),
            paste(sprintf("%s %d", err, as.integer(tally[err])), collapse = ", "),
            as.integer(if (is.na(tally["failure"])) 0 else tally["failure"]),
            as.integer(if (is.na(tally["crash"])) 0 else tally["crash"]),
            as.integer(if (is.na(tally["leak"])) 0 else tally["leak"])))
quit(status = if (length(failures)) 1L else 0L)
