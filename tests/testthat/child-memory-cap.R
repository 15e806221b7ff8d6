# Run by test-exhausted-memory.R in a child R process whose address space is
# capped (ulimit -v).  Each scenario makes a call whose results or arguments
# do not fit, 100 times in a row, and records what R reported and how much
# memory is in use afterwards; the test file judges the figures.
#
#   Rscript child-memory-cap.R OUTFILE

outfile <- commandArgs(trailingOnly = TRUE)[1]
suppressPackageStartupMessages(library(Selvarin))

quiet <- function(expr) { capture.output(v <- expr, type = "message"); v }
vm_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
in_use_mb <- function() { invisible(gc()); sum(gc()[, 1] * c(56, 8)) / 2^20 }  # cons cells are 56 bytes, vector cells 8

small <- function() {
  TT <- c(2.5, 3, 1.5, 4); Q <- c(0.5, 1, 0, 1.5)
  Z <- cbind(1, c(0.3, -1, 2, 0.1)); W <- cbind(1, c(1, 0, 1, 1))
  list(.Call("_Selvarin_qbridge", TT, Q, c(0, 0.5, 1), Z, W, rep(1, 4), 0, PACKAGE = "Selvarin"),
       .Call("_Selvarin_qbridge_IPCW", TT, Q, c(0, 0.5, 1), Z, W, matrix(0.5, 4, 3), rep(1, 4), 0,
             PACKAGE = "Selvarin"))
}

# The first call also creates .Random.seed (the routines enter R's RNG
# scope), so the baseline is taken after it.
reference <- quiet(small())

scenario <- function(make_call, repeats = 100) {
  base_mb <- in_use_mb()
  messages <- character(repeats)
  classes <- character(repeats)
  after_first_vm <- NA
  for (k in seq_len(repeats)) {
    e <- tryCatch({ quiet(make_call()); NULL }, error = function(e) e)
    messages[k] <- if (is.null(e)) "no error" else conditionMessage(e)
    classes[k] <- if (is.null(e)) "none" else class(e)[1]
    if (k == 1) { invisible(gc()); after_first_vm <- vm_kb("VmSize") }
  }
  after_mb <- in_use_mb()
  list(messages = unique(messages), classes = unique(classes),
       growth_mb = after_mb - base_mb,
       vm_growth_kb = vm_kb("VmSize") - after_first_vm,
       later_call_identical = identical(quiet(small()), reference))
}

n <- 1250000L
J <- 30L  # one n x J double matrix is 300 Mb; two fit under the cap, four do not
qtime <- as.double(seq_len(J))
Q <- rep(0, n)
weights <- rep(1, n)
TT_int <- rep(100L, n)                              # converted: a 5 Mb copy
Z_int <- matrix(1L, n, 2)                           # converted: a 20 Mb copy
W_int <- matrix(c(1L, 0L), n, 2)                    # converted: a 20 Mb copy
ipcw <- matrix(1, n, J)

out <- list(
  vm_start_kb = vm_kb("VmSize"),
  results_plain = scenario(function()
    .Call("_Selvarin_qbridge", TT_int, Q, qtime, Z_int, W_int, weights, 0, PACKAGE = "Selvarin")),
  results_ipcw = scenario(function()
    .Call("_Selvarin_qbridge_IPCW", TT_int, Q, qtime, Z_int, W_int, ipcw, weights, 0,
          PACKAGE = "Selvarin")),
  # An argument that fails to convert after others have been converted: a
  # compact sequence (R's ALTREP) has no storage of its own until it is
  # expanded, and here the expansion does not fit.
  conversion = scenario(function()
    .Call("_Selvarin_qbridge", as.double(seq_len(2e8)), Q, qtime, Z_int, W_int, weights, 0,
          PACKAGE = "Selvarin"))
)
saveRDS(out, outfile)
