# Refusals of the R layer before the estimator is called: every one is a
# "qbridge_error" whose message names the argument.

valid_args <- function() {
  d <- proxy_sim[1:20, ]
  list(TT = d$TT, Q = d$Q, Z = cbind(one = 1, a = d$a), W = cbind(one = 1, w1 = d$w1))
}

test_that("qbridge_fit() refuses bad arguments by name, before the call", {
  a <- valid_args()
  qtime <- sort(unique(a$Q))
  J <- length(qtime)
  na_at <- function(x, i) { x[i] <- NA; x }
  cases <- list(
    list(arg = "TT", change = list(TT = factor(a$TT))),
    list(arg = "TT", change = list(TT = as.character(a$TT))),
    list(arg = "TT", change = list(TT = as.Date(a$TT, origin = "2000-01-01"))),
    list(arg = "TT", change = list(TT = na_at(a$TT, 3))),
    list(arg = "TT", change = list(TT = numeric(0), Q = numeric(0))),
    list(arg = "Q", change = list(Q = na_at(a$Q, c(2, 7)))),
    list(arg = "Q", change = list(Q = a$Q[-1])),
    list(arg = "Q", change = list(Q = replace(a$Q, 4, a$TT[4]))),
    list(arg = "TT", change = list(TT = replace(a$TT, c(3, 9), Inf))),
    list(arg = "Q", change = list(Q = replace(a$Q, 2, -Inf))),
    list(arg = "Z", change = list(Z = a$Z[-1, ])),
    list(arg = "Z", change = list(Z = a$Z[, 0])),
    list(arg = "Z", change = list(Z = na_at(a$Z, 5))),
    list(arg = "Z", change = list(Z = data.frame(one = 1, g = letters[1:20]))),
    # More coefficients than equations: B is not identified.
    list(arg = "Z", change = list(Z = cbind(a$Z, z1 = proxy_sim$z1[1:20]))),
    list(arg = "W", change = list(W = replace(a$W, 6, Inf))),
    list(arg = "weights", change = list(weights = replace(rep(1, 20), 2, NA))),
    list(arg = "weights", change = list(weights = replace(rep(1, 20), 2, -0.5))),
    list(arg = "weights", change = list(weights = replace(rep(1, 20), 2, Inf))),
    list(arg = "weights", change = list(weights = rep(1, 19))),
    list(arg = "weights", change = list(weights = rep(0, 20))),
    list(arg = "tol", change = list(tol = NA)),
    list(arg = "tol", change = list(tol = Inf)),
    list(arg = "tol", change = list(tol = -1)),
    list(arg = "tol", change = list(tol = c(0, 1))),
    list(arg = "qtime", change = list(qtime = rev(qtime))),
    list(arg = "qtime", change = list(qtime = sort(c(qtime, qtime[2])))),
    list(arg = "qtime", change = list(qtime = c(qtime, NA))),
    list(arg = "qtime", change = list(qtime = c(qtime, Inf))),
    list(arg = "qtime", change = list(qtime = numeric(0))),
    # Grids at which nobody is ever at risk: after every exit, before every entry.
    list(arg = "qtime", change = list(qtime = max(a$TT) + 0:1)),
    list(arg = "qtime", change = list(qtime = min(a$Q) - 2:1)),
    list(arg = "ngrid", change = list(ngrid = 0)),
    list(arg = "ngrid", change = list(ngrid = 2.5)),
    list(arg = "ngrid", change = list(ngrid = 5, qtime = qtime)),
    list(arg = "ipcw", change = list(qtime = qtime, ipcw = matrix(1, 20, J + 1))),
    list(arg = "ipcw", change = list(qtime = qtime, ipcw = matrix(1, 19, J))),
    list(arg = "ipcw", change = list(qtime = qtime, ipcw = replace(matrix(1, 20, J), 7, -1))),
    list(arg = "ipcw", change = list(qtime = qtime, ipcw = replace(matrix(1, 20, J), 7, NaN)))
  )
  messages <- character()
  for (case in cases) {
    args <- utils::modifyList(a, case$change)
    label <- paste(case$arg, deparse(names(case$change)))
    err <- expect_error(do.call(qbridge_fit, args), class = "qbridge_error", label = label)
    expect_s3_class(err, c("qbridge_error", "error", "condition"))
    expect_match(conditionMessage(err), paste0("`", case$arg, "`"), fixed = TRUE, label = label)
    expect_identical(err$arg, case$arg, label = label)
    messages <- c(messages, conditionMessage(err))
  }
  expect_snapshot(writeLines(messages))
})

