# The same seed gives identical() bands wherever the replicates run: in this
# session, on forked or background R sessions of this machine, on cluster
# workers reached the way remote hosts are, and as jobs of a batch scheduler
# (batchtools run locally, and a real Slurm through the package's template).
# Workers are separate R processes that load the installed package. Also:
# progress from workers reaches the session; an interrupted parallel
# bootstrap, in a terminal or not, leaves its workers free; a killed worker,
# a cancelled job and an interrupt cost no replicate of a checkpointed run.

boot_backend_cases <- function() {
  d <- boot_sim_data(80, 21)
  withr::local_seed(21)
  ipcw <- matrix(runif(80 * 61, 0.5, 2), 80, 61)
  d$family <- rep(1:40, 2)
  clustered <- quietly(qbridge(cbind(Q, TT) ~ a + z1 + cluster(family) | a + w1,
                               data = d, weights = wt))
  registry <- Selvarin:::simulate_registry(120, seed = 21)
  outcome <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                             data = registry, ipcw = "outcome", ngrid = 30))
  list(plain = boot_sim_fit(d), ipcw = boot_sim_fit(d, ipcw = ipcw),
       clusters = clustered, outcome = outcome)
}

# The outcome case bootstraps a statistic of the weighted sample too, and
# recomputes restricted means by group from the replicates it kept. The
# statistic is shipped to the workers with its environment, so it is made
# where nothing else is. Failures of a few replicates' pseudo-inverse are
# part of these fixtures, not the subject: their warning is muffled, the
# bands still compared.
backend_statistic <- local(function(s) sum(s$mass[s$time > 1 | !s$event]) / sum(s$mass),
                           envir = new.env(parent = baseenv()))

boot_backend_bands <- function(cases) {
  out <- lapply(names(cases), function(name) {
    statistic <- if (name == "outcome") backend_statistic
    withCallingHandlers(boot_quietly(cases[[name]], R = 24, seed = 5, statistic = statistic),
                        qbridge_boot_failures = function(w) invokeRestart("muffleWarning"))
  })
  names(out) <- names(cases)
  c(lapply(out, `[[`, "boot"),
    list(rmst = unclass(qbridge_rmst(out$outcome, tau = 1, by = ~ z))))
}

# Bands under plan(sequential), made once for all backends.
boot_reference <- local({
  made <- NULL
  function(cases) {
    if (is.null(made)) {
      old <- future::plan(future::sequential)
      on.exit(future::plan(old))
      made <<- boot_backend_bands(cases)
    }
    made
  }
})

boot_backends <- list(
  multicore = list(
    plan = function() future::plan(future::multicore, workers = 2),
    workers = 2L),
  multisession = list(
    plan = function() future::plan(future::multisession, workers = 2),
    workers = 2L),
  cluster = list(
    plan = function() future::plan(future::cluster,
                                   workers = c("localhost", "localhost")),
    workers = 2L),
  batchtools_local = list(
    plan = function() future::plan(future.batchtools::batchtools_local),
    workers = 1L, needs = "future.batchtools"),
  batchtools_slurm = list(plan = function() slurm_plan(2L), workers = 2L,
                          needs = "future.batchtools", slurm = TRUE)
)

for (backend in names(boot_backends)) {
  test_that(sprintf("bands are identical under plan(%s) and plan(sequential)", backend), {
    skip_on_cran()
    backend_setup <- boot_backends[[backend]]
    if (!is.null(backend_setup$needs)) {
      skip_if_not_installed(backend_setup$needs)
    }
    skip_if(backend_setup$workers > 1L && future::availableCores() < 2,
            "needs two cores")
    if (isTRUE(backend_setup$slurm)) local_slurm()
    cases <- boot_backend_cases()
    serial <- boot_reference(cases)
    # batchtools keeps its job registries under the working directory; the
    # directory outlives the test, as workers still leaving may run in it
    registries <- tempfile("boot-backend-")
    dir.create(registries)
    withr::local_dir(registries)
    old <- future::plan()
    withr::defer(future::plan(old))
    backend_setup$plan()
    skip_if(future::nbrOfWorkers() < backend_setup$workers,
            sprintf("plan(%s) has fewer than %d workers here", backend, backend_setup$workers))
    expect_identical(boot_backend_bands(cases), serial)
    expect_gt(serial$plain$R_ok, 0L)
    expect_identical(serial$clusters$units, "clusters")
    expect_false(anyNA(serial$outcome$bands$survival$lower))
    expect_false(anyNA(serial$outcome$statistic$lower))
    expect_false(anyNA(serial$rmst$lower))
  })
}

