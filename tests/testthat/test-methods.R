# print, summary, coef, as.data.frame and plot of "qbridge" fits, with and
# without an attached bootstrap.

methods_fit <- function() {
  qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
}

# A hand-built bootstrap component in the documented shape (a fixture: the
# numbers are not the output of any resampling). Bands are the estimate
# -/+ (0.1 + 10% of its size), standard errors half of that width.
with_boot_fixture <- function(fit) {
  J <- length(fit$qtime)
  B <- fit$B[seq_len(J), , drop = FALSE]
  half <- 0.1 + 0.1 * abs(B)
  named <- function(m) {
    colnames(m) <- fit$coef_names
    m
  }
  fit$boot <- list(R = 200L, R_ok = 198L, n_failed = 2L, level = 0.95,
                   type = "percentile", seed = 42L,
                   lower = named(B - half), upper = named(B + half), se = named(half / 2),
                   diagnostics = "2 of 200 replicates failed at every grid time")
  fit
}

# The noisy fixture of test-fit.R in formula form: censoring weights that make
# the pseudo-inverse fail at grid times 2 and 5 and leave grid time 3 with an
# all-zero, rank-deficient system.
failing_fit <- function() {
  d <- trunc_sim[1:60, ]
  qtime <- sort(unique(d$Q))[1:8]
  ipcw <- matrix(1, nrow(d), length(qtime))
  ipcw[, 3] <- 0
  ipcw[, c(2, 5)] <- NaN
  quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, qtime = qtime, ipcw = ipcw))
}

test_that("print and summary show sizes, failures, coefficients and bands", {
  fit <- methods_fit()
  expect_snapshot({
    print(fit)
    summary(fit)
  })
  expect_snapshot({
    print(failing_fit())
    summary(failing_fit())
  })
  expect_snapshot({
    print(with_boot_fixture(fit), times = 3)
    summary(with_boot_fixture(fit))
  })
  expect_output(expect_invisible(print(fit)), "q-bridge fit")
})

test_that("print reports the rows that na.action dropped", {
  d <- trunc_sim
  d$z1[c(2, 9)] <- NA
  fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d)
  expect_output(print(fit), "2 observations deleted due to missingness")
  expect_output(print(summary(fit)), "2 observations deleted due to missingness")
})

test_that("coef gives B at the grid times with names, times and bands", {
  fit <- methods_fit()
  J <- length(fit$qtime)
  B <- coef(fit)
  expect_identical(dim(B), c(J, 3L))
  expect_identical(colnames(B), c("(Intercept)", "a", "z1"))
  expect_identical(attr(B, "time"), fit$qtime)
  expect_identical(rownames(B)[c(1, J)], c("0.00", "3.00"))
  expect_identical(unname(unclass(B)[, 1:3]), fit$B[1:J, ])
  expect_null(attr(B, "lower"))

  boot <- with_boot_fixture(fit)
  Bb <- coef(boot)
  expect_identical(unname(attr(Bb, "lower")), unname(boot$boot$lower))
  expect_identical(unname(attr(Bb, "upper")), unname(boot$boot$upper))
  expect_identical(unname(attr(Bb, "se")), unname(boot$boot$se))
  expect_identical(dimnames(attr(Bb, "lower")), dimnames(B))
  expect_identical(attr(Bb, "level"), 0.95)
  expect_identical(attr(Bb, "type"), "percentile")
})

test_that("as.data.frame is long: one row per grid time and term", {
  fit <- methods_fit()
  J <- length(fit$qtime)
  df <- as.data.frame(fit)
  expect_named(df, c("time", "term", "estimate"))
  expect_identical(nrow(df), 3L * J)
  expect_identical(levels(df$term), fit$coef_names)
  expect_identical(df$estimate[df$term == "z1"], fit$B[1:J, 3])
  expect_identical(df$time[df$term == "a"], fit$qtime)

  boot <- with_boot_fixture(fit)
  dfb <- as.data.frame(boot)
  expect_named(dfb, c("time", "term", "estimate", "lower", "upper"))
  expect_identical(dfb$lower[dfb$term == "a"], unname(boot$boot$lower[, "a"]))
  expect_identical(dfb$upper[dfb$term == "z1"], unname(boot$boot$upper[, "z1"]))
})

# Draws on a null device with a display list and returns the recorded calls'
# names, so that the panels and lines drawn can be counted.
recorded_calls <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  expr
  vapply(grDevices::recordPlot()[[1]], function(op) {
    name <- op[[2]][[1]]
    if (is.character(name)) name else name$name
  }, "")
}

test_that("plot draws one step panel per term and dashed bands when attached", {
  fit <- methods_fit()
  boot <- with_boot_fixture(fit)
  ops <- recorded_calls(expect_invisible(plot(fit)))
  expect_identical(sum(ops == "C_plot_new"), 3L)
  ops_a <- recorded_calls(plot(fit, terms = "a"))
  expect_identical(sum(ops_a == "C_plot_new"), 1L)
  ops_boot <- recorded_calls(plot(boot, terms = c(1, 3)))
  expect_identical(sum(ops_boot == "C_plot_new"), 2L)
  # Each panel has the estimate, and with a bootstrap two band lines.
  lines_in <- function(ops) sum(ops == "C_plotXY")
  expect_identical(lines_in(ops_boot), 3L * 2L)
  expect_identical(lines_in(recorded_calls(plot(boot, terms = c(1, 3), bands = FALSE))), 2L)
  # par() is restored.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par("mfrow")
  plot(fit)
  expect_identical(graphics::par("mfrow"), before)

  expect_snapshot(error = TRUE, {
    plot(fit, terms = "b")
    plot(fit, terms = 4)
  })
})

test_that("the methods cope with an empty grid and with Z without columns", {
  d <- trunc_sim[1:30, ]
  cases <- list(
    empty_grid = qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$w1), qtime = numeric(0)),
    no_coefficients = quietly(qbridge_fit(d$TT, d$Q, matrix(0, 30, 0), cbind(1, d$w1),
                                          qtime = sort(unique(d$Q))[1:3]))
  )
  for (name in names(cases)) {
    fit <- cases[[name]]
    J <- length(fit$qtime)
    expect_output(print(fit), "q-bridge fit", label = name)
    expect_output(print(summary(fit)), "Subjects: 30", label = name)
    expect_identical(dim(coef(fit)), c(J, ncol(fit$B)), label = name)
    expect_identical(nrow(as.data.frame(fit)), J * ncol(fit$B), label = name)
  }
  expect_identical(cases$no_coefficients$coef_names, character())
  expect_identical(cases$no_coefficients$failed, 1:3)
  expect_output(print(cases$empty_grid), "The grid is empty")
  expect_error(plot(cases$empty_grid), "empty grid")
})