test_that("zero weights are allowed", {
  a <- valid_args()
  fit <- quietly(qbridge_fit(a$TT, a$Q, a$Z, a$W, weights = rep(0:1, 10)))
  expect_identical(fit$inputs$weights, as.double(rep(0:1, 10)))
})

test_that("qbridge() refuses non-numeric times, specials, too few equations, misaligned ipcw and empty grids", {
  d <- proxy_sim[1:40, ]
  d$day <- as.Date("2020-01-01") + round(100 * d$Q)
  qtime <- sort(unique(d$Q))
  cases <- list(
    list(arg = "Q", call = quote(qbridge(cbind(factor(Q), TT) ~ a | w1, data = d))),
    list(arg = "TT", call = quote(qbridge(cbind(Q, as.character(TT)) ~ a | w1, data = d))),
    list(arg = "Q", call = quote(qbridge(cbind(day, TT) ~ a | w1, data = d))),
    list(arg = "TT", call = quote(qbridge(survival::Surv(Q, replace(TT, 5, Inf), rep(0:1, 20)) ~ a | w1,
                                          data = d, ipcw = "outcome"))),
    list(arg = "formula", call = quote(qbridge(cbind(Q, TT) ~ a + offset(z1) | w1, data = d))),
    list(arg = "formula", call = quote(qbridge(cbind(Q, TT) ~ a | w1 + strata(a), data = d))),
    list(arg = "formula", call = quote(qbridge(cbind(Q, TT) ~ a + survival::strata(a) | w1, data = d))),
    list(arg = "formula", call = quote(qbridge(cbind(Q, TT) ~ a + cluster(a) + cluster(z1) | w1, data = d))),
    list(arg = "formula", call = quote(qbridge(cbind(Q, TT) ~ a + z1 + w1 | a, data = d))),
    # Censoring weights built for the full grid, which `subset` then shortens.
    list(arg = "ipcw", call = quote(qbridge(cbind(Q, TT) ~ a | w1, data = d, subset = Q > 0.5,
                                            ipcw = matrix(1, 40, length(qtime))))),
    list(arg = "data", call = quote(qbridge(cbind(Q, TT) ~ a | w1, data = d, subset = a > 5))),
    list(arg = "weights", call = quote(qbridge(cbind(Q, TT) ~ a | w1, data = d, weights = a - 0.5))),
    list(arg = "weights", call = quote(qbridge(cbind(Q, TT) ~ a | w1, data = d, weights = 0 * wt))),
    list(arg = "qtime", call = quote(qbridge(cbind(Q, TT) ~ a | w1, data = d, qtime = c(100, 200))))
  )
  messages <- character()
  for (case in cases) {
    label <- deparse(case$call, width.cutoff = 500L)
    err <- expect_error(eval(case$call), class = "qbridge_error", label = label)
    expect_identical(err$arg, case$arg, label = label)
    messages <- c(messages, conditionMessage(err))
  }
  expect_snapshot(writeLines(messages))
})

test_that("rows with Q >= TT become NA in cbind() as in Surv(), with one counting warning", {
  skip_if_not_installed("survival")
  d <- trunc_sim
  d$Q[c(3, 50)] <- d$TT[c(3, 50)]
  d$Q[9] <- d$TT[9] + 1
  d$status <- 1
  expect_warning(fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = d, weights = wt),
                 "^3 rows of the response", class = "qbridge_invalid_rows")
  surv_fit <- suppressWarnings(
    qbridge(survival::Surv(Q, TT, status) ~ a + z1 | a + w1, data = d, weights = wt))
  expect_identical(unclass(fit)[1:9], unclass(surv_fit)[1:9])
  expect_equal(as.vector(fit$na.action), c(3, 9, 50))
  expect_error(suppressWarnings(qbridge(cbind(Q, TT) ~ a | w1, data = d, na.action = na.fail)),
               "missing values")
  expect_error(qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$w1)),
               "rows 3, 9, 50", class = "qbridge_error")
})

test_that("`.` in the formula does not pull in the response's columns", {
  d <- trunc_sim[, c("Q", "TT", "a", "z1")]
  fit <- qbridge(cbind(Q, TT) ~ . | ., data = d)
  expect_identical(fit$coef_names, c("(Intercept)", "a", "z1"))
  expect_identical(fit$eq_names, c("(Intercept)", "a", "z1"))
  ref <- qbridge(cbind(Q, TT) ~ a + z1 | a + z1, data = d)
  expect_identical(unclass(fit)[1:9], unclass(ref)[1:9])
})
