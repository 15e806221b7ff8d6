# Runs tests/testthat against the installed package and prints a closing
Sys.setenv(NOT_CRAN = "true")  # run the slower child-process tests too
# summary line; exits non-zero when any test fails or errors.
library(testthat)
res <- test_dir("tests/testthat", package = "Selvarin", load_package = "installed",
                reporter = SummaryReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("Tests: %d passed, %d failed, %d skipped\n",
            sum(!bad & !df$skipped), sum(bad), sum(df$skipped & !bad)))
quit(status = if (any(bad)) 1L else 0L)
