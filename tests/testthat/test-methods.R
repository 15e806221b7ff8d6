# print, summary, coef, as.data.frame and plot of "qbridge" fits, with and
# without an attached bootstrap.

methods_fit <- function() {
  qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = proxy_sim, weights = wt)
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
# the pseudo-inverse fail at grid times 2 and 5 (the grid matrices overflow)
# and leave grid time 3 with an all-zero, rank-deficient system.
failing_fit <- function() {
  d <- proxy_sim[1:60, ]
  qtime <- sort(unique(d$Q))[1:8]
  ipcw <- matrix(1, nrow(d), length(qtime))
  ipcw[, 3] <- 0
  ipcw[, c(2, 5)] <- 1e308
  suppressMessages(quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, qtime = qtime,
                                   ipcw = ipcw)))
}

# A fit whose pseudo-inverse failed at all three grid times: every grid
# matrix overflows.
all_failed_fit <- function() {
  d <- proxy_sim[1:30, ]
  suppressMessages(quietly(qbridge_fit(d$TT, d$Q, cbind(one = 2, a = d$a),
                                       cbind(one = 2, w = d$w1),
                                       qtime = sort(unique(d$Q))[2:4],
                                       ipcw = matrix(1e308, 30, 3))))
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
    print(all_failed_fit())
    summary(all_failed_fit())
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

test_that("NA at a failed grid time and every earlier one, in every method", {
  cases <- list(some = list(fit = failing_fit(), valid = rep(c(FALSE, TRUE), c(5, 3))),
                all = list(fit = all_failed_fit(), valid = rep(FALSE, 3)))
  for (name in names(cases)) {
    fit <- with_boot_fixture(cases[[name]]$fit)
    valid <- cases[[name]]$valid
    J <- length(fit$qtime)
    expect_identical(fit$valid, valid, label = name)
    B <- coef(fit)
    expect_true(all(is.na(B[!valid, ])), label = name)
    expect_identical(unname(unclass(B)[valid, , drop = FALSE]),
                     fit$B[which(valid), , drop = FALSE], label = name)
    for (band in c("lower", "upper", "se")) {
      expect_true(all(is.na(attr(B, band)[!valid, ])), label = paste(name, band))
    }
    df <- as.data.frame(fit)
    expect_identical(is.na(df$estimate), rep(!valid, ncol(fit$B)), label = name)
    expect_identical(is.na(df$lower), rep(!valid, ncol(fit$B)), label = name)
    tab <- summary(fit, times = fit$qtime)$table
    expect_identical(is.na(tab$estimate), rep(!valid, ncol(fit$B)), label = name)
    expect_identical(is.na(tab$std.err), rep(!valid, ncol(fit$B)), label = name)
    # The routine's own result is untouched.
    expect_false(anyNA(fit$B), label = name)
  }
})

test_that("summary reports B, n at risk and bands at the times asked for", {
  fit <- with_boot_fixture(methods_fit())
  J <- length(fit$qtime)
  # Default: quartiles of the grid after its first time.
  s <- summary(fit)
  expect_identical(unique(s$table$time),
                   unname(quantile(fit$qtime[-1], 0:4 / 4, type = 1)))
  # Times between grid times take the next grid time's B and risk set; after
  # the last grid time B is 0 and nobody is at risk.
  times <- c(fit$qtime[1], (fit$qtime[10] + fit$qtime[11]) / 2, fit$qtime[J], fit$qtime[J] + 1)
  tab <- summary(fit, times = times)$table
  expect_named(tab, c("time", "n.risk", "term", "estimate", "std.err", "lower", "upper"))
  a <- tab[tab$term == "a", ]
  expect_identical(a$time, times)
  expect_identical(a$estimate, c(fit$B[c(1, 11, J), 2], 0))
  expect_identical(a$n.risk, c(fit$n_risk[c(1, 11, J)], 0L))
  expect_identical(a$lower[1:3], unname(fit$boot$lower[c(1, 11, J), "a"]))
  expect_identical(a$std.err[1:3], unname(fit$boot$se[c(1, 11, J), "a"]))
  expect_snapshot(summary(fit, times = c(0.5, 1, 2)))
  expect_error(summary(fit, times = "1"), class = "qbridge_error")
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
  expect_named(df, c("time", "n.risk", "n.entry", "term", "estimate"))
  expect_identical(df$n.risk[df$term == "a"], fit$n_risk)
  expect_identical(df$n.entry[df$term == "a"], fit$n_entry)
  expect_identical(nrow(df), 3L * J)
  expect_identical(levels(df$term), fit$coef_names)
  expect_identical(df$estimate[df$term == "z1"], fit$B[1:J, 3])
  expect_identical(df$time[df$term == "a"], fit$qtime)

  boot <- with_boot_fixture(fit)
  dfb <- as.data.frame(boot)
  expect_named(dfb, c("time", "n.risk", "n.entry", "term", "estimate", "lower", "upper"))
  expect_identical(dfb$lower[dfb$term == "a"], unname(boot$boot$lower[, "a"]))
  expect_identical(dfb$upper[dfb$term == "z1"], unname(boot$boot$upper[, "z1"]))
})

test_that("tidy and glance give B with broom's names, NA where the fit has no estimate", {
  skip_if_not_installed("generics")
  fit <- with_boot_fixture(methods_fit())
  tidied <- generics::tidy(fit)
  expect_named(tidied, c("term", "time", "estimate", "std.error", "conf.low", "conf.high"))
  df <- as.data.frame(fit)
  expect_identical(tidied[c("term", "time", "estimate")], df[c("term", "time", "estimate")])
  expect_identical(tidied$std.error[tidied$term == "a"], unname(fit$boot$se[, "a"]))
  expect_identical(tidied$conf.low, df$lower)
  glanced <- generics::glance(fit)
  expect_identical(glanced[c("nobs", "grid.times", "failed.times", "replicates")],
                   data.frame(nobs = nrow(proxy_sim), grid.times = length(fit$qtime),
                              failed.times = 0L, replicates = 200L))
  failing <- failing_fit()
  expect_identical(is.na(generics::tidy(failing)$estimate), is.na(as.data.frame(failing)$estimate))
  expect_identical(generics::glance(failing)$failed.times, 2L)
})

# Runs `expr` on a null device and counts the calls of the graphics
# functions that start a panel (plot.new), draw a line or step function
# (plot.xy) and write in a margin (mtext).
recorded_calls <- function(expr) {
  graphics_ns <- asNamespace("graphics")
  funs <- c("plot.new", "plot.xy", "mtext")
  counts <- new.env()
  for (f in funs) {
    counts[[f]] <- 0L
    suppressMessages(trace(f, tracer = bquote(assign(.(f), get(.(f), envir = .(counts)) + 1L,
                                                  envir = .(counts))),
                           where = graphics_ns, print = FALSE))
  }
  on.exit(for (f in funs) suppressMessages(untrace(f, where = graphics_ns)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expr
  unlist(mget(funs, envir = counts))
}

test_that("plot draws one step panel per term and dashed bands when attached", {
  fit <- methods_fit()
  boot <- with_boot_fixture(fit)
  ops <- recorded_calls(expect_invisible(plot(fit)))
  expect_identical(ops[["plot.new"]], 3L)
  ops_a <- recorded_calls(plot(fit, terms = "a"))
  expect_identical(ops_a[["plot.new"]], 1L)
  ops_boot <- recorded_calls(plot(boot, terms = c(1, 3)))
  expect_identical(ops_boot[["plot.new"]], 2L)
  # Each panel has the estimate, and with a bootstrap two band lines.
  lines_in <- function(ops) ops[["plot.xy"]]
  expect_identical(lines_in(ops_boot), 3L * 2L)
  expect_identical(lines_in(recorded_calls(plot(boot, terms = c(1, 3), bands = FALSE))), 2L)
  # The numbers at risk above each panel, and a rug of the grid times.
  expect_identical(ops[["mtext"]], 3L)
  expect_identical(recorded_calls(plot(fit, risk = FALSE))[["mtext"]], 0L)
  # A fit that failed everywhere still draws its (empty) panels.
  ops_failed <- recorded_calls(plot(all_failed_fit()))
  expect_identical(ops_failed[["plot.new"]], 2L)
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
