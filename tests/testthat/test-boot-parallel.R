# The same seed gives identical() bands wherever the replicates run: in this
# session, on forked or background R sessions of this machine, on cluster
# workers reached the way remote hosts are, and as jobs of a batch scheduler
# (batchtools run locally, and a real Slurm through the package's template).
# Workers are separate R processes that load the installed package. Also:
# progress from workers reaches the session; an interrupted parallel
# bootstrap, in a terminal or not, leaves its workers free; a killed worker,
# a cancelled job and an interrupt cost no replicate of a checkpointed run.
# The tests that cancel, kill or interrupt a run hold its replicates at a
# gate (helper-gate.R) until they have done so: nothing there waits on a
# clock or on the speed of the machine.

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
  # a censored proxy fit, whose latent-factor model every replicate refits
  withr::local_options(Selvarin.latent_control = list(support = 8L, pieces = 4L,
                                                       spline_df = 3L))
  latent <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | w, ngrid = 20,
                            data = Selvarin:::simulate_proximal(150, "A", seed = 21)))
  list(plain = boot_sim_fit(d), ipcw = boot_sim_fit(d, ipcw = ipcw),
       clusters = clustered, outcome = outcome, latent = latent)
}

# The outcome case bootstraps a statistic of the weighted sample too, and
# recomputes restricted means by group from the replicates it kept. The
# statistic is shipped to the workers with its environment, so it is made
# where nothing else is. Failures of a few replicates' pseudo-inverse are
# part of these fixtures, not the subject: their warning is muffled, the
# bands still compared. So are the fit's diagnostics (a few subjects with
# q < 1, one heavy subject), which the statistic and the restricted means
# raise again as every answer does.
backend_statistic <- local(function(s) sum(s$mass[s$time > 1 | !s$event]) / sum(s$mass),
                           envir = new.env(parent = baseenv()))

boot_backend_bands <- function(cases) {
  out <- lapply(names(cases), function(name) {
    statistic <- if (name == "outcome") backend_statistic
    withCallingHandlers(quietly(boot_quietly(cases[[name]], R = 24, seed = 5, statistic = statistic)),
                        qbridge_boot_failures = function(w) invokeRestart("muffleWarning"))
  })
  names(out) <- names(cases)
  c(lapply(out, `[[`, "boot"),
    list(rmst = unclass(quietly(qbridge_rmst(out$outcome, tau = 1, by = ~ z)))))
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
  # must not wait for the abandoned chunks to finish. The workers are held
  # in their first replicate until the session has been interrupted and has
  # told its chunks to stop.
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if(future::availableCores() < 2, "needs two cores")
  gate <- boot_gate()
  rs <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()))
  withr::defer(rs$kill())
  withr::defer(gate$open())
  session_tmp <- rs$run(function(statistic) {
    d <- Selvarin:::simulate_truncated(2000, "proxy", seed = 1)
    fit <<- suppressWarnings(suppressMessages(
      Selvarin::qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt)))
    held <<- statistic
    future::plan(future::multisession, workers = 2)
    # workers started, package loaded on them
    invisible(suppressMessages(Selvarin::qbridge_boot(fit, R = 10, seed = 1)))
    tempdir()
  }, args = list(gate$statistic))
  # several ms per replicate: minutes of work for each worker once let go
  rs$call(function() Selvarin::qbridge_boot(fit, R = 200000, seed = 1, statistic = held))
  expect_length(unique(gate$arrived(2L)), 2L)
  rs$interrupt()
  # the session's way out creates its stop file; the workers, let go only
  # then, stop after the replicate they hold and hand it back
  deadline <- Sys.time() + 300
  while (!length(list.files(session_tmp, "^selvarin-boot-stop-")) && Sys.time() < deadline) {
    Sys.sleep(0.05)
  }
  gate$open()
  expect_identical(rs$poll_process(300000), "ready")
  expect_s3_class(rs$read()$error, "error")
  rs$call(function() suppressMessages(Selvarin::qbridge_boot(fit, R = 20, seed = 1))$boot$R_ok)
  expect_identical(rs$poll_process(300000), "ready")
  expect_identical(rs$read()$result, 20L)
})

