test_that("exactly the two routines are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Selvarin")
  calls <- routines$.Call
  expect_setequal(names(calls), c("_Selvarin_qbridge", "_Selvarin_qbridge_IPCW"))
  expect_identical(calls[["_Selvarin_qbridge"]]$numParameters, 7L)
  expect_identical(calls[["_Selvarin_qbridge_IPCW"]]$numParameters, 8L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["Selvarin"]][["dynamicLookup"]])
})

test_that("R refuses a wrong argument count and any unregistered name", {
  p <- make_problem(5)
  expect_error(.Call("_Selvarin_qbridge", p$TT, p$Q, p$qtime, p$Z, p$W, p$weights,
                     PACKAGE = "Selvarin"),
               "Incorrect number of arguments \\(6\\), expecting 7")
  expect_error(.Call("_Selvarin_qbridge_IPCW", p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, 0,
                     PACKAGE = "Selvarin"),
               "Incorrect number of arguments \\(7\\), expecting 8")
  for (name in c("qbridge", "qbridge_IPCW", "safe_pinv", "R_init_Selvarin")) {
    expect_error(.Call(name, PACKAGE = "Selvarin"), "not available", label = name)
  }
})
