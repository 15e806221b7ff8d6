# An R error raised inside the estimator (here: R cannot allocate a result)
# must unwind the C++ frames, so that the converted arguments and the results
# allocated so far are released before R reports its own error.  Run in a
# child R process under an address-space cap.

test_that("allocation failures inside the estimator leak nothing", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if(Sys.which("bash") == "", "needs bash for ulimit")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(Selvarin)",
    # B_int (n x (J+1), 1.6 GB) fits under the cap, dB_int (1.6 GB more) does
    # not; TT is an integer vector, so its double copy must be released too.
    "n <- 200000L; J <- 1000L",
    "TT <- rep(2L, n); Q <- rep(0, n); w <- rep(1, n)",
    "Z <- matrix(1, n, 1); W <- Z; qt <- seq_len(J) / (J + 1)",
    "fit <- function(qt) .Call('_Selvarin_qbridge', TT, Q, qt, Z, W, w, 0, PACKAGE = 'Selvarin')",
    # The first failure loads R's error machinery once; measure after it.
    "invisible(fit(qt[1:2])); try(fit(qt), silent = TRUE)",
    "invisible(gc()); base <- sum(gc()[, 2])",
    "cnds <- lapply(1:20, function(r) tryCatch(fit(qt), error = identity))",
    "cnd <- cnds[[1]]; rm(cnds); invisible(gc()); after <- sum(gc()[, 2])",
    "later <- fit(qt[1:3])",
    "cat('class:', class(cnd), '\\n')",
    "cat('message:', conditionMessage(cnd), '\\n')",
    "cat('growth_mb:', after - base, '\\n')",
    "cat('later_ok:', identical(dim(later$dN), c(n, 3L)) && all(later$B_int == 0), '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("ulimit -v 2500000 && '%s' --vanilla '%s' 2>&1", rscript, script)
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  field <- function(name) {
    line <- grep(paste0("^", name, ":"), out, value = TRUE)
    if (length(line) == 0) return(NA_character_)
    trimws(sub(paste0("^", name, ":"), "", line[1]))
  }
  expect_identical(field("class"), "simpleError error condition", info = paste(out, collapse = "\n"))
  expect_match(field("message"), "cannot allocate vector of size")
  expect_lt(abs(as.numeric(field("growth_mb"))), 0.5)
  expect_identical(field("later_ok"), "TRUE")
})
