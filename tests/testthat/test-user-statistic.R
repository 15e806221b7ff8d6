# A user's statistic of qbridge_boot() as a user writes it: at the console,
# reading the session's variables, calling helpers and attached packages;
# run in a child R session so that the global environment is a real one.

statistic_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
           "R_PROFILE_USER=", "LANGUAGE=en")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                  stdout = TRUE, stderr = TRUE, env = env))
  paste(out, collapse = "\n")
}

statistic_setup <- c(
  "suppressPackageStartupMessages({library(Selvarin); library(survival)})",
  "d <- Selvarin:::simulate_registry(120, seed = 21)",
  "fit <- suppressWarnings(qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = d,",
  "                                ipcw = 'outcome', ngrid = 20))")

test_that("a statistic that reads the session's variables gives the same bands under every plan", {
  skip_on_cran()
  skip_if_not_installed("survival")
  out <- statistic_child(c(
    statistic_setup,
    # a global, a helper defined at the console that reads another global,
    # and a function of an attached package called without `::`
    "cutoff <- 1; scale <- 2",
    "above <- function(s) s$time > cutoff",
    "share <- function(s) scale * sum(s$mass[above(s)]) / sum(s$mass) / 2 + 0 * NROW(Surv(s$time))",
    "run <- function(plan, ...) {",
    "  future::plan(plan, ...)",
    "  b <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = 4, seed = 3, statistic = share)))",
    "  b$boot$bands$statistic",
    "}",
    "serial <- run('sequential')",
    "forked <- run('multicore', workers = 2)",
    "background <- run('multisession', workers = 2)",
    "future::plan('sequential')",
    "cat('bands:', format(c(serial$lower, serial$upper), digits = 17), '\\n')",
    "cat('identical:', identical(serial, forked), identical(serial, background), '\\n')",
    "cat('NA:', anyNA(unlist(serial)), '\\n')"))
  expect_match(out, "identical: TRUE TRUE", fixed = TRUE)
  expect_match(out, "NA: FALSE", fixed = TRUE)
})

test_that("a statistic that fails is an error naming `statistic`, with its message, printed once", {
  skip_on_cran()
  skip_if_not_installed("survival")
  out <- statistic_child(c(
    statistic_setup,
    "qbridge_boot(fit, R = 4, seed = 3, statistic = function(s) mean(s$mass[s$time > cutoff]))"))
  shown <- "Error: `statistic` failed on the fit's own weighted sample"
  expect_identical(lengths(regmatches(out, gregexpr(shown, out, fixed = TRUE))), 1L)
  expect_match(out, "object 'cutoff' not found", fixed = TRUE)
})

test_that("a statistic that fails in replicates is named with its first failure; in every one, an error", {
  boot_quietly <- function(...) boot_muffle_fit(suppressMessages(qbridge_boot(...)))
  d <- boot_sim_data(60, 6)
  fit <- boot_sim_fit(d)
  # one row per subject here: a resample repeats some subject, the fit none
  repeated <- function(s) {
    if (anyDuplicated(s$subject)) stop("subject ", s$subject[anyDuplicated(s$subject)], " twice")
    sum(s$mass * s$time) / sum(s$mass)
  }
  err <- expect_error(boot_quietly(fit, R = 6, seed = 2, statistic = repeated),
                      "`statistic` failed in every one of the 6 bootstrap replicates.*in replicate 1: subject [0-9]+ twice",
                      class = "qbridge_statistic_failed")
  expect_s3_class(err, "qbridge_error")
  expect_identical(err$arg, "statistic")
  # the wrong length, in some replicates only: a warning that says so
  odd <- function(s) if (sum(s$subject == 7) > 1) c(1, 2) else sum(s$mass)
  drew_twice <- vapply(Selvarin:::boot_streams(8L, 12L), function(stream) {
    withr::local_preserve_seed()
    Selvarin:::boot_enter_stream(stream)
    sum(sample.int(60L, 60L, replace = TRUE) == 7L) > 1L
  }, logical(1))
  expect_true(any(drew_twice) && !all(drew_twice))
  expect_warning(b <- boot_quietly(fit, R = 12, seed = 8, statistic = odd),
                 sprintf(paste0("`statistic` failed in %d of 12 replicates, first in replicate %d: ",
                                "it returned an object of class numeric and length 2, where the ",
                                "fit's sample gave 1 number"), sum(drew_twice), which(drew_twice)[1]),
                 class = "qbridge_boot_failures")
  expect_identical(b$boot$R_used[["statistic"]], 12L - sum(drew_twice))
  expect_match(b$boot$diagnostics, "`statistic` failed in", all = FALSE)
})

test_that("a checkpoint names the argument that differs, the statistic's variables included", {
  boot_quietly <- function(...) boot_muffle_fit(suppressMessages(qbridge_boot(...)))
  # replicates keep their curves at 5 event times, and at those asked for
  withr::local_options(Selvarin.survival_band_times = 5, Selvarin.replay_cells = 6 * 5)
  fit <- boot_sim_fit(boot_sim_data(60, 41))
  carried <- new.env(parent = globalenv())
  carried$cutoff <- 1
  share <- local(function(s) sum(s$mass[s$time > cutoff]) / sum(s$mass), carried)
  path <- withr::local_tempfile()
  boot_quietly(fit, R = 6, seed = 4, checkpoint = path, statistic = share)
  refused <- function(...) {
    err <- expect_error(boot_quietly(fit, R = 6, seed = 4, checkpoint = path, ...),
                        class = "qbridge_error")
    sub(".*another bootstrap: (.*)\\. Its replicates.*", "\\1", conditionMessage(err))
  }
  expect_identical(refused(statistic = function(s) sum(s$mass)), "a different `statistic`")
  expect_identical(refused(), "a different `statistic`")
  expect_identical(refused(statistic = share, times = 1), "different `times`")
  expect_identical(refused(statistic = share, data = data.frame(g = seq_len(60))),
                   "different variables from `data` for `statistic`")
  # the same text reading another value of its variable
  carried$cutoff <- 2
  expect_identical(refused(statistic = share), "a different `statistic`")
  carried$cutoff <- 1
  expect_error(boot_quietly(fit, R = 6, seed = 4, checkpoint = path, statistic = share), NA)
})
