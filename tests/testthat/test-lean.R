# Lean fits (keep = "coef"): no n x J matrices, and every method gives what
# it gives on the full fit.

test_that("a lean fit drops the n x J matrices and its methods match the full fit", {
  f <- cbind(Q, TT) ~ a + z1 | a + w1
  full <- qbridge(f, data = trunc_sim, weights = wt)
  lean <- qbridge(f, data = trunc_sim, weights = wt, keep = "coef")
  expect_identical(lean$keep, "coef")
  expect_false(any(c("dN", "risk_q", "B_int", "dB_int") %in% names(lean)))
  for (name in c("dB", "B", "B_numer", "B_denom", "qtime", "inputs", "n_risk", "n_entry",
                 "valid", "subjects")) {
    expect_identical(lean[[name]], full[[name]], label = name)
  }
  # Of order n (pZ + pW) + J pZ: the inputs and the covariates of the
  # weighted sample are most of it, then three vectors of length n (the
  # entries, the exits and q).
  n <- nrow(trunc_sim)
  J <- length(full$qtime)
  expect_lt(as.numeric(utils::object.size(lean)),
            as.numeric(utils::object.size(full$inputs)) +
              as.numeric(utils::object.size(full$covariates)) + 8 * 4 * J * 3 +
              8 * 3 * n + 20000)
  # Methods: the same output, text and numbers.
  lean$call <- full$call
  expect_identical(coef(lean), coef(full))
  expect_identical(as.data.frame(lean), as.data.frame(full))
  expect_identical(utils::capture.output(print(lean)), utils::capture.output(print(full)))
  expect_identical(utils::capture.output(summary(lean)), utils::capture.output(summary(full)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(lean))
  # The matrix interface too, and a bootstrap reads only the inputs.
  m <- qbridge_fit(full$inputs$risk_exit, full$inputs$Q, full$inputs$Z, full$inputs$W,
                   weights = full$inputs$weights, keep = "coef")
  expect_identical(m$B, full$B)
  b_full <- suppressMessages(suppressWarnings(qbridge_boot(full, R = 5, seed = 1)))
  b_lean <- suppressMessages(suppressWarnings(qbridge_boot(lean, R = 5, seed = 1)))
  expect_identical(b_lean$boot, b_full$boot)
})

test_that("a lean ipcw = \"outcome\" fit gives the full fit's curve, weights and bands", {
  skip_if_not_installed("survival")
  f <- survival::Surv(Q, TT, status) ~ z + x | z + x
  d <- Selvarin:::simulate_registry(300, seed = 3)
  full <- quietly(qbridge(f, data = d, ipcw = "outcome", ngrid = 40))
  lean <- quietly(qbridge(f, data = d, ipcw = "outcome", ngrid = 40, keep = "coef"))
  expect_identical(lean$censoring, full$censoring)
  expect_identical(fitted(lean), fitted(full))
  expect_identical(suppressWarnings(qbridge_survival(lean)),
                   suppressWarnings(qbridge_survival(full)))
  b_full <- suppressMessages(suppressWarnings(qbridge_boot(full, R = 5, seed = 1)))
  b_lean <- suppressMessages(suppressWarnings(qbridge_boot(lean, R = 5, seed = 1)))
  expect_identical(b_lean$boot, b_full$boot)
})
