# Diagnostics of the subjects' weights: q below 1 (an entry probability above
# 1) after a fit, and the concentration of the masses of a weighted estimate.

# 40 subjects of the simulator whose fit with W = Z, so that q is an inverse
# probability of entry, has four q below 1, the smallest about 0.61.
low_q_fit <- function(...) {
  d <- Selvarin:::simulate_truncated(40, seed = 20)
  suppressMessages(qbridge(cbind(Q, TT) ~ a + z1 | a + z1, data = d, ...),
                   classes = "qbridge_rank_deficient")
}

test_that("q well below 1 warns once, counting the subjects and naming the grid times that pull them", {
  w <- expect_warning(fit <- low_q_fit(), class = "qbridge_entry_probability")
  expect_s3_class(w, "qbridge_diagnostics")
  q <- fitted(fit)
  low <- which(q < 1)
  expect_gt(length(low), 1L)
  expect_match(conditionMessage(w), sprintf("^q-bridge fit: %d of 40 subjects have a weight q below 1",
                                            length(low)))
  expect_snapshot(writeLines(conditionMessage(w)))

  # The pull of grid time k on log q_i is Z_i' (B_k - B_{k+1}) for the grid
  # times at or after the exit; summed over the subjects below 1 they add up
  # to their log q.
  J <- length(fit$qtime)
  by_hand <- numeric(J)
  for (i in low) {
    for (k in which(fit$qtime >= fit$subjects$exit[i])) {
      by_hand[k] <- by_hand[k] + sum(fit$inputs$Z[i, ] * (fit$B[k, ] - fit$B[k + 1L, ]))
    }
  }
  pull <- Selvarin:::entry_probability_pull(fit, low)
  expect_equal(pull, by_hand, tolerance = 1e-12)
  expect_equal(sum(pull), sum(log(q[low])), tolerance = 1e-10)
  strongest <- format(fit$qtime[which.min(pull)], digits = 6)
  expect_match(conditionMessage(w), paste0("at qtime = ", strongest, " \\("))

  # A lean fit warns the same; a fit whose smallest q is near 1 does not.
  w_lean <- expect_warning(low_q_fit(keep = "coef"), class = "qbridge_entry_probability")
  expect_identical(conditionMessage(w_lean), conditionMessage(w))
  expect_gt(min(fitted(quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + z1, data = proxy_sim)))), 0.9)
  expect_no_warning(qbridge(cbind(Q, TT) ~ a + z1 | a + z1, data = proxy_sim),
                    class = "qbridge_entry_probability")
})

test_that("Z and W are the same design when each spans the other's columns", {
  d <- proxy_sim[1:50, ]
  Z <- cbind(one = 1, a = d$a, z1 = d$z1)
  cases <- list(
    list(W = Z, same = TRUE),
    list(W = unname(Z[, 3:1]), same = TRUE),
    list(W = cbind(2, d$a - 1, 3 * d$z1 + d$a), same = TRUE),
    list(W = cbind(one = 1, a = d$a, w1 = d$w1), same = FALSE),
    list(W = cbind(Z, w1 = d$w1), same = FALSE)
  )
  for (case in cases) {
    expect_identical(Selvarin:::same_design(Z, case$W), case$same, label = deparse(colnames(case$W)))
  }
  expect_false(Selvarin:::same_design(cbind(Z, w1 = d$w1), Z))
})

# With proxies (W holds columns that Z does not) exp(Z'B) is a bridge: its
# mean given the unmeasured factor is 1 / P(Q < s | U), and a subject's
# value below 1 is legitimate. The bundled trunc_sim is such a design: its
# correct fit has subjects with q below 0.9 and does not warn. What the
# bridge implies is that its mean over the risk set at s estimates
# 1 / P(Q <= s | T > s) >= 1: a bridge scaled down by exp(-0.7) (half)
# averages about 0.5 at the late grid times and warns.
test_that("with proxies the warning looks at the bridge's mean over the risk set", {
  fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
  expect_gt(sum(fitted(fit) < 0.9), 0L)
  expect_no_warning(Selvarin:::warn_entry_probability(fit))

  # The means by hand at three grid times, from the estimator's risk
  # indicators and cumulative values (B_int[, k] = Z' B_k).
  k <- c(1L, 60L, length(fit$qtime))
  means <- Selvarin:::bridge_risk_mean(fit, k)
  by_hand <- vapply(k, function(j) {
    v <- fit$inputs$weights * fit$risk_q[, j]
    sum(v * exp(fit$B_int[, j])) / sum(v)
  }, 0)
  expect_equal(means$mean, by_hand, tolerance = 1e-12)
  expect_identical(means$at_risk, as.numeric(colSums(fit$risk_q[, k])))
  expect_true(all(means$mean > 1))

  off <- fit
  off$B[, 1] <- off$B[, 1] - 0.7
  off$q <- NULL
  w <- expect_warning(Selvarin:::warn_entry_probability(off), class = "qbridge_entry_probability")
  expect_s3_class(w, "qbridge_diagnostics")
  expect_match(conditionMessage(w), "averages below 1 over the subjects at risk")
  expect_snapshot(writeLines(conditionMessage(w)))
})

