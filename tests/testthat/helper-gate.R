# A gate for the tests that cancel, kill or interrupt a bootstrap while it
# runs. Its statistic of the weighted sample holds every replicate that
# reaches it while the gate is closed, so the test acts while chunks are
# certainly unfinished, however fast or loaded the machine. Nothing waits on
# a clock: the test waits for processes to arrive at the gate and opens it
# when it has done what it came to do.
#
#   gate <- boot_gate(after = NULL, files = 3L)
#   qbridge_boot(fit, R, statistic = gate$statistic)
#
# The statistic never holds on the fit's own sample (its subjects are all
# distinct), only in a replicate (a resample of n from n with replacement
# repeats subjects). A process held writes the file arrived-<pid> into the
# gate's directory, holding its Slurm job id if it runs in one, and waits
# until the file `open` appears there. With `after`, a checkpoint directory,
# it holds only once that directory keeps `files` chunks, so that some
# chunks are done before the others are held.
#
# The statistic's text is that of every gate, and so is its value, so the
# bands and the checkpoint key made with one gate's statistic are those of
# any other's. The statistic finds its directory in its own environment
# and travels with it to workers, jobs and other sessions.
boot_gate <- function(after = NULL, files = 3L) {
  dir <- tempfile("boot-gate-")
  dir.create(dir)
  env <- new.env(parent = baseenv())
  env$dir <- dir
  env$after <- after
  env$files <- files
  # Safety net only: a gate nobody opens lets its holders go after fifteen
  # minutes, longer than any test waits for anything, so that a process
  # left over from a failed test ends rather than hangs.
  env$patience <- 900
  statistic <- local(function(s) {
    open <- file.path(dir, "open")
    if (anyDuplicated(s$subject) > 0L && !file.exists(open) &&
        (is.null(after) || length(list.files(after, "^replicates-")) >= files)) {
      # written under another name and renamed: who reads arrived-<pid>
      # finds it whole
      here <- file.path(dir, paste0(".arriving-", Sys.getpid()))
      writeLines(Sys.getenv("SLURM_JOB_ID"), here)
      file.rename(here, file.path(dir, paste0("arrived-", Sys.getpid())))
      for (i in seq_len(patience * 50)) {
        if (file.exists(open)) break
        Sys.sleep(0.02)
      }
    }
    sum(s$mass[s$time > 1 | !s$event]) / sum(s$mass)
  }, envir = env)
  arrived_files <- function() list.files(dir, "^arrived-[0-9]+$", full.names = TRUE)
  list(
    statistic = statistic,
    dir = dir,
    open = function() invisible(file.create(file.path(dir, "open"))),
    # closed again, with no one arrived: for the next run
    close = function() invisible(unlink(c(file.path(dir, "open"), arrived_files()))),
    # waits until `k` processes are held; their process ids
    arrived = function(k, seconds = 300) {
      deadline <- Sys.time() + seconds
      while (length(arrived_files()) < k && Sys.time() < deadline) Sys.sleep(0.05)
      as.integer(sub("^arrived-", "", basename(arrived_files())))
    })
}

# The shell function that waits until process `$1` has ended (gone, or a
# zombie its parent has not yet reaped), for at most a minute.
gate_shell_gone <- paste(
  "gone() { for i in $(seq 1200); do",
  "if [ ! -e /proc/$1 ] || grep -q '^State:[[:space:]]*Z' /proc/$1/status 2>/dev/null; then return 0; fi;",
  "sleep 0.05; done; return 1; };")

# A process that waits until `k` processes are held at `gate`, kills them
# with SIGKILL, waits until they have ended and only then opens the gate; its
# output is the killed process ids. If no one arrives within ten minutes it
# opens the gate anyway, so that the test fails rather than hangs.
gate_killer <- function(gate, k) {
  processx::process$new("bash", c("-c", paste(
    gate_shell_gone,
    "dir=$1; k=$2;",
    "for i in $(seq 12000); do",
    "set -- \"$dir\"/arrived-*;",
    "if [ -e \"$1\" ] && [ $# -ge \"$k\" ]; then",
    "pids=$(for f in \"$@\"; do echo \"${f##*arrived-}\"; done);",
    "kill -KILL $pids; for p in $pids; do gone \"$p\"; done;",
    "touch \"$dir/open\"; echo $pids; exit 0; fi;",
    "sleep 0.05; done; touch \"$dir/open\"; exit 1"), "killer", gate$dir, k),
    stdout = "|")
}
