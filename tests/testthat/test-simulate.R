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

# The proximal design: an unmeasured factor U drives entry and the event and
# is seen through the proxies z and w. Three designs cover U's three laws,
# the exponential and the Weibull event, and the observed covariate a.
proximal_cases <- list(
  A = c(Selvarin:::proximal_preset("A"), followup_max = 2),
  B = Selvarin:::proximal_preset("B"),
  two_point = list(tau = 4, alpha = 0.2, beta = 0.3, u_law = "two_point",
                   u_par = list(values = c(0, 2), prob = 0.3), sd_z = 0.6, sd_w = 0.3,
                   lambda = 0.4, gamma = 0.5, shape = 0.8, p_a = 0.4, beta_a = 0.25,
                   gamma_a = 0.6, censoring = 0.2)
)

# Monte Carlo of 200,000 candidates of the population, before truncation:
# every check is a mean whose error is within 4 of its standard errors.
# - S(t) is the share with T > t.
# - P(Q < s | u, a): the residual 1(Q < s) - p_entry(s, u, a) has mean 0,
#   and so has u times it (which a wrong beta would not give).
# - the bridge: E[exp((1, [a,] z)' B+(s)) 1(Q < s)] = E[E[exp(Z'B+) | U, a]
#   P(Q < s | U, a)] = 1. Without the term -(beta (tau - s))^2 sd_z^2 / 2
#   of the intercept, this mean is exp((beta (tau - s))^2 sd_z^2 / 2), 1.05
#   to 1.3 here at s = 1.
# - the follow-up after entry has the survival function followup_surv
#   (design A administrative, B none, two_point exponential).
for (name in names(proximal_cases)) {
  test_that(paste("the truth of the proximal design", name, "describes its population"), {
    design <- do.call(Selvarin:::proximal_design, proximal_cases[[name]])
    truth <- Selvarin:::proximal_truth(design)
    set.seed(11)
    m <- 2e5
    pop <- Selvarin:::proximal_population(m, design)
    within <- function(x, target) {
      abs(mean(x) - target) < 4 * stats::sd(x) / sqrt(length(x))
    }
    for (t in c(0.5, 1, 2, 4)) {
      expect_true(within(pop$T > t, truth$surv(t)), label = paste("S at", t))
    }
    Z <- cbind(1, if (design$has_a) pop$a, pop$z)
    for (s in c(0.5, 1, 2, 3)) {
      entered <- pop$Q < s
      r <- entered - truth$p_entry(s, pop$u, pop$a)[, 1]
      expect_true(within(r, 0) && within(pop$u * r, 0), label = paste("P(Q < s | u) at", s))
      expect_true(within(exp(drop(Z %*% t(truth$B(s)))) * entered, 1),
                  label = paste("the bridge at", s))
    }
    if (all(pop$C == Inf)) {
      expect_identical(truth$followup_surv(c(0, 1, 100)), c(1, 1, 1))
    } else {
      expect_true(within(pop$C > 1, truth$followup_surv(1)))
    }
  })
}

# The bridge identity E[exp(Z'B+(s)) | U = u, a] P(Q < s | U = u, a) = 1 by
# quadrature over the Gaussian noise of z, at several u, a and s; and B+ is
# 0 from tau on and at s <= 0, where the identity has nothing to hold.
test_that("the closed-form bridge of the proximal design has mean 1 / P(Q < s | U)", {
  for (name in names(proximal_cases)) {
    design <- do.call(Selvarin:::proximal_design, proximal_cases[[name]])
    truth <- Selvarin:::proximal_truth(design)
    for (s in c(0.01, 1, 2.5, design$tau - 0.5)) {
      B <- truth$B(s)
      for (a in if (design$has_a) c(0, 1) else 0) {
        for (u in c(0, 0.5, 1.7)) {
          mean_bridge <- stats::integrate(function(e) {
            exp(B[1] + (if (design$has_a) B[2] * a else 0) + B[ncol(B)] * (u + e)) *
              stats::dnorm(e, sd = design$sd_z)
          }, -12 * design$sd_z, 12 * design$sd_z, rel.tol = 1e-10)$value
          expect_equal(mean_bridge * truth$p_entry(s, u, a)[1, 1], 1, tolerance = 1e-7)
        }
      }
    }
    expect_true(all(truth$B(c(0, design$tau, design$tau + 1)) == 0))
  }
})

