# Checkpoints and retries of qbridge_boot(), in this session (plan
# sequential): a checkpointed run, a resumed one and one with failed chunks
# give the bands of one uninterrupted run; a checkpoint of another bootstrap
# is refused. Killed workers, scheduler jobs and interrupts are in
# test-boot-parallel.R.

# The messages that the run sent through progressr, and (as "note: ...")
# those it sent to the console about retries; other console messages are
# muffled.
boot_progress_messages <- function(expr) {
  messages <- character()
  withCallingHandlers(
    progressr::with_progress(expr, handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (length(c$message) && nzchar(c$message)) messages <<- c(messages, c$message)
    },
    message = function(c) {
      if (inherits(c, "qbridge_boot_retried")) {
        messages <<- c(messages, paste("note:", conditionMessage(c)))
      }
      invokeRestart("muffleMessage")
    })
  messages
}

# Replaces the function that runs a chunk with `task` while `env` lasts.
local_boot_task <- function(task, env = parent.frame()) {
  original <- Selvarin:::boot_task
  utils::assignInNamespace("boot_task", task, "Selvarin")
  withr::defer(utils::assignInNamespace("boot_task", original, "Selvarin"), envir = env)
}

checkpoint_fit <- function() boot_sim_fit(boot_sim_data(60, 41))

test_that("a resumed checkpoint gives the bands of an uninterrupted run and runs only what is missing", {
  fit <- checkpoint_fit()
  reference <- boot_quietly(fit, R = 30, seed = 4)$boot
  path <- withr::local_tempfile()
  expect_identical(boot_quietly(fit, R = 30, seed = 4, checkpoint = path)$boot, reference)

  # what a killed run leaves: chunks never written, one cut short, and a
  # file that never got its final name
  files <- list.files(path, "^replicates-")
  lost <- files[c(2, 5, 9, 17)]
  unlink(file.path(path, lost[-1]))
  writeBin(as.raw(1:10), file.path(path, lost[1]))
  file.create(file.path(path, ".partial-1"))
  ranges <- vapply(strsplit(gsub("[^0-9]+", " ", lost), " "), function(x) {
    diff(as.integer(x[nzchar(x)])) + 1L
  }, numeric(1))

  # seed = NULL takes the checkpoint's seed
  messages <- boot_progress_messages(
    resumed <- boot_quietly(fit, R = 30, seed = NULL, checkpoint = path))
  expect_identical(resumed$boot, reference)
  expect_true(sprintf("%d of 30 replicates read from the checkpoint", 30 - sum(ranges)) %in% messages)
  messages <- boot_progress_messages(boot_quietly(fit, R = 30, seed = 4, checkpoint = path))
  expect_true("30 of 30 replicates read from the checkpoint" %in% messages)
})

test_that("a checkpoint of another bootstrap is refused and left as it was", {
  fit <- checkpoint_fit()
  path <- withr::local_tempfile()
  boot_quietly(fit, R = 30, seed = 4, checkpoint = path)
  key <- file.path(path, "checkpoint.rds")
  test_env <- environment()
  edited <- function(field, value) {
    k <- readRDS(key)
    k[[field]] <- value
    other <- withr::local_tempfile(.local_envir = test_env)
    dir.create(other)
    file.copy(list.files(path, full.names = TRUE), other)
    saveRDS(k, file.path(other, "checkpoint.rds"))
    other
  }
  foreign <- withr::local_tempfile()
  dir.create(foreign)
  writeLines("notes", file.path(foreign, "notes.txt"))
  cases <- list(
    seed = list(args = list(seed = 5), error = "seed = 4, not 5"),
    R = list(args = list(R = 31), error = "R = 30 replicates, not 31"),
    fit = list(args = list(fit = boot_sim_fit(boot_sim_data(60, 42))),
               error = "a different fit"),
    r_version = list(path = edited("r_version", "R version 4.1.0 (2021-05-18)"),
                     error = "R version 4.1.0 \\(2021-05-18\\), not R version"),
    selvarin = list(path = edited("selvarin", "0.0.1"), error = "Selvarin 0.0.1, not"),
    foreign = list(path = foreign, error = "holds other files"))
  before <- tools::md5sum(list.files(path, full.names = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- utils::modifyList(
      list(fit = fit, R = 30, seed = 4,
           checkpoint = if (is.null(case$path)) path else case$path),
      if (is.null(case$args)) list() else case$args)
    expect_error(suppressMessages(do.call(qbridge_boot, args)),
                 case$error, class = "qbridge_error", label = name)
  }
  expect_identical(tools::md5sum(list.files(path, full.names = TRUE)), before)
})

test_that("checkpoint and retries are checked", {
  fit <- checkpoint_fit()
  cases <- list(
    list(checkpoint = 1), list(checkpoint = NA_character_),
    list(checkpoint = c("a", "b")), list(checkpoint = ""),
    list(retries = -1), list(retries = 1.5), list(retries = NA), list(retries = "1"))
  for (case in cases) {
    arg <- names(case)
    expect_error(do.call(qbridge_boot, c(list(fit = fit, R = 10, seed = 1), case)),
                 sprintf("`%s` must be", arg), class = "qbridge_error")
  }
})

test_that("failed chunks are resubmitted, and what fails every try is run by the next call", {
  fit <- checkpoint_fit()
  reference <- boot_quietly(fit, R = 30, seed = 4)$boot
  run_chunk <- Selvarin:::boot_chunk
  tries <- new.env()
  # the chunk holding replicate 7 fails its first `fails` tries
  fails <- 1L
  local_boot_task(function(chunk, data, progress) {
    key <- as.character(chunk$first)
    tries[[key]] <- if (is.null(tries[[key]])) 1L else tries[[key]] + 1L
    if (chunk$first <= 7L && 7L < chunk$first + chunk$size && tries[[key]] <= fails) {
      stop("the node was lost")
    }
    run_chunk(chunk, data, progress)
  })

  messages <- boot_progress_messages(
    retried <- qbridge_boot(fit, R = 30, seed = 4, checkpoint = withr::local_tempfile()))
  expect_identical(retried$boot, reference)
  expect_match(messages, "replicates 7-8 failed \\(the node was lost\\); resubmitted, try 2 of 2",
               all = FALSE)
  expect_match(messages, "note: 1 chunk of bootstrap replicates failed and was resubmitted",
               all = FALSE)

  # no retries: the chunk's replicates are missing and reported
  rm(list = ls(tries), envir = tries)
  path <- withr::local_tempfile()
  err <- expect_error(boot_quietly(fit, R = 30, seed = 4, checkpoint = path, retries = 0),
                      class = "qbridge_boot_incomplete")
  expect_identical(err$missing, 7:8)
  expect_match(conditionMessage(err), paste(
    "2 of 30 bootstrap replicates are missing.\nreplicates 7-8 failed after 1 try:",
    "the node was lost."), fixed = TRUE)
  expect_match(conditionMessage(err), "The 28 finished replicates are kept in the checkpoint")
  # the next call runs them (its first try succeeds: each chunk fails once)
  messages <- boot_progress_messages(
    resumed <- boot_quietly(fit, R = 30, seed = 4, checkpoint = path, retries = 0))
  expect_identical(resumed$boot, reference)
  expect_true("28 of 30 replicates read from the checkpoint" %in% messages)

  # without a checkpoint the error says how to keep them
  rm(list = ls(tries), envir = tries)
  expect_error(boot_quietly(fit, R = 30, seed = 4, retries = 0),
               "give `checkpoint = \"path\"` to keep", class = "qbridge_boot_incomplete")
})