test_that("progress signalled on the workers reaches the session", {
  skip_on_cran()
  skip_if(future::availableCores() < 2, "needs two cores")
  fit <- boot_sim_fit(boot_sim_data(80, 22))
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  amounts <- integer()
  withCallingHandlers(
    progressr::with_progress(boot_quietly(fit, R = 24, seed = 5),
                             handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (identical(c$type, "update")) amounts <<- c(amounts, as.integer(c$amount))
    })
  expect_gte(length(amounts), 2L)  # one chunk per worker at least
  expect_identical(sum(amounts), 24L)
})

test_that("an interrupted parallel bootstrap leaves its workers free for the next call", {
  # A session interrupted while its two multisession workers run chunks of a
  # bootstrap that would take minutes; the next bootstrap in that session
  # must not wait for the abandoned chunks to finish.
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if(future::availableCores() < 2, "needs two cores")
  rs <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()))
  withr::defer(rs$kill())
  rs$run(function() {
    d <- Selvarin:::simulate_truncated(2000, "proxy", seed = 1)
    fit <<- suppressWarnings(suppressMessages(
      Selvarin::qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt)))
    future::plan(future::multisession, workers = 2)
    # workers started, package loaded on them
    invisible(suppressMessages(Selvarin::qbridge_boot(fit, R = 10, seed = 1)))
  })
  # about 2.5 ms per replicate: minutes of work for each worker
  rs$call(function() Selvarin::qbridge_boot(fit, R = 200000, seed = 1))
  Sys.sleep(4)
  rs$interrupt()
  expect_identical(rs$poll_process(20000), "ready")
  expect_s3_class(rs$read()$error, "error")
  rs$call(function() suppressMessages(Selvarin::qbridge_boot(fit, R = 20, seed = 1))$boot$R_ok)
  expect_identical(rs$poll_process(60000), "ready")
  expect_identical(rs$read()$result, 20L)
})

# A fit whose replicates take a few milliseconds each, and its bands run
# here, for the tests that stop workers mid-run.
boot_slow_case <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      fit <- boot_sim_fit(boot_sim_data(2000, 23))
      old <- future::plan(future::sequential)
      on.exit(future::plan(old))
      made <<- list(fit = fit, reference = boot_quietly(fit, R = 200, seed = 3)$boot)
    }
    made
  }
})

# Runs `expr` with progress enabled; `on_progress` is called at every
# progress update that carries replicates. Returns the progress messages.
with_progress_calls <- function(expr, on_progress = function() NULL) {
  messages <- character()
  withCallingHandlers(
    progressr::with_progress(expr, handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (length(c$message) && nzchar(c$message)) messages <<- c(messages, c$message)
      if (identical(c$type, "update") && isTRUE(c$amount > 0)) on_progress()
    })
  messages
}

test_that("a local worker killed mid-run costs no replicate: its chunk is run again now or by the next call", {
  skip_on_cran()
  skip_if(future::availableCores() < 2, "needs two cores")
  case <- boot_slow_case()
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # both workers are killed when the first replicates come back
  kill_workers <- function() {
    pids <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid(), seed = FALSE))))
    expect_length(unique(pids), 2L)
    killed <- FALSE
    function() {
      if (!killed) tools::pskill(pids, tools::SIGKILL)
      killed <<- TRUE
    }
  }

  kill <- kill_workers()
  messages <- with_progress_calls(retried <- boot_quietly(case$fit, R = 200, seed = 3), kill)
  expect_identical(retried$boot, case$reference)
  expect_match(messages, "^replicates [0-9-]+ failed \\(MultisessionFuture .*; resubmitted, try 2 of 2$",
               all = FALSE)

  path <- withr::local_tempfile()
  kill <- kill_workers()
  with_progress_calls(
    err <- expect_error(boot_quietly(case$fit, R = 200, seed = 3, checkpoint = path, retries = 0),
                        class = "qbridge_boot_incomplete"),
    kill)
  expect_gt(length(err$missing), 0L)
  expect_lt(length(err$missing), 200L)
  messages <- with_progress_calls(
    resumed <- boot_quietly(case$fit, R = 200, seed = 3, checkpoint = path))
  expect_identical(resumed$boot, case$reference)
  expect_true(sprintf("%d of 200 replicates read from the checkpoint",
                      200L - length(err$missing)) %in% messages)
})

