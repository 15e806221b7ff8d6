# The simulator's known truth and the bundled data sets.

# The truth must describe the draws: the survival curve weighted with the
# true entry probabilities and censoring weights (oracle_survival()) is
# within 4 of its standard errors of the true curve at every time. With
# 100,000 subjects these are 0.0004 to 0.003 (0.005 at most is asked, so
# that the check keeps its power): a coefficient of the event hazard or of
# the entry hazard 10% off, or a wrong survival function of the follow-up,
# moves the curve by more.
oracle_cases <- list(
  list(label = "the additive design", times = c(0.25, 0.5, 1, 2),
       draw = function() Selvarin:::simulate_truncated(1e5, "additive", seed = 1)),
  list(label = "the additive design with exponential censoring", times = c(0.25, 0.5, 1, 2),
       draw = function() Selvarin:::simulate_truncated(1e5, "additive", censoring = 0.5,
                                                       seed = 2)),
  list(label = "the registry's design without censoring", times = c(0.5, 1, 2, 3, 5),
       draw = function() Selvarin:::simulate_registry(1e5, followup_max = NULL, seed = 3))
)

for (case in oracle_cases) {
  test_that(paste("the truth describes the draws of", case$label), {
    s <- oracle_survival(case$draw(), case$times)
    expect_true(all(abs(s$surv - s$truth) < 4 * s$se),
                label = paste(format(s$surv - s$truth, digits = 2), collapse = " "))
    expect_true(all(s$se < 0.005))
  })
}

# With events all but impossible (lambda = 1e-6), every exit is the end of
# follow-up, so TT - Q is a sample of the follow-up C itself. Its empirical
# distribution function is within 1.95 / sqrt(n) of 1 - truth$followup_surv
# (the 0.1% critical value of the Kolmogorov-Smirnov distance); a wrong
# rate or bound moves it by far more.
followup_cases <- list(
  list(label = "exponential", args = list(censoring = 0.5), bound = Inf),
  list(label = "uniform on (0, 2)", args = list(followup_max = 2), bound = 2)
)

for (case in followup_cases) {
  test_that(paste("the follow-up after entry is", case$label), {
    n <- 5000
    d <- do.call(Selvarin:::simulate_truncated,
                 c(list(n, "additive", lambda = 1e-6, seed = 4), case$args))
    expect_true(all(d$status == 0))
    u <- sort(d$TT - d$Q)
    cdf <- 1 - attr(d, "truth")$followup_surv(u)
    ks <- max(pmax(seq_len(n) / n - cdf, cdf - (seq_len(n) - 1) / n))
    expect_lt(ks, 1.95 / sqrt(n))
    expect_lte(max(u), case$bound)
  })
}

test_that("censoring and followup_max are refused together or out of range", {
  cases <- list(
    list(args = list(censoring = 0.3, followup_max = 2), arg = "censoring"),
    list(args = list(followup_max = 0), arg = "followup_max"),
    list(args = list(followup_max = Inf), arg = "followup_max"),
    list(args = list(followup_max = c(1, 2)), arg = "followup_max"),
    list(args = list(followup_max = "2"), arg = "followup_max")
  )
  for (case in cases) {
    err <- expect_error(do.call(Selvarin:::simulate_truncated, c(list(10, "additive"), case$args)),
                        class = "qbridge_error")
    expect_identical(err$arg, case$arg)
  }
})

test_that("the bundled data sets are what their scripts in data-raw/ make", {
  expect_identical(trunc_sim, Selvarin:::bundled_trunc_sim())
  expect_identical(registry_sim, Selvarin:::bundled_registry_sim())
})

test_that("the figures quoted in ?registry_sim are those of the data", {
  skip_if_not_installed("survival")
  d <- registry_sim
  expect_equal(round(100 * mean(d$status == 0), 1), 64.7)
  expect_equal(round(100 * mean(d$Q == 0)), 47)
  expect_true(all(d$TT > d$Q & d$TT - d$Q <= 2))
  times <- c(0.5, 1, 2, 3, 5)
  truth <- attr(Selvarin:::simulate_registry(10), "truth")$surv(times)
  km <- function(f) summary(survival::survfit(f, data = d), times = times)$surv
  table <- cbind(truth, km(survival::Surv(Q, TT, status) ~ 1), km(survival::Surv(TT, status) ~ 1))
  expect_equal(round(table, 3), cbind(c(0.688, 0.487, 0.260, 0.148, 0.055),
                                      c(0.765, 0.635, 0.390, 0.241, 0.072),
                                      c(0.888, 0.828, 0.727, 0.669, 0.518)),
               ignore_attr = TRUE)
})
