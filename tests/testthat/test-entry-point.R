# Argument conversion and the error path of the two registered routines.

p0 <- make_problem(6, seed = 11, J = 3)
base_args <- list(TT = p0$TT, Q = p0$Q, qtime = p0$qtime, Z = p0$Z, W = p0$W,
                  ipcw = matrix(1, 6, 3), weights = p0$weights, tol = 0)

# Calls either routine with some arguments replaced; the plain routine simply
# has no ipcw argument.
call_with <- function(routine, ...) {
  args <- utils::modifyList(base_args, list(...), keep.null = TRUE)
  if (routine == "_Selvarin_qbridge") args$ipcw <- NULL
  res <- NULL
  utils::capture.output(
    res <- do.call(.Call, c(list(routine), unname(args), list(PACKAGE = "Selvarin"))),
    type = "message")
  res
}

type_msg <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}

test_that("refused arguments and failed validation reach R as classed conditions", {
  cases <- list(
    list(args = list(tol = c(0, 1)), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(args = list(tol = NULL), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    list(args = list(tol = "0"), class = "Rcpp::not_compatible", message = type_msg("character")),
    list(args = list(weights = list(1)), class = "Rcpp::not_compatible", message = type_msg("list")),
    list(args = list(TT = letters[1:6]), class = "Rcpp::not_compatible", message = type_msg("character")),
    list(args = list(qtime = NULL), class = "Rcpp::not_compatible", message = type_msg("NULL")),
    list(args = list(Q = function() 1), class = "Rcpp::not_compatible", message = type_msg("closure")),
    list(args = list(Z = as.vector(p0$Z)), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(args = list(W = as.data.frame(p0$W)), class = "Rcpp::not_compatible", message = type_msg("list")),
    # Conversion runs from the last argument to the first: the later faulty
    # argument in position is the one reported.
    list(args = list(Z = 1:3, tol = c(0, 1)), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(args = list(Q = "a", Z = 1:3), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    # Validation, in its fixed order.
    list(args = list(Q = p0$Q[-1]), class = "Rcpp::exception",
         message = "Error: Length of Q does not match length of TT."),
    list(args = list(Z = p0$Z[-1, ]), class = "Rcpp::exception",
         message = "Error: Number of rows in Z does not match length of TT."),
    list(args = list(W = p0$W[-1, ]), class = "Rcpp::exception",
         message = "Error: Number of rows in W does not match length of TT."),
    list(args = list(weights = 1), class = "Rcpp::exception",
         message = "Error: Length of weights does not match length of TT."),
    list(args = list(Q = 1, weights = 1), class = "Rcpp::exception",
         message = "Error: Length of Q does not match length of TT."),
    list(args = list(Z = p0$Z[-1, ], W = p0$W[-1, ], weights = 1), class = "Rcpp::exception",
         message = "Error: Number of rows in Z does not match length of TT.")
  )
  for (routine in c("_Selvarin_qbridge", "_Selvarin_qbridge_IPCW")) {
    for (case in cases) {
      label <- paste(routine, deparse(case$args, width.cutoff = 200L)[1])
      cnd <- tryCatch(do.call(call_with, c(list(routine), case$args)), error = identity)
      expect_identical(class(cnd), c(case$class, "C++Error", "error", "condition"), label = label)
      expect_identical(conditionMessage(cnd), case$message, label = label)
      expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"), label = label)
      expect_null(unclass(cnd)$cppstack, label = label)
    }
  }
})

test_that("logical, integer, complex and raw arguments are coerced to double", {
  ref <- call_with("_Selvarin_qbridge", TT = c(5, 6, 7, 8, 9, 10), Q = c(0, 1, 1, 0, 2, 1),
                   qtime = c(0, 1, 2), weights = rep(1, 6))
  cases <- list(
    list(TT = 5:10, Q = c(0L, 1L, 1L, 0L, 2L, 1L), qtime = 0:2, weights = rep(TRUE, 6)),
    list(TT = as.raw(5:10), Q = c(0, 1, 1, 0, 2, 1) + 0i, qtime = as.raw(0:2), weights = rep(1L, 6))
  )
  for (case in cases) {
    res <- do.call(call_with, c(list("_Selvarin_qbridge"), case))
    expect_identical(res, ref)
  }
  # Integer matrices, and an integer ipcw, as doubles.
  Zi <- matrix(c(1L, 1L, 1L, 1L, 1L, 1L, 0L, 1L, 0L, 1L, 2L, 3L), 6)
  expect_identical(call_with("_Selvarin_qbridge", Z = Zi, W = Zi),
                   call_with("_Selvarin_qbridge", Z = Zi + 0, W = Zi + 0))
  expect_identical(call_with("_Selvarin_qbridge_IPCW", ipcw = matrix(1L, 6, 3)),
                   call_with("_Selvarin_qbridge_IPCW", ipcw = matrix(1, 6, 3)))
})

test_that("the result's qtime is the caller's own double vector, or a coerced copy", {
  skip_if_not(capabilities("profmem"), "tracemem() needs memory profiling")
  qt <- c(0, 1, 2)
  res <- call_with("_Selvarin_qbridge", qtime = qt)
  expect_identical(tracemem(res$qtime), tracemem(qt))
  untracemem(qt)
  qi <- 0:2
  res <- call_with("_Selvarin_qbridge_IPCW", qtime = qi)
  expect_identical(res$qtime, c(0, 1, 2))
})
