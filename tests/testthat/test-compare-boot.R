# Bootstrap bands of the answers built from the weighted sample: a user's
# statistic bootstrapped by qbridge_boot(statistic = ), and the answers that
# later recompute every replicate's sample from the coefficients the fit
# kept, through the same statistic path.

# The survival probability at 1 and the share of z = 1 in the population.
boot_share_statistic <- function(s) {
  c(surv1 = sum(s$mass[s$time > 1 | !s$event]) / sum(s$mass),
    z1 = sum(s$mass[s$z == 1]) / sum(s$mass))
}

test_that("a user's statistic is bootstrapped, and a replay of the kept replicates gives the same bands", {
  skip_if_not_installed("survival")
  d <- sample_registry(200, seed = 7)
  fit <- fit_registry(d)
  b <- quietly(suppressMessages(qbridge_boot(fit, R = 16, seed = 3, statistic = boot_share_statistic)))
  st <- b$boot$statistic
  expect_identical(st$term, c("surv1", "z1"))
  expect_identical(st$estimate, unname(boot_share_statistic(quietly(qbridge_sample(fit)))))
  expect_identical(st$lower, unname(b$boot$bands$statistic$lower[, 1]))
  expect_true(all(st$lower <= st$estimate & st$estimate <= st$upper))
  expect_identical(b$boot$R_used[["statistic"]], 16L)
  # the B of the replicates is that of a bootstrap without the statistic
  plain <- suppressMessages(qbridge_boot(fit, R = 16, seed = 3))
  expect_identical(plain$boot$bands$B, b$boot$bands$B)
  expect_identical(plain$boot$replicates, b$boot$replicates)
  # rebuilt from the replicates kept, without refits: the same numbers
  recipe <- quietly(Selvarin:::user_statistic_recipe(fit, boot_share_statistic))
  replay <- Selvarin:::boot_replay(plain, recipe$recipe, recipe$estimate)
  expect_identical(replay$lower, unname(b$boot$bands$statistic$lower[, 1]))
  expect_identical(replay$upper, unname(b$boot$bands$statistic$upper[, 1]))
  expect_identical(replay$se, unname(b$boot$bands$statistic$se[, 1]))
  # S(1) of the statistic is the curve's, whose bands the bootstrap kept
  expect_equal(st$lower[1], quietly(qbridge_survival(b, times = 1))$lower, tolerance = 1e-12)
})

test_that("a statistic that fails in some replicates leaves them out of its bands, and says so", {
  d <- Selvarin:::simulate_truncated(60, "proxy", seed = 6)
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d))
  # fails where the resample holds subject 7 twice or more
  twice <- function(s) {
    if (sum(s$subject == 7) > 1) stop("subject 7 twice")
    sum(s$mass * s$time) / sum(s$mass)
  }
  drew_twice <- vapply(Selvarin:::boot_streams(8L, 20L), function(stream) {
    withr::local_preserve_seed()
    Selvarin:::boot_enter_stream(stream)
    sum(sample.int(60L, 60L, replace = TRUE) == 7L) > 1L
  }, logical(1))
  expect_true(any(drew_twice) && !all(drew_twice))
  expect_warning(b <- quietly(suppressMessages(qbridge_boot(fit, R = 20, seed = 8, statistic = twice))),
                 sprintf("on %d for `statistic`", 20L - sum(drew_twice)),
                 class = "qbridge_boot_failures")
  expect_identical(b$boot$R_used[["statistic"]], 20L - sum(drew_twice))
  expect_false(anyNA(b$boot$statistic))
  # refusals, before any replicate runs
  expect_error(qbridge_boot(fit, R = 5, statistic = "mean"), "`statistic` must be a function",
               class = "qbridge_error")
  expect_error(quietly(qbridge_boot(fit, R = 5, statistic = function(s) "a")),
               "must return a numeric vector.*character", class = "qbridge_error")
  expect_error(quietly(qbridge_boot(fit, R = 5, statistic = function(s) stop("my own"))), "my own")
})