# A fit whose replicates take a few milliseconds each, and its bands run
# here behind an open gate, for the tests that stop workers mid-run: a
# gate's statistic gives the same bands whichever gate it belongs to.
boot_slow_case <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      fit <- boot_sim_fit(boot_sim_data(2000, 23))
      old <- future::plan(future::sequential)
      on.exit(future::plan(old))
      gate <- boot_gate()
      gate$open()
      made <<- list(fit = fit, reference = boot_quietly(fit, R = 200, seed = 3,
                                                        statistic = gate$statistic)$boot)
    }
    made
  }
})

# Runs `expr` with progress enabled. Returns the progress messages.
with_progress_messages <- function(expr) {
  messages <- character()
  withCallingHandlers(
    progressr::with_progress(expr, handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (length(c$message) && nzchar(c$message)) messages <<- c(messages, c$message)
    })
  messages
}

test_that("a local worker killed mid-run costs no replicate: its chunk is run again now or by the next call", {
  # Both workers are held in the first replicate of their chunk, killed
  # there, and only then is the gate opened for the workers that replace
  # them.
  skip_on_cran()
  skip_if(future::availableCores() < 2, "needs two cores")
  case <- boot_slow_case()
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  gate <- boot_gate()
  withr::defer(gate$open())
  killed_workers <- function(killer) {
    killer$wait(60000)
    pids <- scan(text = killer$read_output(), quiet = TRUE)
    expect_length(unique(pids), 2L)
    expect_false(Sys.getpid() %in% pids)
  }

  killer <- gate_killer(gate, 2L)
  messages <- with_progress_messages(
    retried <- boot_quietly(case$fit, R = 200, seed = 3, statistic = gate$statistic))
  killed_workers(killer)
  expect_identical(retried$boot, case$reference)
  expect_match(messages, "^replicates [0-9-]+ failed \\(MultisessionFuture .*; resubmitted, try 2 of 2$",
               all = FALSE)

  path <- withr::local_tempfile()
  gate$close()
  killer <- gate_killer(gate, 2L)
  err <- expect_error(boot_quietly(case$fit, R = 200, seed = 3, checkpoint = path, retries = 0,
                                   statistic = gate$statistic),
                      class = "qbridge_boot_incomplete")
  killed_workers(killer)
  # the two chunks held, of the 20 a checkpoint splits the run into
  expect_gt(length(err$missing), 0L)
  expect_lt(length(err$missing), 200L)
  messages <- with_progress_messages(
    resumed <- boot_quietly(case$fit, R = 200, seed = 3, checkpoint = path,
                            statistic = gate$statistic))
  expect_identical(resumed$boot, case$reference)
  expect_true(sprintf("%d of 200 replicates read from the checkpoint",
                      200L - length(err$missing)) %in% messages)
})

