# The follow-up window of a censored fit and the candidates' spread beyond
# it (R/followup-window.R), against the simulator's truth: in the proximal
# registries the default outcome model is wrong beyond the follow-up and the
# candidates disagree there; where entry is independent of the event given
# Z they agree.

# The beyond-follow-up warnings that `expr` raised, the others muffled.
beyond_followup <- function(expr) {
  caught <- list()
  value <- withCallingHandlers(expr,
    qbridge_beyond_followup = function(w) {
      caught[[length(caught) + 1L]] <<- w
      invokeRestart("muffleWarning")
    },
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage"))
  list(value = value, warnings = caught)
}

proxy_fit <- function(d) {
  beyond_followup(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                          ipcw = "outcome", ngrid = 100))$value
}

test_that("in proximal registries every answer warns once, with the window and the figures", {
  skip_if_not_installed("survival")
  # the population's earliest entry is 0 and follow-up after entry is
  # uniform on (0, followup_max): the true window ends at followup_max. In
  # design A the proxy and the entry time tell the outcome models apart
  # (Wald p 0.001 and below); in design B they often do not at n = 2000, and
  # the warning stays quiet there (bench/README.md gives its rates)
  cases <- data.frame(design = c("A", "A"), followup_max = c(2, 1.5))
  for (i in seq_len(nrow(cases))) {
    d <- Selvarin:::simulate_proximal(2000, cases$design[i],
                                      followup_max = cases$followup_max[i], seed = 21)
    fit <- proxy_fit(d)
    spread <- Selvarin:::followup_spread(fit)
    expect_lt(abs(spread$start - cases$followup_max[i]), 0.01)
    expect_identical(spread$labels, c("outcome ~ z", "outcome ~ z + w + entry"))
    expect_identical(spread$excluded, c(km = "not supported by the follow-up"))

    times <- c(0.5, 1, spread$start + c(0.5, 1.5))
    got <- beyond_followup(qbridge_survival(fit, times = times))
    s <- got$value
    expect_length(got$warnings, 1L)
    w <- got$warnings[[1L]]
    expect_s3_class(w, "qbridge_diagnostics")
    expect_match(conditionMessage(w), sprintf("beyond t = %s", signif(spread$start, 3)),
                 fixed = TRUE)
    expect_match(conditionMessage(w),
                 "further apart than 2 times their noise at [1-9][0-9]* of the [0-9]+ times compared")
    expect_gt(spread$exceeds, 0L)
    expect_true(any(vapply(attr(s, "diagnostics"), inherits, TRUE,
                           "qbridge_beyond_followup")))

    expect_identical(s$identified, times <= spread$start)
    expect_true(all(s$spread.low <= s$surv & s$surv <= s$spread.high))
    expect_true(all(s$spread.high - s$spread.low > 0))
    # summary() at other times gives the columns a new curve gives there
    at <- c(0.7, spread$start + 1)
    expect_equal(as.data.frame(summary(s, times = at))[c("identified", "spread.low", "spread.high")],
                 as.data.frame(beyond_followup(qbridge_survival(fit, times = at))$value)[
                   c("identified", "spread.low", "spread.high")])
    # the other answers carry it too
    expect_length(beyond_followup(qbridge_rmst(fit, tau = 3))$warnings, 1L)
    expect_length(beyond_followup(quantile(s, 0.5))$warnings, 1L)
    expect_match(paste(capture.output(print(fit)), collapse = " "),
                 "Follow-up window: up to t = .* more\\s+than\\s+twice\\s+their\\s+noise")
  }
})

