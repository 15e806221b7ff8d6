# The same seed gives identical() bands whether the replicates run in this
# session or on two multisession workers (separate R processes, which load
# the installed package).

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
  future::plan(future::sequential)

  expect_identical(parallel, serial)
  expect_gt(serial$plain$R_ok, 0L)
})
