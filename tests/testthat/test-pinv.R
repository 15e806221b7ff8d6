# The guarded pseudo-inverse has no R entry of its own; it is reached through
# the estimator with one grid point, where system_problem() builds any system
# B_denom = A with right-hand side B_numer = b, so that dB = pinv(A) %*% b on
# success and 0 with a failure line otherwise.

rank_warning <- "Warning: Matrix is rank-deficient, pseudo-inverse may be unstable."
failure_line <- "Pseudo-inverse failed at time index j = 0"

test_that("the pseudo-inverse step succeeds, warns and fails as documented", {
  cases <- list(
    list(name = "1 x 1 holding 4", A = matrix(4), tol = 0, console = character(),
         Minv = matrix(0.25)),
    list(name = "3 x 2 of full column rank", A = rbind(c(1, 0), c(0, 1), c(0, 0)), tol = 0,
         console = character(), Minv = rbind(c(1, 0, 0), c(0, 1, 0))),
    list(name = "rank-deficient diagonal", A = diag(c(2, 0)), tol = 0,
         console = rank_warning, Minv = diag(c(0.5, 0))),
    list(name = "all zero", A = matrix(0, 2, 3), tol = 0,
         console = rank_warning, Minv = matrix(0, 3, 2)),
    list(name = "tolerance above the largest singular value", A = diag(c(2, 1)), tol = 5,
         console = rank_warning, Minv = matrix(0, 2, 2)),
    list(name = "nearly singular, default tolerance keeps both", A = diag(c(1, 1e-12)), tol = 0,
         console = character(), Minv = diag(c(1, 1e12))),
    list(name = "nearly singular, user tolerance drops one", A = diag(c(1, 1e-12)), tol = 1e-6,
         console = rank_warning, Minv = diag(c(1, 0)))
  )
  for (case in cases) {
    b <- seq_len(nrow(case$A))
    p <- system_problem(case$A, b)
    r <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, case$tol)
    expect_identical(r$result$B_denom, case$A, label = case$name)
    expect_identical(r$console, case$console, label = case$name)
    expect_equal(drop(r$result$dB), drop(case$Minv %*% b), tolerance = 1e-12, label = case$name)
    expect_equal(r$result$B[1, ], -r$result$dB[1, ], label = case$name)
  }
})

test_that("failures of the library steps become one exception line and a failure line", {
  cases <- list(
    list(name = "NaN in the matrix", A = matrix(c(1, NaN, 0, 1), 2), tol = 0),
    list(name = "infinite entry", A = matrix(c(1, Inf, 0, 1), 2), tol = 0),
    list(name = "negative tolerance", A = diag(c(2, 1)), tol = -1)
  )
  for (case in cases) {
    p <- system_problem(case$A)
    r <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, case$tol)
    # The exception text belongs to the linear-algebra library; only the
    # module's own prefix is pinned.
    expect_length(r$console, 2)
    expect_match(r$console[1], "^Exception in pseudo-inverse calculation: .+$", label = case$name)
    expect_identical(r$console[2], failure_line, label = case$name)
    expect_identical(r$result$dB, matrix(0, 1, 2), label = case$name)
    expect_identical(r$result$B, matrix(0, 2, 2), label = case$name)
  }
})

test_that("an empty system is skipped with its own line at every grid index", {
  pr <- make_problem(8, seed = 3, J = 3)
  cases <- list(
    list(name = "W without columns", Z = pr$Z, W = pr$W[, 0, drop = FALSE]),
    list(name = "Z without columns", Z = pr$Z[, 0, drop = FALSE], W = pr$W)
  )
  for (case in cases) {
    for (tol in c(0, -1, NaN)) {
      r <- run_qbridge(pr$TT, pr$Q, pr$qtime, case$Z, case$W, pr$weights, tol)
      expected <- as.vector(rbind("Matrix is empty, skipping pseudo-inverse.",
                                  sprintf("Pseudo-inverse failed at time index j = %d", 2:0)))
      expect_identical(r$console, expected, label = case$name)
      expect_true(all(r$result$B == 0) && all(r$result$B_int == 0), label = case$name)
    }
  }
})