test_that("curves by group, quantiles, restricted means and Cox coefficients get bands from the kept replicates", {
  skip_if_not_installed("survival")
  d <- sample_registry(200, seed = 3)
  fit <- fit_registry(d)
  b <- suppressMessages(qbridge_boot(fit, R = 20, seed = 9))
  inside <- function(est, lower, upper) all(lower <= est & est <= upper, na.rm = TRUE)

  at <- quietly(qbridge_survival(b, by = ~ z, times = c(0.5, 1, 2)))
  expect_named(at, c("time", "n.risk", "n.event", "cum.event", "surv", "std.err", "lower", "upper",
                     "strata"))
  expect_false(anyNA(at$lower))
  expect_true(inside(at$surv, at$lower, at$upper))
  expect_identical(attr(at, "bands")$R_used, 20L)
  # at its default times, every event time of the fit, the curve's band
  # gives the band at any other time
  by <- quietly(qbridge_survival(b, by = ~ z))
  expect_identical(by$time[by$strata == "z=1"], sort(unique(d$TT[d$status == 1])))
  expect_equal(as.list(summary(by, times = c(0.5, 1, 2))[names(at)]), as.list(at[names(at)]),
               tolerance = 1e-10)
  expect_snapshot(print(by, max_rows = 6))
  # quantiles: where the band falls to 1 - p, as survival forms them
  q <- quietly(quantile(by, c(0.25, 0.5)))
  expect_named(q, c("quantile", "lower", "upper"))
  expect_true(inside(q$quantile, q$lower, q$upper))
  z1 <- by[by$strata == "z=1", ]
  expect_identical(q$lower["z=1", "50"], z1$time[which(z1$lower <= 0.5)[1]])
  expect_identical(q$upper["z=1", "25"], z1$time[which(z1$upper <= 0.75)[1]])
  expect_identical(quietly(median(by))$upper, unname(q$upper[, "50"]))
  # at times of one's own the band's fall in between is unknown: no
  # quantile band, rather than one read at a few rows that can miss the
  # quantile itself
  for (coarse in list(at, summary(by, times = c(0.5, 1, 2)))) {
    m <- quietly(median(coarse))
    expect_identical(m$median, quietly(median(by))$median)
    expect_true(all(is.na(c(m$lower, m$upper))))
    expect_match(capture.output(print(coarse)), "median's band needs", all = FALSE)
  }

  r <- quietly(qbridge_rmst(b, tau = 2, by = ~ z))
  expect_named(r, c("term", "strata", "estimate", "std.err", "lower", "upper"))
  expect_true(inside(r$estimate, r$lower, r$upper))
  expect_identical(attr(r, "R_used"), 20L)

  cx <- quietly(qbridge_coxph(b, ~ z + x))
  expect_true(inside(cx$table$estimate, cx$table$lower, cx$table$upper))
  expect_equal(cx$table$hr.lower, exp(cx$table$lower))

  # broom's names, confint() and vcov() of the same replicates: the
  # covariance's diagonal is the bands' squared standard error
  tables <- list(rmst = list(x = r, std.err = r$std.err, lower = r$lower, upper = r$upper),
                 coxph = list(x = cx, std.err = cx$table$std.err, lower = cx$table$lower,
                              upper = cx$table$upper))
  for (name in names(tables)) {
    case <- tables[[name]]
    tidied <- generics::tidy(case$x)
    expect_identical(tidied$std.error, case$std.err, label = name)
    expect_identical(c(tidied$conf.low, tidied$conf.high), c(case$lower, case$upper), label = name)
    expect_identical(unname(confint(case$x)), unname(cbind(case$lower, case$upper)), label = name)
    expect_identical(colnames(confint(case$x)), c("2.5 %", "97.5 %"), label = name)
    expect_equal(unname(sqrt(diag(vcov(case$x)))), case$std.err, tolerance = 1e-12, label = name)
    expect_identical(generics::glance(case$x)$replicates.used, 20L, label = name)
  }
  # at another level, the intervals a bootstrap at that level with the same
  # seed gives; normal bands of a ratio on the log scale as in the table
  answers <- function(boot) {
    list(rmst = quietly(qbridge_rmst(boot, tau = 2, by = ~ z)),
         coxph = quietly(qbridge_coxph(boot, ~ z + x)))
  }
  at_90 <- answers(suppressMessages(qbridge_boot(fit, R = 20, seed = 9, level = 0.9)))
  normal <- lapply(c(0.95, 0.9), function(level) {
    answers(suppressMessages(qbridge_boot(fit, R = 20, seed = 9, level = level, type = "normal")))
  })
  limits <- function(x) unname(confint(x))
  for (name in names(tables)) {
    expect_identical(unname(confint(tables[[name]]$x, level = 0.9)), limits(at_90[[name]]),
                     label = name)
    expect_identical(colnames(confint(tables[[name]]$x, level = 0.9)), c("5 %", "95 %"))
    expect_equal(unname(confint(normal[[1]][[name]], level = 0.9)), limits(normal[[2]][[name]]),
                 tolerance = 1e-12, label = name)
  }
  expect_true("ratio" %in% r$term)
  # a level that is no probability, and a table that kept no replicates
  expect_error(confint(r, level = 95), "`level` must be a single probability",
               class = "qbridge_error")
  attr(r, "replicates") <- NULL
  expect_identical(unname(confint(r)), unname(cbind(r$lower, r$upper)))
  expect_error(confint(r, level = 0.9), "keeps its intervals at level 0.95 only",
               class = "qbridge_error")
  expect_named(generics::tidy(r), c("term", "strata", "estimate", "std.error", "conf.low",
                                    "conf.high"))
  expect_identical(rownames(confint(r))[3], "difference:z=1 vs z=0")
  expect_identical(generics::tidy(cx, exponentiate = TRUE)$conf.low, cx$table$hr.lower)
  expect_identical(rownames(vcov(cx)), c("z", "x"))
  unbanded <- quietly(qbridge_coxph(fit, ~ z + x))
  expect_error(vcov(unbanded), "no bootstrap covariance", class = "qbridge_error")
  expect_identical(generics::tidy(unbanded)$std.error, c(NA_real_, NA_real_))

  # a conditional curve is 1 at t0 in every replicate
  cond <- quietly(qbridge_survival(b, times = c(1, 2), start = 1))
  expect_identical(c(cond$std.err[1], cond$lower[1], cond$upper[1]), c(0, 1, 1))
})
