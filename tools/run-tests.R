# Runs tests/testthat against the installed package and prints a closing
# summary line, "Tests: N passed, N failed, N skipped".  Exits non-zero when
# any test fails or errors, and also when the run could pass by accident:
#
#   * a snapshot was missing.  testthat then writes the new snapshot and only
#     warns, so the next run would compare the code with its own output.
#     Here the test counts as failed, and tests/testthat/_snaps is put back
#     as it was before the run.  This holds wherever the script runs.
#   * under CI (CI=true), a test was skipped for a reason that is not on the
#     short list below.  CI installs every backend and package the tests
#     use and runs on two cores, so a skip there means a check that did not
#     run; a test with no expectation ("empty test") counts as well.
#   * no test ran at all.
#
# SELVARIN_TEST_FILTER, if set, is a regular expression on the test file
# names (without "test-" and ".R") that limits the run to those files; the
# valgrind, sanitizer and no-SIMD runs use it to run the core's tests.
# SELVARIN_TEST_EXCLUDE, if set, is one that leaves files out (the
# developer's loop, tools/dev-test.sh, leaves out the slow ones).
Sys.setenv(NOT_CRAN = "true")  # run the slower child-process tests too
library(testthat)

# Skips that are legitimate under CI: only where the test says it cannot be
# run in this kind of process.  Under valgrind and the sanitizers
# (SELVARIN_SANITIZER set) the address-space cap of the exhausted-memory
# test cannot work, because the tool reserves its own shadow memory.
allowed_skips <- if (nzchar(Sys.getenv("SELVARIN_SANITIZER"))) "under a sanitizer" else character()

snaps_dir <- file.path("tests", "testthat", "_snaps")
snapshot_state <- function() {
  files <- list.files(snaps_dir, recursive = TRUE, all.files = TRUE)
  files <- files[!grepl("\\.new\\.", files)]  # testthat's proposals for changed snapshots
  stats::setNames(tools::md5sum(file.path(snaps_dir, files)), files)
}
snaps_before <- snapshot_state()
snaps_copy <- tempfile("selvarin-snaps-")
dir.create(snaps_copy)
invisible(file.copy(snaps_dir, snaps_copy, recursive = TRUE))

filter <- Sys.getenv("SELVARIN_TEST_FILTER")
exclude <- Sys.getenv("SELVARIN_TEST_EXCLUDE")
if (nzchar(exclude)) {
  names <- sub("^test-(.*)\\.R$", "\\1",
               list.files("tests/testthat", pattern = "^test-.*\\.R$"))
  names <- names[!grepl(exclude, names)]
  if (nzchar(filter)) names <- names[grepl(filter, names)]
  filter <- paste0("^(", paste(gsub("([.|()\\^{}+$*?\\[\\]\\\\])", "\\\\\\1", names),
                               collapse = "|"), ")$")
}
res <- test_dir("tests/testthat", package = "Selvarin", load_package = "installed",
                filter = if (nzchar(filter)) filter else NULL,
                reporter = SummaryReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)

df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
problems <- character()

# Missing snapshots: the warning testthat gives when it adds one, and any
# snapshot file the run created or changed.
new_snapshot <- vapply(res, function(t) {
  any(vapply(t$results, function(e) {
    inherits(e, "expectation_warning") && startsWith(conditionMessage(e), "Adding new snapshot")
  }, logical(1)))
}, logical(1))
bad <- bad | new_snapshot
for (i in which(new_snapshot)) {
  problems <- c(problems, sprintf("missing snapshot: %s: %s", df$file[i], df$test[i]))
}
snaps_after <- snapshot_state()
changed <- union(setdiff(names(snaps_after), names(snaps_before)),
                 names(snaps_before)[snaps_after[names(snaps_before)] != snaps_before])
changed <- changed[!is.na(changed)]
if (length(changed)) {
  problems <- c(problems, paste("snapshot file written by the run (put back):", changed))
  unlink(file.path(snaps_dir, setdiff(names(snaps_after), names(snaps_before))))
  invisible(file.copy(file.path(snaps_copy, "_snaps", names(snaps_before)),
            file.path(snaps_dir, names(snaps_before)), overwrite = TRUE))
}
unlink(snaps_copy, recursive = TRUE)

# Skips under CI.
skip_reasons <- lapply(res, function(t) {
  reasons <- vapply(Filter(function(e) inherits(e, "expectation_skip"), t$results),
                    conditionMessage, character(1))
  sub("^Reason: ", "", reasons)
})
if (isTRUE(as.logical(Sys.getenv("CI")))) {
  for (i in seq_along(skip_reasons)) {
    for (reason in skip_reasons[[i]]) {
      if (!any(vapply(allowed_skips, grepl, logical(1), x = reason, fixed = TRUE))) {
        bad[i] <- TRUE
        problems <- c(problems, sprintf("skipped under CI: %s: %s (%s)", df$file[i], df$test[i], reason))
      }
    }
  }
}

if (nrow(df) == 0) problems <- c(problems, "no test ran")
if (length(problems)) {
  cat("\nThe run could have passed by accident:\n", paste0("  ", problems, "\n"), sep = "")
}
cat(sprintf("Tests: %d passed, %d failed, %d skipped\n",
            sum(!bad & !df$skipped), sum(bad), sum(df$skipped & !bad)))
quit(status = if (any(bad) || length(problems)) 1L else 0L)
