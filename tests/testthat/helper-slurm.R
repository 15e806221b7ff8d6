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

# A process that cancels the first job it sees running, as a user's scancel
# or an administrator would; its output is the job's id.
slurm_canceller <- function() {
  processx::process$new("bash", c("-c", paste(
    "for i in $(seq 1200); do",
    "j=$(squeue -h -t R -o %i | head -n 1);",
    "if [ -n \"$j\" ]; then scancel \"$j\"; echo \"$j\"; exit 0; fi;",
    "sleep 0.1; done; exit 1")), stdout = "|")
}
