# Subject weights q_i = exp(Z_i' B+(X_i)) and q(s, z) for new covariate rows.

# B+(s) by its definition: the row of B after the grid times strictly
# before s.
b_plus_by_definition <- function(fit, s) {
  t(vapply(s, function(si) fit$B[sum(fit$qtime < si) + 1L, ], numeric(ncol(fit$B))))
}

test_that("fitted() is exp(Z_i' B+(X_i)), with B+ = 0 after the last grid time", {
  d <- trunc_sim
  # a grid that stops early, so that many exits fall after it (q = 1) and
  # some exits equal a grid time (B+ starts at that time)
  qtime <- sort(unique(d$Q))[1:40]
  Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
  keep <- d$Q <= max(qtime)
  fit <- quietly(qbridge_fit(d$TT[keep], d$Q[keep], Z[keep, ], Z[keep, ],
                             qtime = qtime, weights = d$wt[keep]))
  X <- d$TT[keep]
  expected <- exp(rowSums(Z[keep, ] * b_plus_by_definition(fit, X)))
  expect_equal(fitted(fit), expected, tolerance = 1e-14)
  expect_identical(fit$q, fitted(fit))
  expect_true(any(X > max(qtime)) && all(fitted(fit)[X > max(qtime)] == 1))
  expect_true(any(X %in% qtime))
  expect_identical(predict(fit), fitted(fit))
  expect_identical(predict(fit, type = "prob"), 1 / fitted(fit))
})

test_that("predict(newdata, times) rebuilds Z from a data frame, factors and transformations included", {
  d <- trunc_sim
  d$g <- factor(ifelse(d$a == 1, "yes", "no"))
  fit <- quietly(qbridge(cbind(Q, TT) ~ g + poly(z1, 2) | g + poly(w1, 2), data = d, weights = wt))
  times <- c(-1, 0.5, 1, max(fit$qtime), max(fit$qtime) + 1)
  own <- predict(fit, times = times)
  new <- predict(fit, newdata = d[c(5, 1, 9), ], times = times)
  expect_equal(unname(new), unname(own[c(5, 1, 9), ]), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(attr(new, "time"), times)
  expect_identical(unname(new[, 5]), rep(1, 3))
  expect_equal(predict(fit, newdata = d[1:2, ], times = times, type = "prob"),
               1 / predict(fit, newdata = d[1:2, ], times = times))
  # one new row with a single level of the factor still gets both columns
  one <- predict(fit, newdata = data.frame(g = "yes", z1 = 0.3), times = 1)
  Zref <- cbind(1, 1, predict(poly(d$z1, 2), 0.3))
  expect_equal(as.vector(one), exp(sum(Zref * b_plus_by_definition(fit, 1))))
})

test_that("a matrix fit takes matrix rows, its columns matched by name", {
  d <- trunc_sim
  Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, weights = d$wt))
  expected <- predict(fit, times = c(0.5, 2))[1:3, ]
  expect_equal(predict(fit, newdata = Z[1:3, 3:1], times = c(0.5, 2)), expected,
               ignore_attr = TRUE)
  expect_equal(predict(fit, newdata = Z[1, ], times = c(0.5, 2)), expected[1, , drop = FALSE],
               ignore_attr = TRUE)
  expect_error(predict(fit, newdata = Z[1:3, 1:2], times = 1), "3 \\(\\(Intercept\\), a, z1\\)",
               class = "qbridge_error")
})

test_that("predict() is NA at and before the last failed grid position, and only there", {
  d <- trunc_sim
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt))
  fit$failed <- c(2L, 10L)
  fit$valid <- seq_along(fit$qtime) > 10L
  fit$q <- Selvarin:::subject_q(fit)  # the q a fit with these failures holds
  times <- fit$qtime[c(1, 9, 10, 11, 12)]
  p <- predict(fit, newdata = d[1:2, ], times = times)
  expect_true(all(is.na(p[, 1:3])))
  expect_false(anyNA(p[, 4:5]))
  q <- fitted(fit)
  expect_identical(is.na(unname(q)), d$TT <= fit$qtime[10])
})

test_that("predict() refuses what it cannot evaluate", {
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt))
  cases <- list(
    list(quote(predict(fit, newdata = trunc_sim[1:2, ])), "`times` is missing"),
    list(quote(predict(fit, newdata = trunc_sim[1:2, ], times = c(1, NA))), "`times` must"),
    list(quote(predict(fit, newdata = as.matrix(trunc_sim[1:2, ]), times = 1)),
         "`newdata` must be a data frame"),
    list(quote(predict(fit, newdata = data.frame(a = 1), times = 1)),
         "`newdata` lacks the variable\\(s\\) z1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "qbridge_error",
                 label = deparse(case[[1]]))
  }
})

test_that("fitted() is named by the data's rows and padded with NA under na.exclude, as lm's", {
  d <- proxy_sim[1:120, ]
  rownames(d) <- paste0("p", 1:120)
  d$z1[c(4, 30)] <- NA
  f <- cbind(Q, TT) ~ a + z1 | a + w1
  omit <- quietly(qbridge(f, data = d))
  exclude <- quietly(qbridge(f, data = d, na.action = na.exclude))
  lm_exclude <- lm(TT ~ a + z1, data = d, na.action = na.exclude)

  expect_identical(names(fitted(omit)), rownames(d)[-c(4, 30)])
  expect_identical(names(fitted(exclude)), names(fitted(lm_exclude)))
  expect_identical(which(is.na(fitted(exclude))), c(p4 = 4L, p30 = 30L))
  expect_identical(fitted(exclude)[-c(4, 30)], fitted(omit))
  expect_identical(predict(exclude), fitted(exclude))
  # The fit's own q stays one unnamed value per subject used, and the curve
  # weighs the same subjects under na.omit and na.exclude.
  expect_identical(exclude$q, unname(fitted(omit)))
  expect_identical(qbridge_survival(exclude), qbridge_survival(omit))

  # qbridge_fit() names them after the rows of Z, when it has row names.
  Z <- cbind("(Intercept)" = 1, a = d$a)
  rownames(Z) <- rownames(d)
  named <- quietly(qbridge_fit(d$TT, d$Q, Z, Z))
  expect_identical(names(fitted(named)), rownames(d))
  expect_null(names(fitted(quietly(qbridge_fit(d$TT, d$Q, unname(Z), Z)))))
})
