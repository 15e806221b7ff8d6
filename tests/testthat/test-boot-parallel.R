# The same seed gives identical() bands wherever the replicates run: in this
# session, on forked or background R sessions of this machine, on cluster
# workers reached the way remote hosts are, and as jobs of a batch scheduler
# (batchtools run locally). Workers are separate R processes that load the
# installed package. Also: progress from workers reaches the session, and an
# interrupted parallel bootstrap leaves its workers free.

boot_backend_cases <- function() {
  d <- boot_sim_data(80, 21)
  withr::local_seed(21)
  ipcw <- matrix(runif(80 * 61, 0.5, 2), 80, 61)
  clustered <- boot_sim_fit(d)
  clustered$subjects$cluster <- rep(1:40, 2)
  registry <- Selvarin:::simulate_registry(120, seed = 21)
  outcome <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                             data = registry, ipcw = "outcome", ngrid = 30))
  list(plain = boot_sim_fit(d), ipcw = boot_sim_fit(d, ipcw = ipcw),
       clusters = clustered, outcome = outcome)
}

# The outcome case bootstraps a statistic of the weighted sample too, and
# recomputes restricted means by group from the replicates it kept. The
# statistic is shipped to the workers with its environment, so it is made
# where nothing else is.
backend_statistic <- local(function(s) sum(s$mass[s$time > 1 | !s$event]) / sum(s$mass),
                           envir = new.env(parent = baseenv()))

boot_backend_bands <- function(cases) {
  out <- lapply(names(cases), function(name) {
    statistic <- if (name == "outcome") backend_statistic
    boot_quietly(cases[[name]], R = 24, seed = 5, statistic = statistic)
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
    workers = 1L, needs = "future.batchtools")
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
