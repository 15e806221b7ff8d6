# tools/run-tests.R must not let a run pass by accident: a missing snapshot
# fails it wherever it runs (and the snapshot it wrote is removed again), and
# under CI a skip that is not on its list, or a test with no expectation,
# fails it too.  Each case runs the script in a child R process on one planted
# test file, in a scratch copy of the tests directory.

run_tests_script <- function() {
  normalizePath(test_path("..", "..", "tools", "run-tests.R"), mustWork = FALSE)
}

# Runs tools/run-tests.R on `planted` (the code of one test file) with the
# given environment; returns the exit status, the output and the snapshot
# files left behind.
run_planted <- function(planted, env = character()) {
  root <- withr::local_tempdir("selvarin-honesty-")
  dir.create(file.path(root, "tests", "testthat", "_snaps"), recursive = TRUE)
  dir.create(file.path(root, "tools"))
  file.copy(run_tests_script(), file.path(root, "tools", "run-tests.R"))
  writeLines(planted, file.path(root, "tests", "testthat", "test-planted.R"))
  env <- c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
           SELVARIN_TEST_FILTER = "^planted$", CI = "false", SELVARIN_SANITIZER = "", env)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- withr::with_dir(root, suppressWarnings(
    system2(rscript, c("--vanilla", "tools/run-tests.R"), stdout = TRUE, stderr = TRUE,
            env = paste0(names(env), "=", shQuote(env)))))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
       output = out,
       snaps = list.files(file.path(root, "tests", "testthat", "_snaps")))
}

test_that("run-tests.R fails a run that could pass by accident, and only those", {
  skip_on_cran()  # runs child R processes on the source checkout's tools/
  skip_if_not(file.exists(run_tests_script()), "needs the source checkout's tools/run-tests.R")
  passing <- 'test_that("passes", expect_true(TRUE))'
  cases <- list(
    list(what = "all expectations met", code = passing, ci = "false",
         status = 0L, says = "Tests: 1 passed, 0 failed, 0 skipped"),
    list(what = "a missing snapshot", code = 'test_that("new", expect_snapshot(cat("hello\\n")))',
         ci = "false", status = 1L, says = "missing snapshot: test-planted.R: new"),
    list(what = "a skip outside CI", code = 'test_that("s", skip("no backend"))', ci = "false",
         status = 0L, says = "Tests: 0 passed, 0 failed, 1 skipped"),
    list(what = "a skip under CI", code = 'test_that("s", skip("no backend"))', ci = "true",
         status = 1L, says = "skipped under CI: test-planted.R: s (no backend)"),
    list(what = "a test with no expectation under CI", code = 'test_that("e", {})', ci = "true",
         status = 1L, says = "skipped under CI: test-planted.R: e (empty test)"),
    list(what = "the sanitizer skip under a sanitizer", ci = "true", sanitizer = "asan",
         code = 'test_that("s", skip("address-space cap not usable under a sanitizer"))',
         status = 0L, says = "Tests: 0 passed, 0 failed, 1 skipped"),
    list(what = "no test at all", code = "", ci = "false", status = 1L, says = "no test ran"))
  for (cs in cases) {
    env <- c(CI = cs$ci, SELVARIN_SANITIZER = if (is.null(cs$sanitizer)) "" else cs$sanitizer)
    res <- run_planted(cs$code, env)
    expect(identical(res$status, cs$status),
           sprintf("%s: exit status %s, expected %s; output:\n%s", cs$what, res$status, cs$status,
                   paste(utils::tail(res$output, 15), collapse = "\n")))
    expect(any(grepl(cs$says, res$output, fixed = TRUE)),
           sprintf("%s: no line '%s' in the output:\n%s", cs$what, cs$says,
                   paste(utils::tail(res$output, 15), collapse = "\n")))
    # The snapshot a run wrote is gone again, so the next run cannot pass on it.
    expect(length(res$snaps) == 0,
           sprintf("%s: snapshot files left behind: %s", cs$what, paste(res$snaps, collapse = ", ")))
  }
})
