# Exhausted memory.  A child R process runs under an address-space cap
# (ulimit -v) and calls both routines with problems whose results do not fit,
# and the plain routine with a compact-sequence argument whose expansion does
# not fit, each 100 times in a row (child-memory-cap.R).  Every call must end
# in R's own allocation error, leave nothing behind (converted arguments and
# result matrices allocated before the failure are released), and the process
# must not grow; a later small call must return the same bits as before.

test_that("calls that exhaust memory fail cleanly and release everything", {
  skip_on_os(c("windows", "mac", "solaris"))
  # The sanitizer runtime reserves far more address space than any cap.
  skip_if(nzchar(Sys.getenv("SELVARIN_SANITIZER")), "address-space cap not usable under a sanitizer")
  child <- test_path("child-memory-cap.R")
  out <- tempfile(fileext = ".rds")
  cmd <- sprintf("ulimit -v 1000000 && exec %s --vanilla %s %s",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(child), shQuote(out))
  log <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
  expect_true(file.exists(out), info = paste(log, collapse = "\n"))
  res <- readRDS(out)
  for (name in c("results_plain", "results_ipcw", "conversion")) {
    s <- res[[name]]
    expect_identical(s$classes, "simpleError", info = name)
    expect_true(all(grepl("^cannot allocate vector of size", s$messages)), info = name)
    expect_lt(abs(s$growth_mb), 0.5, label = paste(name, "R memory growth (Mb)"))
    expect_lt(s$vm_growth_kb, 10240, label = paste(name, "address-space growth over 99 failures (kB)"))
    expect_true(s$later_call_identical, info = name)
  }
})