test_that("after Ctrl-C on its process group a session bootstraps again at once, and resumes its checkpoint", {
  # An interactive R session in a process group of its own, as a terminal
  # runs it: Ctrl-C sends SIGINT to the group, the session's multisession
  # workers included.
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if(future::availableCores() < 2, "needs two cores")
  case <- boot_slow_case()
  files <- withr::local_tempdir()
  saveRDS(case$fit, file.path(files, "fit.rds"))
  path <- file.path(files, "checkpoint")
  session <- processx::process$new(
    file.path(R.home("bin"), "R"), c("--interactive", "--no-save", "--no-restore", "--quiet", "--no-readline"),
    stdin = "|", stdout = "|", stderr = "2>&1",
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  withr::defer(session$kill_tree())
  output <- ""
  send <- function(code) session$write_input(paste0(code, "\n"))
  wait_for <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (!grepl(pattern, output) && Sys.time() < deadline && session$is_alive()) {
      session$poll_io(200)
      output <<- paste0(output, session$read_output())
    }
    grepl(pattern, output)
  }
  send(sprintf('fit <- readRDS("%s"); path <- "%s"', file.path(files, "fit.rds"), path))
  send('options(socketOptions = "no-delay"); future::plan(future::multisession, workers = 2)')
  # markers are printed as computed numbers, which the echo of the command
  # does not hold
  send('invisible(suppressMessages(Selvarin::qbridge_boot(fit, R = 10, seed = 1))); cat("WARM", 2 * 3, "\\n")')
  expect_true(wait_for("WARM 6", 120), label = output)

  # 4000 replicates in 20 chunks: seconds of work for the two workers
  send('x <- Selvarin::qbridge_boot(fit, R = 4000, seed = 9, checkpoint = path)')
  deadline <- Sys.time() + 120
  while (length(list.files(path, "^replicates-")) < 3L && Sys.time() < deadline) Sys.sleep(0.05)
  expect_identical(system2("kill", c("-s", "INT", "--", paste0("-", session$get_pid()))), 0L)
  send('cat("INTERRUPTED", length(list.files(path, "^replicates-")), "\\n")')
  expect_true(wait_for("INTERRUPTED [0-9]+", 60), label = output)
  kept <- as.integer(regmatches(output, regexec("INTERRUPTED ([0-9]+)", output))[[1L]][2L])
  expect_lt(kept, 20L)

  # the hang this guards against lasted as long as the abandoned chunks
  send('y <- suppressMessages(Selvarin::qbridge_boot(fit, R = 20, seed = 1)); cat("NEXT", y$boot$R_ok, "\\n")')
  expect_true(wait_for("NEXT 20", 60), label = output)
  send(sprintf(paste0('z <- suppressMessages(Selvarin::qbridge_boot(fit, R = 4000, seed = 9, ',
                      'checkpoint = path)); saveRDS(z$boot, "%s"); cat("RESUMED", 2 * 3, "\\n")'),
               file.path(files, "resumed.rds")))
  expect_true(wait_for("RESUMED 6", 120), label = output)
  # under plan(sequential) the chunks run in the session: Ctrl-C stops them
  # as it stops any R code
  send('future::plan(future::sequential); x <- Selvarin::qbridge_boot(fit, R = 200000, seed = 1)')
  Sys.sleep(3)
  expect_identical(system2("kill", c("-s", "INT", "--", paste0("-", session$get_pid()))), 0L)
  send('cat("STOPPED", 2 * 3, "\\n")')
  expect_true(wait_for("STOPPED 6", 30), label = output)
  # Not multicore: processx, loaded above, takes over SIGCHLD from parallel,
  # whose forks made after that are never marked as ended, and R then says
  # at exit that it could not terminate them.
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_identical(readRDS(file.path(files, "resumed.rds")),
                   boot_quietly(case$fit, R = 4000, seed = 9)$boot)
})

test_that("a Slurm job cancelled mid-run is resubmitted, or reported with its log and run by the next call", {
  local_slurm()
  fit <- boot_sim_fit(boot_sim_data(80, 21))
  reference <- boot_quietly(fit, R = 8, seed = 5)$boot
  registries <- tempfile("boot-slurm-")
  dir.create(registries)
  withr::local_dir(registries)
  old <- future::plan()
  withr::defer(future::plan(old))
  slurm_plan(2L)

  path <- file.path(registries, "checkpoint")
  canceller <- slurm_canceller()
  err <- expect_error(boot_quietly(fit, R = 8, seed = 5, checkpoint = path, retries = 0),
                      class = "qbridge_boot_incomplete")
  canceller$wait(10000)
  job <- trimws(canceller$read_output())
  expect_match(job, "^[0-9]+$")
  expect_length(err$missing, 1L)
  expect_match(conditionMessage(err), "replicate [0-9] failed after 1 try: BatchtoolsExpiration")
  expect_match(conditionMessage(err), sprintf("The end of its job's log:\n.*JOB %s ON .* CANCELLED", job))
  messages <- with_progress_calls(
    resumed <- boot_quietly(fit, R = 8, seed = 5, checkpoint = path))
  expect_identical(resumed$boot, reference)
  expect_true("7 of 8 replicates read from the checkpoint" %in% messages)

  canceller <- slurm_canceller()
  messages <- with_progress_calls(
    retried <- boot_quietly(fit, R = 8, seed = 5, checkpoint = file.path(registries, "again")))
  canceller$wait(10000)
  expect_identical(retried$boot, reference)
  expect_match(messages, "^replicate [0-9] failed \\(BatchtoolsExpiration.*; resubmitted, try 2 of 2$",
               all = FALSE)
})
