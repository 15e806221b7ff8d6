# Diagnostics of the subjects' weights: q below 1 (an entry probability above
# 1) after a fit, and the concentration of the masses of a weighted estimate.

# 40 subjects of the simulator whose fit has seven q below 1, the smallest
# about 0.19.
low_q_fit <- function(...) {
  d <- Selvarin:::simulate_truncated(40, seed = 20)
  suppressMessages(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, ...),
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
  expect_gt(min(fitted(quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim)))), 0.9)
  expect_no_warning(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim),
                    class = "qbridge_entry_probability")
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
