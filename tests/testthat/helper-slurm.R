# Slurm for the scheduler tests. tools/slurm.sh starts a one-node cluster
# and tools/test.sh points SLURM_CONF at it; a developer who started it by
# hand is found at its default place. Under CI a Slurm that is not up fails
# the test: the scheduler test is part of what CI checks, never skipped
# there. Elsewhere the test is skipped.
local_slurm <- function(env = parent.frame()) {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  conf <- Sys.getenv("SLURM_CONF")
  if (!nzchar(conf) && file.exists("/tmp/selvarin-slurm/slurm.conf")) {
    conf <- "/tmp/selvarin-slurm/slurm.conf"
  }
  if (nzchar(conf)) withr::local_envvar(SLURM_CONF = conf, .local_envir = env)
  # batchtools lists the jobs with squeue --user=$USER
  if (!nzchar(Sys.getenv("USER"))) {
    withr::local_envvar(USER = Sys.info()[["user"]], .local_envir = env)
  }
  state <- if (nzchar(Sys.which("sinfo"))) {
    suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = TRUE))
  } else "sinfo not found"
  if (!any(state %in% c("idle", "mix", "alloc"))) {
    why <- sprintf("Slurm is not up (sinfo: %s); start it with `bash tools/slurm.sh start`",
                   paste(state, collapse = " "))
    if (isTRUE(as.logical(Sys.getenv("CI")))) stop(why, call. = FALSE)
    skip(why)
  }
  invisible()
}

# The scheduler plan as a user sets it: the package's template with a
# memory request, `workers` jobs at a time.
slurm_plan <- function(workers = 2L) {
  future::plan(future.batchtools::batchtools_slurm,
               template = system.file("templates", "slurm.tmpl", package = "Selvarin"),
               resources = list(memory = 1000, walltime = 600), workers = workers)
}

# A process that cancels a job held at `gate` (helper-gate.R), as a user's
# scancel or an administrator would: it waits for the first job to arrive at
# the gate, cancels it, waits until its R process has ended and only then
# opens the gate for the others; its output is the job's id. If no job
# arrives within ten minutes it opens the gate anyway, so that the test
# fails rather than hangs.
slurm_canceller <- function(gate) {
  processx::process$new("bash", c("-c", paste(
    gate_shell_gone,
    "dir=$1;",
    "for i in $(seq 12000); do",
    "for f in \"$dir\"/arrived-*; do",
    "[ -e \"$f\" ] || continue;",
    "j=$(cat \"$f\"); scancel \"$j\"; gone \"${f##*arrived-}\";",
    "touch \"$dir/open\"; echo \"$j\"; exit 0; done;",
    "sleep 0.05; done; touch \"$dir/open\"; exit 1"), "canceller", gate$dir),
    stdout = "|")
}

# How many of the Slurm plan's workers future.batchtools counts as taken by
# futures of this session that have not handed back a value (its own count,
# which it does not export). A worker counted after its job failed is lost
# to every later future of the session.
slurm_workers_held <- function() {
  length(future.batchtools:::FutureRegistry("workers-BatchtoolsSlurmFuture",
                                            action = "list", earlySignal = FALSE))
}
