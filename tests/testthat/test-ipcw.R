# The censoring-weighted estimator: the extra factor, its stride, its shape
# check, and its identity with the plain estimator when every weight is 1.

test_that("with ipcw all ones the result is identical to the plain estimator", {
  poison <- list(
    list(),
    list(weights = c(NaN, 2), Q = c(NA, 3)),
    list(weights = c(Inf, 5), Z = c(-Inf, 7)),
    list(W = c(1e308, 4), Z = c(1e308, 9), weights = c(-2, 1)),
    list(weights = c(1e200, 1), W = c(1e150, 2))  # B_int large enough for exp() to overflow
  )
  for (seed in seq_along(poison)) {
    p <- make_problem(30, 3, 2, seed)
    for (arg in names(poison[[seed]])) {
      v <- poison[[seed]][[arg]]
      p[[arg]][v[2]] <- v[1]
    }
    J <- length(p$qtime)
    plain <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights)
    weighted <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, matrix(1, 30, J), p$weights)
    expect_identical(weighted, plain, label = paste("problem", seed))
  }
})

test_that("random censoring weights agree with the plain-R reference", {
  for (seed in 1:3) {
    p <- make_problem(30, 2, 3, seed)
    J <- length(p$qtime)
    withr::local_seed(seed)
    ipcw <- matrix(round(runif(30 * J, 0.5, 3), 2), 30, J)
    got <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights)
    ref <- ref_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, 0, ipcw = ipcw)
    expect_identical(got$result[c("dN", "risk_q")], ref$result[c("dN", "risk_q")])
    expect_equal(got$result, ref$result, tolerance = 1e-9)
    expect_identical(got$console, ref$console)
  }
  # One grid point: the accumulations are exact.
  p <- make_problem(40, 3, 3, 9, J = 1)
  ipcw <- matrix(round(runif(40, 0, 2), 3), 40, 1)
  got <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights)$result
  ref <- ref_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, 0, ipcw = ipcw)$result
  expect_identical(got[c("B_numer", "B_denom")], ref[c("B_numer", "B_denom")])
})

test_that("ipcw is read with its own row stride, and extra rows and columns are ignored", {
  p <- make_problem(12, 2, 2, 5)
  J <- length(p$qtime)
  withr::local_seed(5)
  ipcw <- matrix(runif(12 * J, 0.5, 2), 12, J)
  ref <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights)
  big <- matrix(runif(24 * (J + 2), 100, 200), 24, J + 2)
  big[1:12, 1:J] <- ipcw
  expect_identical(run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, big, p$weights), ref)
})

test_that("a zero column keeps B flat there; a NaN column fails and restarts below", {
  p <- make_problem(20, 2, 2, 6)
  J <- length(p$qtime)
  k <- J - 2  # 1-based column; the module counts from 0
  ipcw <- matrix(1, 20, J)
  ipcw[, k] <- 0
  r <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights)
  expect_true(any(r$console == "Warning: Matrix is rank-deficient, pseudo-inverse may be unstable."))
  expect_false(any(grepl("failed", r$console)))
  expect_identical(r$result$dB[k, ], c(0, 0))
  expect_identical(r$result$B[k, ], r$result$B[k + 1, ])
  expect_identical(r$result$B_int[, k], r$result$B_int[, k + 1])

  ipcw[, k] <- NaN
  r <- run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights)
  expect_identical(r$console[r$console != ""][1:2],
                   c(r$console[1], sprintf("Pseudo-inverse failed at time index j = %d", k - 1)))
  expect_match(r$console[1], "^Exception in pseudo-inverse calculation: ")
  expect_identical(r$result$B[k, ], c(0, 0))
  expect_identical(r$result$B_int[, k], rep(0, 20))
  # Below the failure every subject starts again from e = 1.
  expect_identical(r$result$B[k - 1, ], -r$result$dB[k - 1, ])
  expect_identical(r$result$B_int[, k - 1], -r$result$dB_int[, k - 1])
})

test_that("an ipcw too small to be read is refused after the other checks", {
  p <- make_problem(8, 2, 2, 7, J = 3)
  msg <- paste("Error: ipcw must have at least as many rows as TT has elements",
               "and at least as many columns as qtime has elements.")
  for (ipcw in list(matrix(1, 7, 3), matrix(1, 8, 2), matrix(1, 0, 0))) {
    expect_error(run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, ipcw, p$weights),
                 msg, fixed = TRUE, class = "Rcpp::exception")
  }
  # The checks on the other arguments come first.
  expect_error(run_ipcw(p$TT, p$Q, p$qtime, p$Z, p$W, matrix(1, 1, 1), p$weights[-1]),
               "Error: Length of weights does not match length of TT.", fixed = TRUE)
  # When it would never be read (no equations, no grid, no subjects), any
  # shape is accepted and the result is that of the plain estimator.
  W0 <- p$W[, 0, drop = FALSE]
  expect_identical(run_ipcw(p$TT, p$Q, p$qtime, p$Z, W0, matrix(0, 0, 0), p$weights),
                   run_qbridge(p$TT, p$Q, p$qtime, p$Z, W0, p$weights))
  expect_identical(run_ipcw(p$TT, p$Q, numeric(), p$Z, p$W, matrix(0, 0, 0), p$weights),
                   run_qbridge(p$TT, p$Q, numeric(), p$Z, p$W, p$weights))
  e0 <- numeric()
  expect_identical(run_ipcw(e0, e0, p$qtime, p$Z[0, ], p$W[0, ], matrix(0, 0, 0), e0),
                   run_qbridge(e0, e0, p$qtime, p$Z[0, ], p$W[0, ], e0))
})

test_that("ipcw conversion errors take their place in the conversion order", {
  p <- make_problem(5, 2, 2, 8, J = 2)
  ipcw_call <- function(W = p$W, ipcw = matrix(1, 5, 2), weights = p$weights, tol = 0) {
    .Call("_Selvarin_qbridge_IPCW", p$TT, p$Q, p$qtime, p$Z, W, ipcw, weights, tol,
          PACKAGE = "Selvarin")
  }
  type_msg <- "Not compatible with requested type: [type=character; target=double]."
  cases <- list(
    list(args = list(ipcw = 1:10), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(args = list(ipcw = as.data.frame(matrix(1, 5, 2))), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(ipcw = matrix("a", 5, 2), W = 1:3), class = "Rcpp::not_compatible",
         message = type_msg),
    list(args = list(weights = letters[1:5], ipcw = 1:10), class = "Rcpp::not_compatible",
         message = type_msg),
    list(args = list(ipcw = 1:10, tol = c(1, 2)), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    cnd <- tryCatch(do.call(ipcw_call, case$args), error = identity)
    expect_s3_class(cnd, case$class)
    expect_identical(conditionMessage(cnd), case$message)
  }
})
