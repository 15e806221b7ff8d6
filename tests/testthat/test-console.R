# What a user sees at top level, in a child R session run as Rscript and as
# an interactive session reading its commands from stdin: an error of the R
# layer and an error of the compiled routine are each printed once, name the
# argument, and carry no doubled "Error:".

run_child <- function(lines, interactive) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  r <- file.path(R.home("bin"), "R")
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
           "R_PROFILE_USER=", "LANGUAGE=en")
  out <- if (interactive) {
    suppressWarnings(system2(r, c("-q", "--interactive", "--no-save", "--no-restore",
                                  "--no-echo"),
                             stdin = script, stdout = TRUE, stderr = TRUE, env = env))
  } else {
    suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                             stdout = TRUE, stderr = TRUE, env = env))
  }
  paste(out, collapse = "\n")
}

count <- function(text, pattern) lengths(regmatches(text, gregexpr(pattern, text, fixed = TRUE)))

test_that("errors reach the top-level console once, interactive and under Rscript", {
  skip_on_cran()
  cases <- list(
    r_layer = list(
      code = "qbridge_fit(trunc_sim$TT, trunc_sim$Q[-1], cbind(1, trunc_sim$a), cbind(1, trunc_sim$w1))",
      shown = "Error: `Q` has length 1999 but `TT` has length 2000"),
    routine = list(
      code = paste0("Selvarin:::capture_console(Selvarin:::call_estimator(c(2, 3, 4), c(0, 1), ",
                    "c(0, 1), matrix(1, 3, 1), matrix(1, 3, 1), rep(1, 3), NULL, 0))"),
      shown = "Error: Length of Q does not match length of TT.")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (interactive in c(FALSE, TRUE)) {
      label <- paste(name, if (interactive) "interactive" else "Rscript")
      out <- run_child(c("suppressPackageStartupMessages(library(Selvarin))", case$code,
                         "cat('still', 'here\\n')"), interactive)
      expect_identical(count(out, case$shown), 1L, label = label)
      expect_identical(count(out, "Error: Error:"), 0L, label = label)
      expect_identical(count(out, "still here"), as.integer(interactive), label = label)
    }
  }
})

test_that("a user's message sink survives a fit and a refused fit in a child session", {
  skip_on_cran()
  out <- run_child(c(
    "suppressPackageStartupMessages(library(Selvarin))",
    "log <- tempfile(); con <- file(log, open = 'wt'); sink(con, type = 'message')",
    "fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)",
    "try(qbridge_fit(1, 2, 1, 1), silent = TRUE)",
    "message('my own line')",
    "sink(type = 'message'); close(con)",
    "cat('log:', readLines(log), '\\n')"), interactive = TRUE)
  expect_match(out, "log: my own line", fixed = TRUE)
})
