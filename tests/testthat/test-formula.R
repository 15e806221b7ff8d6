# The formula interface qbridge(): the response, the two right-hand parts,
# weights, subset and na.action evaluated in the data, and agreement with the
# matrix interface to the bit.

# trunc_sim with a three-level factor and one missing z1.
formula_data <- function() {
  d <- trunc_sim
  d$g <- factor(rep(c("low", "mid", "high"), length.out = nrow(d)),
                levels = c("low", "mid", "high"))
  d
}

estimates <- function(fit) unclass(fit)[c("dN", "risk_q", "dB", "B", "B_int", "dB_int",
                                          "B_numer", "B_denom", "qtime")]

test_that("formula and matrix interfaces give identical estimates", {
  d <- formula_data()
  cases <- list(
    list(f = cbind(Q, TT) ~ a + z1 | a + w1,
         Z = cbind("(Intercept)" = 1, a = d$a, z1 = d$z1),
         W = cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)),
    list(f = cbind(Q, TT) ~ a + z1 - 1 | 0 + a + w1,
         Z = cbind(a = d$a, z1 = d$z1),
         W = cbind(a = d$a, w1 = d$w1)),
    list(f = cbind(Q, TT) ~ g + z1 | g + w1,
         Z = cbind("(Intercept)" = 1, gmid = d$g == "mid", ghigh = d$g == "high", z1 = d$z1),
         W = cbind("(Intercept)" = 1, gmid = d$g == "mid", ghigh = d$g == "high", w1 = d$w1)),
    list(f = cbind(Q, TT) ~ a * z1 | a + I(w1^2) + log(TT),
         Z = cbind("(Intercept)" = 1, a = d$a, z1 = d$z1, "a:z1" = d$a * d$z1),
         W = cbind("(Intercept)" = 1, a = d$a, "I(w1^2)" = d$w1^2, "log(TT)" = log(d$TT)))
  )
  for (case in cases) {
    label <- deparse(case$f)
    fit <- quietly(qbridge(case$f, data = d, weights = wt))
    ref <- quietly(qbridge_fit(d$TT, d$Q, case$Z, case$W, weights = d$wt))
    expect_identical(estimates(fit), estimates(ref), label = label)
    expect_identical(fit$coef_names, colnames(case$Z), label = label)
    expect_identical(fit$eq_names, colnames(case$W), label = label)
  }
})

test_that("weights and subset are evaluated in the data; the call is the formula call", {
  d <- formula_data()
  f <- cbind(Q, TT) ~ a + z1 | a + w1
  fit <- qbridge(f, data = d, weights = 2 * wt, subset = g != "low" & TT < 8)
  keep <- d$g != "low" & d$TT < 8
  s <- d[keep, ]
  ref <- qbridge_fit(s$TT, s$Q, cbind(1, s$a, s$z1), cbind(1, s$a, s$w1), weights = 2 * s$wt)
  expect_identical(estimates(fit), estimates(ref))
  expect_identical(fit$call[[1]], as.name("qbridge"))
  expect_identical(fit$call$subset, quote(g != "low" & TT < 8))

  unweighted <- qbridge(f, data = d)
  expect_identical(unweighted$inputs$weights, rep(1, nrow(d)))
})

test_that("na.action drops incomplete rows or refuses them, as in lm", {
  d <- formula_data()
  d$z1[c(3, 10)] <- NA
  d$wt[20] <- NA
  f <- cbind(Q, TT) ~ a + z1 | a + w1
  fit <- qbridge(f, data = d, weights = wt)
  s <- d[-c(3, 10, 20), ]
  ref <- qbridge_fit(s$TT, s$Q, cbind(1, s$a, s$z1), cbind(1, s$a, s$w1), weights = s$wt)
  expect_identical(estimates(fit), estimates(ref))
  expect_equal(as.vector(fit$na.action), c(3, 10, 20))
  expect_s3_class(fit$na.action, "omit")
  expect_error(qbridge(f, data = d, na.action = na.fail), "missing values")
})

test_that("a counting-process Surv response is (Q, TT)", {
  skip_if_not_installed("survival")
  d <- formula_data()
  d$status <- 1
  ref <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt)
  fit <- qbridge(survival::Surv(Q, TT, status) ~ a + z1 | a + w1, data = d, weights = wt)
  expect_identical(estimates(fit), estimates(ref))
  expect_identical(fit$inputs$Q, d$Q)
  expect_identical(fit$inputs$risk_exit, d$TT)

  d$status[1:5] <- 0
  expect_snapshot(error = TRUE,
                  qbridge(survival::Surv(Q, TT, status) ~ a + z1 | a + z1, data = d))
  expect_snapshot(qbridge(survival::Surv(TT, status) ~ a | w1, data = d), error = TRUE)
})

test_that("formulas without a two-part right side or a usable response are refused", {
  d <- formula_data()
  expect_snapshot(error = TRUE, {
    qbridge(cbind(Q, TT) ~ a + z1, data = d)
    qbridge(~ a | w1, data = d)
    qbridge(TT ~ a | w1, data = d)
    qbridge(cbind(Q, TT, a) ~ a | w1, data = d)
  })
})

test_that("ipcw rows follow the data through subset and na.action", {
  d <- formula_data()[1:120, ]
  d$z1[7] <- NA
  qtime <- sort(unique(d$Q))
  withr::local_seed(5)
  ipcw <- matrix(runif(nrow(d) * length(qtime), 0.5, 2), nrow(d))
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, qtime = qtime,
                         ipcw = ipcw, subset = a == 1))
  keep <- which(d$a == 1 & !is.na(d$z1))
  s <- d[keep, ]
  ref <- quietly(qbridge_fit(s$TT, s$Q, cbind(1, s$a, s$z1), cbind(1, s$a, s$w1),
                             qtime = qtime, ipcw = ipcw[keep, ]))
  expect_identical(estimates(fit), estimates(ref))
  expect_identical(fit$inputs$ipcw, ipcw[keep, ])

  # With every row kept the matrix is handed on as it is.
  all_rows <- quietly(qbridge(cbind(Q, TT) ~ a | a + w1, data = d, qtime = qtime,
                              ipcw = ipcw))
  expect_identical(all_rows$inputs$ipcw, ipcw)

  expect_snapshot(qbridge(cbind(Q, TT) ~ a | w1, data = d, qtime = qtime,
                          ipcw = ipcw[-1, ]), error = TRUE)
})

test_that("the Z terms kept in the fit rebuild Z from new data", {
  d <- formula_data()
  fit <- quietly(qbridge(cbind(Q, TT) ~ g + log(TT) | a + w1, data = d, subset = g != "low"))
  tz <- fit$z_terms
  expect_identical(attr(tz, "xlevels"), list(g = c("mid", "high")))
  rebuild <- function(newdata) {
    mf <- model.frame(tz, newdata, xlev = attr(tz, "xlevels"))
    model.matrix(tz, mf, contrasts.arg = attr(tz, "contrasts"))
  }
  kept <- d[d$g != "low", ]
  Z <- rebuild(kept)
  expect_equal(unname(Z), unname(fit$inputs$Z))
  expect_identical(colnames(Z), fit$coef_names)
  # One new row is enough: the levels come from the fit.
  expect_identical(colnames(rebuild(kept[3, ])), fit$coef_names)
  expect_null(quietly(qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$w1)))$z_terms)
})