test_that("the candidates agree where entry is independent of the event given Z", {
  skip_if_not_installed("survival")
  # with Z = W the candidates are kept only when asked for
  withr::local_options(Selvarin.followup_spread = TRUE)
  cases <- list(
    # registry_sim: administrative censoring, km has no support
    list(data = registry_sim, ipcw = "outcome", window = 2,
         labels = c("outcome ~ z + x", "outcome ~ z + x + entry"), km = "left out"),
    # exponential follow-up: km has support and is a candidate, here the
    # fit's own treatment
    list(data = Selvarin:::simulate_truncated(2000, "additive", censoring = 0.3, seed = 4),
         ipcw = "km", window = Inf,
         labels = c("km", "outcome ~ z + x", "outcome ~ z + x + entry"), km = "in"))
  for (case in cases) {
    got <- beyond_followup({
      fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = case$data,
                     ipcw = case$ipcw, ngrid = 100)
      s <- qbridge_survival(fit, times = c(0.5, 1, 2, 3, 5))
    })
    expect_length(got$warnings, 0L)
    spread <- Selvarin:::followup_spread(fit)
    expect_identical(spread$labels, case$labels)
    expect_false(spread$disagree)
    if (is.finite(case$window)) expect_lt(abs(spread$start - case$window), 0.01)
    # at every time, inside the window too, the candidates are within
    # twice their noise of each other
    expect_lt(max((spread$high - spread$low) / spread$noise), 2)
    if (case$km == "left out") {
      expect_named(spread$excluded, "km")
      expect_match(paste(capture.output(print(s)), collapse = " "),
                   "apart .*:\\s+within\\s+twice\\s+their\\s+noise")
    } else {
      # follow-up without an end: the window holds every event time
      expect_gt(spread$start, max(case$data$TT[case$data$status == 1]))
    }
  }
})

test_that("a spread beyond the binomial noise is no disagreement when the wide model's terms have no effect", {
  skip_if_not_installed("survival")
  withr::local_options(Selvarin.followup_spread = TRUE)
  # registry_sim's design: entry independent of the event given z and x, so
  # the entry time's coefficient is noise, which the binomial figure leaves
  # out; in this registry the two outcome models' curves are further apart
  # than it at several times beyond the window
  d <- Selvarin:::simulate_registry(2000, seed = 5001)
  got <- beyond_followup({
    fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                   ipcw = "outcome", ngrid = 100)
    qbridge_survival(fit, times = c(1, 3))
  })
  spread <- Selvarin:::followup_spread(fit)
  expect_gt(spread$exceeds, 0L)
  expect_identical(spread$terms, "entry")
  expect_gt(spread$terms_p, 0.05)
  expect_false(spread$disagree)
  expect_length(got$warnings, 0L)
})

test_that("with a bootstrap the noise is the curve's bootstrap standard error", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_proximal(1000, "A", seed = 22)
  fit <- proxy_fit(d)
  boot <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = 30, seed = 1)))
  spread <- Selvarin:::followup_spread(boot)
  expect_identical(spread$noise_kind, "bootstrap")
  k <- spread$worst
  s <- beyond_followup(qbridge_survival(boot, times = spread$times[k]))$value
  expect_equal(spread$noise[k], s$std.err)
  expect_false(isTRUE(all.equal(spread$noise, Selvarin:::followup_spread(fit)$noise)))
})

test_that("fits without censored subjects, and the option, keep no candidates", {
  skip_if_not_installed("survival")
  plain <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt, ngrid = 80)
  expect_null(plain$followup)
  all_events <- beyond_followup(qbridge(survival::Surv(Q, TT, rep(1, nrow(trunc_sim))) ~
                                          a + z1 | a + w1, data = trunc_sim, ipcw = "outcome",
                                        ngrid = 80))$value
  expect_null(all_events$followup)

  # by default a censored fit with Z = W keeps none: its refits stay one fit
  by_default <- beyond_followup(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
                                        data = registry_sim, ipcw = "outcome", ngrid = 100))
  expect_null(by_default$value$followup)

  old <- options(Selvarin.followup_spread = "yes")
  on.exit(options(old))
  d <- Selvarin:::simulate_proximal(1000, "A", seed = 21)
  expect_error(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ipcw = "outcome",
                       ngrid = 50),
               class = "qbridge_error", regexp = "Selvarin.followup_spread must be \"proxies\"")
  options(Selvarin.followup_spread = FALSE)
  fit <- proxy_fit(d)
  expect_null(fit$followup)
  got <- beyond_followup(qbridge_survival(fit, times = c(1, 3)))
  expect_length(got$warnings, 0L)
  expect_null(got$value$spread.low)
})
