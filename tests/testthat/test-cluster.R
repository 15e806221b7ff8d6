# cluster(id) in the formula: ids are stored, rows that chain within an id
# are refused, and the fit is the fit without cluster().

test_that("genuine clusters are accepted, stored and leave the estimate unchanged", {
  d <- proxy_sim
  d$family <- rep(1:100, each = 4)
  fit <- qbridge(cbind(Q, TT) ~ a + z1 + cluster(family) | a + w1, data = d, weights = wt)
  ref <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt)
  expect_identical(unclass(fit)[1:9], unclass(ref)[1:9])
  expect_identical(fit$coef_names, ref$coef_names)
  expect_identical(fit$subjects$cluster, d$family)
  expect_null(ref$subjects$cluster)
  # The ids follow subset and na.action; a cluster() in the W part works too.
  d$z1[2] <- NA
  sub <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1 + cluster(family), data = d,
                         subset = w1 > 0))
  expect_identical(sub$subjects$cluster, d$family[d$w1 > 0 & !is.na(d$z1)])
  expect_identical(sub$eq_names, c("(Intercept)", "a", "w1"))
})

test_that("rows that chain within an id are refused with the reason", {
  # Subject 1 split at time 1 into two rows, as time-varying covariates would.
  split_rows <- data.frame(Q = c(0, 1, 0.5, 0.2), TT = c(1, 2, 3, 4),
                           id = c("A", "A", "B", "C"), x = c(0, 1, 1, 0))
  err <- expect_error(qbridge(cbind(Q, TT) ~ x + cluster(id) | x, data = split_rows),
                      class = "qbridge_error")
  expect_identical(err$arg, "cluster")
  expect_snapshot(writeLines(conditionMessage(err)))
  # The same times under different ids are no chain.
  split_rows$id <- c("A", "B", "C", "D")
  fit <- quietly(qbridge(cbind(Q, TT) ~ x + cluster(id) | x, data = split_rows))
  expect_identical(fit$subjects$cluster, c("A", "B", "C", "D"))
})