# The presets are registries: entries spread over ten years, follow-up at
# most 2 after entry, and 60% or more censored at the study's close.
test_that("the proximal presets censor most subjects and spread entries beyond follow-up", {
  for (design in c("A", "B")) {
    d <- Selvarin:::simulate_proximal(20000, design, seed = 5)
    expect_gt(mean(d$status == 0), 0.6)
    expect_true(all(d$TT > d$Q & d$TT - d$Q <= 2))
    expect_gt(mean(d$Q > 2), 0.25)
    expect_gt(quantile(d$Q, 0.9), 5)
    expect_named(d, c("Q", "TT", "status", "z", "w", "u"))
    d <- Selvarin:::simulate_proximal(100, design, followup_max = NULL, seed = 5)
    expect_true(all(d$status == 1))
  }
})

test_that("proximal designs whose entry hazard can be negative are refused", {
  cases <- list(
    list(args = list(alpha = -0.1), arg = "alpha"),
    list(args = list(beta = -0.1, u_law = "gamma"), arg = "alpha"),
    list(args = list(beta = -1, u_par = list(min = 0, max = 2)), arg = "alpha"),
    list(args = list(p_a = 0.5, beta_a = -0.2), arg = "alpha"),
    list(args = list(u_par = list(mean = 1)), arg = "u_par"),
    list(args = list(u_law = "normal"), arg = "u_law"),
    list(args = list(sd_z = 0), arg = "sd_z"),
    list(args = list(p_a = 1), arg = "p_a")
  )
  for (case in cases) {
    err <- expect_error(do.call(Selvarin:::simulate_truncated, c(list(10, "proximal"), case$args)),
                        class = "qbridge_error")
    expect_identical(err$arg, case$arg)
  }
})

# The q-bridge with the two proxies recovers the true curve of the proximal
# presets without censoring. Noise, from bench/proximal-recovery.R (100 data
# sets of n = 8000 on 200 grid times): the error of S(t) at t = 0.5, 1, 2,
# 3, 5 has standard deviation 0.018, 0.021, 0.022, 0.019, 0.012 (A) and
# 0.012, 0.021, 0.027, 0.026, 0.018 (B), and mean within 0.007 of 0. The
# test averages 4 data sets (halving those) with a tolerance of 4 halved
# standard deviations; the delayed-entry Kaplan-Meier curve is off by more
# than that (by 0.09 to 0.11 at t = 1 to 3 in A, 0.056 at t = 2 and 3 in B).
proximal_recovery <- list(
  A = c(0.04, 0.045, 0.045, 0.04, 0.025),
  B = c(0.025, 0.045, 0.055, 0.055, 0.035)
)

test_that("qbridge(~ z | w) recovers the true curve of the proximal presets", {
  skip_if_not_installed("survival")
  times <- c(0.5, 1, 2, 3, 5)
  for (design in names(proximal_recovery)) {
    errors <- vapply(1:4, function(i) {
      d <- Selvarin:::simulate_proximal(8000, design, followup_max = NULL, seed = 800 + i)
      truth <- attr(d, "truth")$surv(times)
      fit <- quietly(qbridge(cbind(Q, TT) ~ z | w, data = d, ngrid = 200))
      km <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d, timefix = FALSE)
      c(qbridge_survival(fit, times = times)$surv - truth,
        summary(km, times = times)$surv - truth)
    }, numeric(10))
    error <- rowMeans(errors)
    tolerance <- proximal_recovery[[design]]
    expect_true(all(abs(error[1:5]) < tolerance),
                label = paste(design, paste(signif(error[1:5], 2), collapse = " ")))
    expect_true(any(error[6:10] > tolerance), label = paste(design, "the Kaplan-Meier curve"))
  }
})

test_that("the figures quoted in ?trunc_sim are those of the data", {
  skip_if_not_installed("survival")
  d <- trunc_sim
  expect_equal(round(100 * mean(d$Q == 0)), 57)
  expect_identical(length(unique(d$Q)), 189L)
  times <- c(0.5, 1, 2, 3, 5)
  truth <- attr(Selvarin:::simulate_proximal(10, "A", followup_max = NULL, p_a = 0.5,
                                             beta_a = 0.05, gamma_a = 0.5), "truth")$surv(times)
  curve <- function(f) {
    qbridge_survival(quietly(qbridge(f, data = d, weights = wt)), times = times)$surv
  }
  km <- survival::survfit(survival::Surv(Q, TT, rep(1, nrow(d))) ~ 1, data = d, weights = wt)
  table <- cbind(truth, curve(cbind(Q, TT) ~ a + z1 | a + w1),
                 curve(cbind(Q, TT) ~ a + z1 | a + z1), summary(km, times = times)$surv)
  expect_equal(round(table, 3), cbind(c(0.731, 0.548, 0.327, 0.207, 0.093),
                                      c(0.758, 0.601, 0.354, 0.227, 0.107),
                                      c(0.792, 0.648, 0.420, 0.282, 0.140),
                                      c(0.808, 0.673, 0.453, 0.309, 0.157)),
               ignore_attr = TRUE)
})
