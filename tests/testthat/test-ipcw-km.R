# Censoring weights built from the data (ipcw = "km"): the Kaplan-Meier
# estimate of the residual censoring time, the cells of the weight matrix,
# the fit that uses them, and the refusals.

# 12 subjects with ties between residual times (an event and a censoring at
# 1.0, two censorings at 1.5), unequal case weights and one of weight 0.
km_fixture <- function() {
  data.frame(
    Q      = c(0.0, 0.2, 0.2, 0.5, 0.5, 0.5, 0.8, 1.0, 1.0, 1.2, 1.5, 0.3),
    TT     = c(1.0, 1.2, 1.7, 2.0, 1.5, 3.0, 1.8, 2.5, 2.0, 2.7, 4.0, 3.5),
    status = c(1,   0,   0,   1,   1,   0,   0,   1,   0,   1,   1,   0),
    w      = c(1,   2,   1, 0.5,   1,   1,   1,   3,   1,   1,   1,   0),
    z      = c(0,   1,   0,   1,   0,   1,   1,   0,   1,   0,   1,   0)
  )
}

test_that("G and its left limit are survfit()'s weighted Kaplan-Meier of the residual censoring time", {
  skip_if_not_installed("survival")
  d <- km_fixture()
  r <- d$TT - d$Q
  G <- Selvarin:::censoring_km(r, d$status, d$w)
  sf <- survival::survfit(survival::Surv(r, 1 - d$status) ~ 1, weights = d$w,
                          timefix = FALSE)
  # left limits at every residual time, at the jumps and between them
  s <- sort(unique(c(r, r + 0.05, 0, 10)))
  ref <- c(1, sf$surv)[findInterval(s, sf$time, left.open = TRUE) + 1L]
  expect_equal(Selvarin:::censoring_left_limit(G, s), ref, tolerance = 1e-12)
  expect_true(all(diff(G$surv) < 0))
})

test_that("the weight matrix holds 1/G((qtime - Q)-) in the cells the estimator uses and 1 elsewhere", {
  d <- km_fixture()
  G <- Selvarin:::censoring_km(d$TT - d$Q, d$status, d$w)
  # On the coarse grid, entries 0.2 to 1.2 are counted at 1.3 and 1.5 at 2;
  # subject 2 (Q = 0.2, X = 1.2) is counted at 1.3 after its exit.
  cases <- list(
    list(label = "every entry on the grid", qtime = sort(unique(d$Q))),
    list(label = "entries binned to a coarser grid", qtime = c(0, 1.3, 2))
  )
  for (case in cases) {
    qtime <- case$qtime
    entry_grid <- Selvarin:::bin_entries(d$Q, qtime)
    built <- Selvarin:::censoring_weights_km(d$Q, d$TT, d$status, d$w, qtime, entry_grid)
    # cell by cell, as written in the help page
    expected <- matrix(1, nrow(d), length(qtime))
    for (i in seq_len(nrow(d))) for (k in seq_along(qtime)) {
      enters_or_at_risk <- entry_grid[i] == qtime[k] ||
        (entry_grid[i] <= qtime[k] && qtime[k] < d$TT[i])
      if (enters_or_at_risk && d$w[i] > 0) {
        expected[i, k] <- 1 / Selvarin:::censoring_left_limit(G, qtime[k] - d$Q[i])
      }
    }
    expect_identical(built$ipcw, expected, label = case$label)
    expect_true(any(built$ipcw > 1))
  }
  expect_gt(expected[2, 2], 1)
  ev <- d$status == 1 & d$w > 0
  expect_equal(built$censoring$event_weight[ev],
               1 / Selvarin:::censoring_left_limit(G, (d$TT - d$Q)[ev]))
  expect_identical(built$censoring$event_weight[!ev], rep(0, sum(!ev)))
})

test_that("cells set to 1 are never used: any other value there gives the same fit", {
  d <- km_fixture()
  Z <- cbind("(Intercept)" = 1, z = d$z)
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, weights = d$w,
                             status = d$status, ipcw = "km"))
  used <- fit$risk_q != 0 | fit$dN != 0
  other <- fit$inputs$ipcw
  other[!used] <- 7
  other[d$w == 0, ] <- 1e6
  refit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, weights = d$w, ipcw = other))
  expect_identical(refit$B, fit$B)
  expect_identical(refit$B_int[d$w > 0, ], fit$B_int[d$w > 0, ])
})

test_that("ipcw = \"km\" is the matrix fit with the built weights, through both interfaces", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(150, "additive", censoring = 0.4, seed = 5)
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, status = d$status, ipcw = "km"))
  built <- Selvarin:::censoring_weights_km(d$Q, d$TT, d$status, rep(1, 150), fit$qtime)
  by_hand <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = built$ipcw))
  expect_identical(fit$B, by_hand$B)
  expect_identical(fit$inputs$ipcw, built$ipcw)
  expect_identical(fit$censoring[names(built$censoring)], built$censoring)
  expect_identical(fit$subjects$status, d$status)

  ff <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km"))
  expect_identical(unname(ff$B), unname(fit$B))
  expect_identical(ff$censoring, fit$censoring)
  expect_identical(by_hand$censoring$method, "matrix")
  expect_identical(quietly(qbridge_fit(d$TT, d$Q, Z, Z))$censoring$method, "none")
})

