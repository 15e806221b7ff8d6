# The same seed gives identical() bands whether the replicates run in this
# session or on two multisession workers (separate R processes, which load
# the installed package), and the workers' progress reaches the session.

test_that("bands are identical under sequential and multisession plans", {
  skip_on_cran()
  skip_if(future::availableCores() < 2, "needs two cores")
  d <- boot_sim_data(80, 21)
  withr::local_seed(21)
  ipcw <- matrix(runif(80 * 61, 0.5, 2), 80, 61)
  cases <- list(
    plain = boot_sim_fit(d),
    ipcw = boot_sim_fit(d, ipcw = ipcw)
  )
  run <- function(fit) suppressMessages(qbridge_boot(fit, R = 24, seed = 5))$boot

  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  serial <- lapply(cases, run)
  future::plan(future::multisession, workers = 2)
  parallel <- lapply(cases, run)
  # progress signalled on the workers reaches this session's handlers
  amounts <- integer()
  withCallingHandlers(
    progressr::with_progress(run(cases$plain),
                             handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (identical(c$type, "update")) amounts <<- c(amounts, as.integer(c$amount))
    })
  future::plan(future::sequential)

  expect_identical(parallel, serial)
  expect_gt(serial$plain$R_ok, 0L)
  expect_gte(length(amounts), 2L)  # one chunk per worker at least
  expect_identical(sum(amounts), 24L)
})