test_that("after Ctrl-C on its process group a session bootstraps again at once, and resumes its checkpoint", {
  # An interactive R session in a process group of its own, as a terminal
  # runs it: Ctrl-C sends SIGINT to the group, the session's multisession
  # workers included. The workers run chunks until the checkpoint keeps
  # three, then are held in their next replicate; Ctrl-C comes once both
  # are held, so the run is interrupted with chunks unfinished.
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if(future::availableCores() < 2, "needs two cores")
  case <- boot_slow_case()
  files <- withr::local_tempdir()
  path <- file.path(files, "checkpoint")
  gate <- boot_gate(after = path, files = 3L)
  withr::defer(gate$open())
  saveRDS(case$fit, file.path(files, "fit.rds"))
  saveRDS(gate$statistic, file.path(files, "statistic.rds"))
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
  ctrl_c <- function() system2("kill", c("-s", "INT", "--", paste0("-", session$get_pid())))
  send(sprintf('fit <- readRDS("%s"); held <- readRDS("%s"); path <- "%s"',
               file.path(files, "fit.rds"), file.path(files, "statistic.rds"), path))
  send('options(socketOptions = "no-delay"); future::plan(future::multisession, workers = 2)')
  # markers are printed as computed numbers, which the echo of the command
  # does not hold
  send('invisible(suppressMessages(Selvarin::qbridge_boot(fit, R = 10, seed = 1))); cat("WARM", 2 * 3, "\\n")')
  expect_true(wait_for("WARM 6", 300), label = output)

  # 400 replicates in 20 chunks
  send('x <- Selvarin::qbridge_boot(fit, R = 400, seed = 9, checkpoint = path, statistic = held)')
  expect_length(unique(gate$arrived(2L)), 2L)
  expect_identical(ctrl_c(), 0L)
  send('cat("INTERRUPTED", length(list.files(path, "^replicates-")), "\\n")')
  expect_true(wait_for("INTERRUPTED [0-9]+", 300), label = output)
  kept <- as.integer(regmatches(output, regexec("INTERRUPTED ([0-9]+)", output))[[1L]][2L])
  expect_gte(kept, 3L)
  expect_lt(kept, 20L)

  # the hang this guards against lasted as long as the abandoned chunks:
  # here, with the gate still closed, for as long as a worker held there
  # had not been stopped by Ctrl-C
  send('y <- suppressMessages(Selvarin::qbridge_boot(fit, R = 20, seed = 1)); cat("NEXT", y$boot$R_ok, "\\n")')
  expect_true(wait_for("NEXT 20", 300), label = output)
  gate$open()
  send(sprintf(paste0('z <- suppressMessages(Selvarin::qbridge_boot(fit, R = 400, seed = 9, ',
                      'checkpoint = path, statistic = held)); saveRDS(z$boot, "%s"); ',
                      'cat("RESUMED", 2 * 3, "\\n")'),
               file.path(files, "resumed.rds")))
  expect_true(wait_for("RESUMED 6", 300), label = output)
  # under plan(sequential) the chunks run in the session: Ctrl-C stops them
  # as it stops any R code; here it comes while the session is held in the
  # first replicate
  gate$close()
  send('future::plan(future::sequential); x <- Selvarin::qbridge_boot(fit, R = 200000, seed = 1, statistic = held)')
  expect_identical(gate$arrived(1L), session$get_pid())
  expect_identical(ctrl_c(), 0L)
  send('cat("STOPPED", 2 * 3, "\\n")')
  expect_true(wait_for("STOPPED 6", 300), label = output)
  gate$open()
  # Not multicore: processx, loaded above, takes over SIGCHLD from parallel,
  # whose forks made after that are never marked as ended, and R then says
  # at exit that it could not terminate them.
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_identical(readRDS(file.path(files, "resumed.rds")),
                   boot_quietly(case$fit, R = 400, seed = 9, statistic = gate$statistic)$boot)
})

test_that("a Slurm job cancelled mid-run is resubmitted, or reported with its log and run by the next call", {
  # Every job is held in its replicate until the canceller has cancelled
  # one of them and seen it end.
  local_slurm()
  fit <- boot_sim_fit(boot_sim_data(80, 21))
  gate <- boot_gate()
  withr::defer(gate$open())
  gate$open()
  reference <- boot_quietly(fit, R = 8, seed = 5, statistic = gate$statistic)$boot
  registries <- tempfile("boot-slurm-")
  dir.create(registries)
  withr::local_dir(registries)
  old <- future::plan()
  withr::defer(future::plan(old))
  slurm_plan(2L)

  path <- file.path(registries, "checkpoint")
  gate$close()
  canceller <- slurm_canceller(gate)
  err <- expect_error(boot_quietly(fit, R = 8, seed = 5, checkpoint = path, retries = 0,
                                   statistic = gate$statistic),
                      class = "qbridge_boot_incomplete")
  canceller$wait(60000)
  job <- trimws(canceller$read_output())
  expect_match(job, "^[0-9]+$")
  expect_length(err$missing, 1L)
  expect_match(conditionMessage(err), "replicate [0-9] failed after 1 try: BatchtoolsExpiration")
  expect_match(conditionMessage(err), sprintf("The end of its job's log:\n.*JOB %s ON .* CANCELLED", job))
  # the cancelled job's future holds none of the plan's two workers; with one
  # held, the retried chunk below would wait forever for a free one
  held <- slurm_workers_held()
  expect_identical(held, 0L)
  if (held > 0L) return()
  messages <- with_progress_messages(
    resumed <- boot_quietly(fit, R = 8, seed = 5, checkpoint = path, statistic = gate$statistic))
  expect_identical(resumed$boot, reference)
  expect_true("7 of 8 replicates read from the checkpoint" %in% messages)

  gate$close()
  canceller <- slurm_canceller(gate)
  messages <- with_progress_messages(
    retried <- boot_quietly(fit, R = 8, seed = 5, checkpoint = file.path(registries, "again"),
                            statistic = gate$statistic))
  canceller$wait(60000)
  expect_match(trimws(canceller$read_output()), "^[0-9]+$")
  expect_identical(retried$boot, reference)
  expect_match(messages, "^replicate [0-9] failed \\(BatchtoolsExpiration.*; resubmitted, try 2 of 2$",
               all = FALSE)
  expect_identical(slurm_workers_held(), 0L)
})
