# The plain estimator against hand-worked values and the plain-R reference.

test_that("a three-subject example matches the values worked out by hand", {
  # Grid t = 1 first: subject 3 has its event there (Q = 1), subjects 1 and 3
  # are at risk (Q <= 1 < TT), subject 2 is not (TT = 1).  With Z = W = 1 and
  # unit weights: B_numer = -1, B_denom = 2, dB = -1/2, B_int = 1/2 for all.
  # Then t = 0: subjects 1 and 2 have events and are at risk, each weighed by
  # e = exp(1/2): B_numer = -2e, B_denom = 2e, dB = -1, B = 1/2 + 1 = 3/2.
  r <- run_qbridge(TT = c(2, 1, 3), Q = c(0, 0, 1), qtime = c(0, 1),
                   Z = matrix(1, 3, 1), W = matrix(1, 3, 1), weights = c(1, 1, 1))
  e <- exp(0.5)
  expect_identical(r$console, character())
  expect_identical(r$result$dN, cbind(c(-1, -1, 0), c(0, 0, -1)))
  expect_identical(r$result$risk_q, cbind(c(1, 1, 0), c(1, 0, 1)))
  expect_equal(r$result$dB, matrix(c(-1, -0.5), 2, 1))
  expect_equal(r$result$B, matrix(c(1.5, 0.5, 0), 3, 1))
  expect_equal(r$result$B_int, cbind(rep(1.5, 3), rep(0.5, 3), 0))
  expect_equal(r$result$dB_int, cbind(rep(-1, 3), rep(-0.5, 3)))
  expect_equal(r$result$B_numer, -2 * e)
  expect_equal(r$result$B_denom, matrix(2 * e))
  expect_identical(names(r$result), c("dN", "risk_q", "dB", "B", "B_int", "dB_int",
                                      "B_numer", "B_denom", "qtime"))
})

test_that("the risk set is Q <= t < TT and an event is Q == t", {
  # Subject 2 is truncated at the grid time but its event time equals it.
  r <- run_qbridge(TT = c(2, 1), Q = c(0, 1), qtime = 1, Z = matrix(1, 2, 1),
                   W = matrix(1, 2, 1), weights = c(1, 1))
  expect_identical(r$result$dN, matrix(c(0, -1), 2, 1))
  expect_identical(r$result$risk_q, matrix(c(1, 0), 2, 1))
})

test_that("random problems agree with the plain-R reference", {
  cases <- list(
    list(n = 30, pZ = 2, pW = 2, seed = 1),
    list(n = 40, pZ = 3, pW = 3, seed = 2),
    list(n = 25, pZ = 2, pW = 4, seed = 3),  # more equations than coefficients
    list(n = 25, pZ = 3, pW = 1, seed = 4),  # under-determined: always rank-deficient
    list(n = 20, pZ = 1, pW = 1, seed = 5, unsorted = TRUE)
  )
  for (case in cases) {
    p <- make_problem(case$n, case$pZ, case$pW, case$seed)
    if (isTRUE(case$unsorted)) p$qtime <- c(p$qtime[c(3, 1, 2)], p$qtime[2], p$qtime[-(1:3)])
    got <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, p$tol)
    ref <- ref_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, p$tol)
    label <- paste("case", case$seed)
    # Everything upstream of the first pseudo-inverse is exact.
    expect_identical(got$result$dN, ref$result$dN, label = label)
    expect_identical(got$result$risk_q, ref$result$risk_q, label = label)
    expect_equal(got$result, ref$result, tolerance = 1e-9, label = label)
    expect_identical(got$console, ref$console, label = label)
  }
})

test_that("with one grid point every e is 1 and the accumulations are exact", {
  for (seed in 1:4) {
    p <- make_problem(50, 3, 3, seed, J = 1)
    p$weights[c(2, 7)] <- c(-0.7, 1e-300)
    got <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights)$result
    ref <- ref_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights, 0)$result
    expect_identical(got$B_numer, ref$B_numer)
    expect_identical(got$B_denom, ref$B_denom)
    expect_equal(got$B[1, ], -got$dB[1, ])
    expect_equal(got$B_int[, 1], -got$dB_int[, 1])
  }
})

test_that("degenerate sizes give the documented shapes and zeros", {
  p <- make_problem(6, seed = 7, J = 2)
  cases <- list(
    list(name = "no grid", qtime = numeric(), console = character()),
    list(name = "no subjects", n0 = TRUE,
         console = rep("Warning: Matrix is rank-deficient, pseudo-inverse may be unstable.", 2))
  )
  for (case in cases) {
    args <- p
    if (!is.null(case$qtime)) args$qtime <- case$qtime
    if (isTRUE(case$n0)) {
      args$TT <- args$Q <- args$weights <- numeric()
      args$Z <- args$Z[0, , drop = FALSE]
      args$W <- args$W[0, , drop = FALSE]
    }
    n <- length(args$TT); J <- length(args$qtime)
    r <- run_qbridge(args$TT, args$Q, args$qtime, args$Z, args$W, args$weights)
    expect_identical(r$console, case$console, label = case$name)
    res <- r$result
    expect_identical(lapply(res[1:8], dim),
                     list(dN = c(n, J), risk_q = c(n, J), dB = c(J, 2L), B = c(J + 1L, 2L),
                          B_int = c(n, J + 1L), dB_int = c(n, J), B_numer = NULL,
                          B_denom = c(2L, 2L)), label = case$name)
    for (nm in c("dB", "B", "B_int", "dB_int", "B_numer", "B_denom")) {
      expect_true(all(res[[nm]] == 0), label = paste(case$name, nm))
    }
  }
})

test_that("NaN and infinite values propagate exactly as the arithmetic does", {
  base <- make_problem(6, seed = 8, J = 3)
  at <- function(x, i, v) { x[i] <- v; x }
  # NaN times and grid points only switch off events and risk.
  r <- run_qbridge(at(base$TT, 1, NaN), at(base$Q, 2, NaN), at(base$qtime, 3, NaN),
                   base$Z, base$W, base$weights)$result
  expect_true(all(r$risk_q[1:2, ] == 0) && all(r$dN[2, ] == 0))
  expect_true(all(r$dN[, 3] == 0) && all(r$risk_q[, 3] == 0))
  # An infinite weight of a subject with neither an event nor risk at the only
  # grid time still poisons both accumulations (0 * Inf is NaN).
  p <- base
  p$qtime <- max(p$TT) + 1
  p$weights[4] <- Inf
  r <- run_qbridge(p$TT, p$Q, p$qtime, p$Z, p$W, p$weights)
  expect_true(all(is.nan(r$result$B_numer)) && all(is.nan(r$result$B_denom)))
  expect_match(r$console[1], "^Exception in pseudo-inverse calculation: ")
  expect_identical(r$console[2], "Pseudo-inverse failed at time index j = 0")
})