test_that("on a binned grid G and the weights use the entries before binning", {
  d <- Selvarin:::simulate_truncated(300, "additive", censoring = 0.4, seed = 6)
  Z <- cbind("(Intercept)" = 1, z = d$z, x = d$x)
  fit <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, ngrid = 12, status = d$status, ipcw = "km"))
  expect_false(identical(fit$inputs$Q, d$Q))  # binned
  built <- Selvarin:::censoring_weights_km(d$Q, d$TT, d$status, rep(1, 300), fit$qtime,
                                           entry_grid = fit$inputs$Q)
  expect_identical(fit$inputs$ipcw, built$ipcw)
  # the weight of an entry counted at a later grid time is 1/G((qtime[k] - Q)-)
  # with its own Q, not the grid time it was binned to
  i <- which(fit$inputs$Q > d$Q & d$TT > fit$inputs$Q & d$Q > 0)[1]
  k <- match(fit$inputs$Q[i], fit$qtime)
  G <- Selvarin:::censoring_km(d$TT - d$Q, d$status, rep(1, 300))
  expect_equal(fit$inputs$ipcw[i, k],
               1 / Selvarin:::censoring_left_limit(G, fit$qtime[k] - d$Q[i]))
  expect_false(isTRUE(all.equal(fit$inputs$ipcw[i, k], 1)))
  expect_identical(fit$censoring$event_weight, built$censoring$event_weight)
})

test_that("ipcw = \"km\", \"outcome\" and status are refused where they cannot work", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(40, "additive", censoring = 0.4, seed = 2)
  Z <- cbind(1, d$z)
  cases <- list(
    list(quote(qbridge(cbind(Q, TT) ~ z | z, data = d, ipcw = "km")), "Surv\\(Q, X, status\\)"),
    list(quote(qbridge(survival::Surv(Q, TT, rep(1, 40)) ~ z | z, data = d, ipcw = "km")),
         "needs censored subjects"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "km")), "give `status`"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "KM", status = d$status)), "`ipcw` must be"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "km", status = d$status * 2)), "`status` must"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "km", status = d$status[-1])), "`status` must"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, status = replace(d$status, 3, NA))), "`status` must"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "km", status = 0 * d$status)),
         "every subject of positive weight is censored"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = "outcome", status = 0 * d$status)),
         "every subject of positive weight is censored"),
    list(quote(qbridge_fit(d$TT, d$Q, Z, Z, status = d$status)), "choose how to treat censoring")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "qbridge_error",
                 label = deparse(case[[1]]))
  }
})

test_that("a used weight that would be infinite is refused with where and what to do", {
  # Binning to a coarse grid can count an entry at a grid time after the
  # subject's own exit; G is 0 there when the longest residual time is
  # censored.
  entry <- c(0, 0, 0.5)
  exit <- c(1, 2, 1.5)
  status <- c(1, 0, 0)
  err <- expect_error(
    Selvarin:::censoring_weights_km(entry, exit, status, c(1, 1, 1),
                                    qtime = c(0, 3), entry_grid = c(0, 0, 3)),
    class = "qbridge_error")
  expect_match(conditionMessage(err),
               "subject 3 \\(entry 0.5\\).*infinite.*Use `ipcw = \"outcome\"`.*`qtime`.*`ipcw` matrix")
  expect_identical(err$arg, "ipcw")
})

test_that("a user sees the refusal once, naming the argument", {
  skip_on_cran()
  skip_if_not_installed("callr")
  out <- callr::rscript_process$new(callr::rscript_process_options(
    script = local({
      f <- tempfile(fileext = ".R")
      writeLines(c("library(Selvarin)",
                   "qbridge(cbind(Q, TT) ~ a | a, data = trunc_sim, ipcw = 'km')"), f)
      f
    }), stdout = "|", stderr = "2>&1"))
  out$wait(60000)
  text <- out$read_all_output_lines()
  expect_identical(sum(grepl("ipcw = \"km\"", text, fixed = TRUE)), 1L)
  expect_match(grep("^Error", text, value = TRUE), "^Error: `ipcw = \"km\"` needs")
})

test_that("the support of the censoring weights: share of subjects entered more than tau before each grid time", {
  # tau = max(X - Q) = 2 (subject 1; subject 3 has weight 0). At t = 3 both
  # subjects entered by then entered at or before 1; at t = 5 those entered
  # at or before 3 are weights 1 + 2 of 1 + 2 + 1: nobody is followed that long
  entry <- c(0, 1, 3, 4)
  exit <- c(2, 2.5, 4, 5)
  support <- Selvarin:::censoring_support(entry, exit, c(1, 2, 0, 1),
                                          qtime = c(1, 3, 5))
  expect_identical(support$tau, 2)
  expect_equal(support$share, c(0, 1, 3 / 4))
  expect_identical(support$times, c(3, 5))
})

test_that("ipcw = \"km\" warns when follow-up ends long before the spread of entries, and not when it is long", {
  skip_if_not_installed("survival")
  cases <- list(
    list(label = "administrative", followup = function(n) stats::runif(n, 0, 0.5), warns = TRUE),
    list(label = "long", followup = function(n) stats::rexp(n, 0.05), warns = FALSE)
  )
  for (case in cases) {
    d <- Selvarin:::simulate_truncated(400, "additive", seed = 31)
    withr::with_seed(31, C <- case$followup(400))
    d$status <- as.numeric(d$TT <= d$Q + C)
    d$X <- pmin(d$TT, d$Q + C)
    run <- function() quietly(
      qbridge(survival::Surv(Q, X, status) ~ z + x | z + x, data = d, ipcw = "km", ngrid = 30),
      except = "qbridge_censoring_support")
    if (case$warns) {
      expect_warning(fit <- run(), "longest residual follow-up.*ipcw = \"outcome\"",
                     class = "qbridge_censoring_support")
      expect_gt(max(fit$censoring$support$share), 0.01)
    } else {
      expect_no_warning(fit <- run())
      expect_length(fit$censoring$support$times, 0L)
    }
  }
})