# W's relevance: the first stage of Z's proxy on W's given the shared
# covariates. With one proxy a side it is the F test of W's proxy in that
# (case-weighted) regression; a W of pure noise is weak, trunc_sim's is not.
test_that("a W that hardly predicts Z's proxies warns, with its first-stage F", {
  d <- trunc_sim
  F_of <- function(d) {
    wide <- lm(z1 ~ a + w1, data = d, weights = wt)
    stats::anova(lm(z1 ~ a, data = d, weights = wt), wide)$F[2]
  }
  expect_equal(Selvarin:::proxy_first_stage(model.matrix(~ a + z1, d), model.matrix(~ a + w1, d),
                                            d$wt)$statistic, F_of(d))
  strong <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt)
  expect_false(any(vapply(strong$warnings, inherits, TRUE, "qbridge_weak_proxy")))
  expect_match(summary(strong)$first_stage, "F = [0-9.]+, at least 10: strong enough")

  d$w1 <- Selvarin:::with_seed(7, rnorm(nrow(d)))
  expect_lt(F_of(d), 10)
  w <- expect_warning(weak <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d,
                                              weights = wt),
                                      except = "qbridge_weak_proxy"),
                      class = "qbridge_weak_proxy")
  expect_s3_class(w, "qbridge_diagnostics")
  expect_match(conditionMessage(w), sprintf("proxies of W \\(w1\\) hardly predict those of Z \\(z1\\).*F = %s,",
                                            format(signif(F_of(d), 3))))
  expect_match(summary(weak)$first_stage, "below 10: weak")
  # the curve, like every answer, says it again
  expect_warning(quietly(qbridge_survival(weak, times = 1), except = "qbridge_weak_proxy"),
                 class = "qbridge_weak_proxy")
  # without proxies there is no first stage
  same <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + z1, data = d))
  expect_null(summary(same)$first_stage)
})

test_that("subjects whose q is NA are left out of the count", {
  fit <- quietly(low_q_fit())
  q <- fitted(fit)
  below <- which(q < 1)
  na_at <- below[which.max(q[below])]
  fit$q[na_at] <- NA
  w <- expect_warning(Selvarin:::warn_entry_probability(fit), class = "qbridge_entry_probability")
  expect_match(conditionMessage(w), sprintf("%d of 39 subjects", sum(q < 1) - 1L))
})

test_that("mass_summary() gives the effective number, the largest share and where it is", {
  cases <- list(
    list(mass = rep(2, 4), ess = 4, max_share = 0.25, which = 1L),
    list(mass = c(0, 2, 1, 1), ess = 16 / 6, max_share = 0.5, which = 2L),
    list(mass = c(a = 1, b = 0, c = 3), ess = 16 / 10, max_share = 0.75, which = 3L),
    list(mass = 5, ess = 1, max_share = 1, which = 1L),
    list(mass = c(1, NA, 2), ess = NA_real_, max_share = NA_real_, which = NA_integer_),
    list(mass = c(0, 0), ess = NA_real_, max_share = NA_real_, which = NA_integer_)
  )
  for (case in cases) {
    s <- Selvarin:::mass_summary(case$mass)
    label <- deparse(case$mass)
    expect_equal(s$ess, case$ess, label = label)
    expect_equal(s$max_share, case$max_share, label = label)
    expect_identical(s$which, case$which, label = label)
  }
})

test_that("one subject above 10% of the mass warns, naming it and its share", {
  warn <- Selvarin:::warn_mass_concentration
  # Ten equal masses: each holds exactly 10%, which is not more than 10%.
  expect_no_warning(warn(rep(1, 10), "the survival curve"))
  expect_no_warning(warn(c(1, NA), "the survival curve"))
  w <- expect_warning(warn(c(rep(1, 9), 0, 3), "the survival curve"),
                      class = "qbridge_mass_concentration")
  expect_s3_class(w, "qbridge_diagnostics")
  expect_match(conditionMessage(w), "subject 11 holds 25% of the total mass")
  named <- expect_warning(warn(c(x1 = 1, x2 = 1, x7 = 2), "the survival curve"),
                          class = "qbridge_mass_concentration")
  expect_snapshot(writeLines(conditionMessage(named)))
})
