# Leaving Rcpp's RNG scope writes .Random.seed in the global environment.  A
# caller who locked that binding gets R's own error from the write, after the
# result has been computed; the result must not stay allocated behind it.

test_that("an R error while leaving the RNG scope does not keep the result", {
  n <- 5000L
  J <- 20L  # each result holds four n x J matrices, about 3 Mb in all
  fit <- function() .Call("_Selvarin_qbridge", rep(5, n), rep(0, n), seq_len(J) / 10,
                          matrix(1, n, 1), matrix(1, n, 1), rep(1, n), 0, PACKAGE = "Selvarin")
  in_use <- function() { invisible(gc()); sum(gc()[, 1] * c(56, 8)) / 2^20 }
  quiet <- function(expr) { capture.output(v <- expr, type = "message"); v }
  invisible(quiet(fit()))  # creates .Random.seed
  lockBinding(".Random.seed", globalenv())
  on.exit(unlockBinding(".Random.seed", globalenv()))
  cnd <- tryCatch(quiet(fit()), error = identity)
  expect_s3_class(cnd, "simpleError")
  expect_match(conditionMessage(cnd), "locked binding for '.Random.seed'", fixed = TRUE)
  before <- in_use()
  for (i in 1:20) tryCatch(quiet(fit()), error = function(e) NULL)
  expect_lt(in_use() - before, 1)  # keeping the results would add 60 Mb
  unlockBinding(".Random.seed", globalenv())
  on.exit()
  expect_identical(dim(quiet(fit())$B_int), c(n, J + 1L))
})
