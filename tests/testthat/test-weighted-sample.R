# The weighted sample that a fit defines (qbridge_sample()): its rows for
# each censoring treatment, the coarsening of the censored subjects' spread,
# and the covariates it carries.

test_that("events carry w d q, censored subjects under km carry nothing", {
  skip_if_not_installed("survival")
  none <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt))
  d <- Selvarin:::simulate_truncated(120, "additive", censoring = 0.5, seed = 5)
  km <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km"))
  cases <- list(
    list(fit = none, data = trunc_sim, mass = trunc_sim$wt * fitted(none),
         event = rep(TRUE, nrow(trunc_sim)), vars = c("a", "z1", "w1")),
    list(fit = km, data = d, mass = km$censoring$event_weight * fitted(km),
         event = d$status == 1, vars = c("z", "x")))
  for (case in cases) {
    s <- qbridge_sample(case$fit)
    expect_named(s, c("time", "mass", "event", "subject", case$vars))
    expect_false(is.unsorted(s$time))
    expect_true(all(s$event))
    rows <- which(case$event)
    expect_setequal(s$subject, rows)
    at <- match(rows, s$subject)
    expect_equal(s$mass[at], unname(case$mass[rows]), tolerance = 1e-14)
    expect_identical(s$time[at], case$data$TT[rows])
    expect_identical(as.list(s[at, case$vars]), as.list(case$data[rows, case$vars]))
  }
})

test_that("a censored subject under outcome is its q-weighted future beyond its exit, the rest censored at the model's last event time", {
  skip_if_not_installed("survival")
  d <- sample_registry()
  fit <- fit_registry(d)
  s <- quietly(qbridge_sample(fit))
  expect_false(attr(s, "coarsened"))
  expect_type(s$subject, "integer")
  model <- fit$censoring$model
  u <- model$time
  S <- function(i, t) exp(-Selvarin:::cumhaz_at(model, t) * exp(model$lp[i]))
  q <- function(i, t) exp(drop(fit$B[Selvarin:::grid_position(t, fit$qtime), ] %*% fit$inputs$Z[i, ]))
  censored <- which(d$status == 0)
  after_last <- censored[d$TT[censored] > max(u)]
  expect_gt(length(after_last), 0L)
  for (i in c(censored[c(1, 5, 20)], after_last[1])) {
    mine <- s[s$subject == 1000 + i, ]
    later <- u[u > d$TT[i]]
    spread <- mine[mine$event, ]
    expect_identical(spread$time, later)
    fall <- S(i, c(d$TT[i], later[-length(later)])) - S(i, later)
    expect_equal(spread$mass, unname(d$w[i] * q(i, later) * fall / S(i, d$TT[i])),
                 tolerance = 1e-10)
    tail <- mine[!mine$event, ]
    expect_identical(tail$time, max(u, d$TT[i]))
    expect_equal(tail$mass, unname(d$w[i] * S(i, max(u)) / S(i, d$TT[i])), tolerance = 1e-10)
    expect_true(all(mine$z == d$z[i] & mine$x == d$x[i]))
  }
  # its curve is qbridge_survival()'s
  times <- c(0.2, 0.7, 1.5, 4)
  curve <- vapply(times, function(t) sum(s$mass[s$time > t | !s$event]) / sum(s$mass), 0)
  expect_equal(curve, quietly(qbridge_survival(fit, times = times))$surv, tolerance = 1e-12)
})

test_that("a coarsened sample keeps every subject's mass, stays exact at its support and within its row budget", {
  skip_if_not_installed("survival")
  d <- sample_registry(300, seed = 2)
  fit <- fit_registry(d)
  full <- quietly(qbridge_sample(fit))
  withr::local_options(Selvarin.sample_rows = 3000)
  coarse <- quietly(qbridge_sample(fit))
  support <- attr(coarse, "support")
  expect_true(attr(coarse, "coarsened"))
  expect_lt(length(support), length(attr(full, "support")) / 2)
  expect_lte(sum(coarse$event & coarse$subject %in% (1000 + which(d$status == 0))), 3000)
  total <- function(s) tapply(s$mass, s$subject, sum)
  expect_equal(total(coarse), total(full), tolerance = 1e-12)
  beyond <- function(s, t) sum(s$mass[s$time > t | !s$event]) / sum(s$mass)
  expect_equal(vapply(support, beyond, 0, s = coarse), vapply(support, beyond, 0, s = full),
               tolerance = 1e-12)
  # between support points the coarsened curve moves, but no piece of a
  # censored subject comes before its own exit
  exit <- d$TT[match(coarse$subject, 1000 + seq_len(nrow(d)))]
  censored_row <- coarse$subject %in% (1000 + which(d$status == 0))
  expect_true(all(coarse$time[censored_row] > exit[censored_row] |
                    (!coarse$event[censored_row] & coarse$time[censored_row] == exit[censored_row])))
  expect_gt(max(abs(vapply(coarse$time, beyond, 0, s = coarse) -
                      vapply(coarse$time, beyond, 0, s = full))), 0)
})

test_that("variables beyond the fit's come from `data`, matched by row name; a matrix fit has no sample", {
  skip_if_not_installed("survival")
  d <- sample_registry(100, seed = 3)
  fit <- fit_registry(d[d$Q < 8, ])
  s <- quietly(qbridge_sample(fit, data = d))
  expect_named(s, c("time", "mass", "event", "subject", "z", "x", "Q", "TT", "status", "w", "group"))
  expect_identical(s$group, d[as.character(s$subject), "group"])
  expect_error(qbridge_sample(fit, data = d[1:50, ]), "`data` lacks", class = "qbridge_error")
  expect_error(qbridge_sample(fit, data = as.list(d)), "`data` must be a data frame",
               class = "qbridge_error")
  Z <- cbind(1, d$z)
  with_matrix <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, status = d$status,
                                     ipcw = matrix(1, 100, length(unique(d$Q)))))
  expect_error(qbridge_sample(with_matrix), "an `ipcw` matrix", class = "qbridge_error")
})

test_that("summed within units, the spread of subjects who share their covariates is summed by pattern, to the same rows", {
  skip_if_not_installed("survival")
  d <- sample_registry(300, seed = 4)
  # every entry a grid time: the subjects' totals are sums over ~300 breaks
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, weights = w,
                         ipcw = "outcome"))
  inputs <- Selvarin:::fit_curve_inputs(fit)
  censored <- which(d$status == 0)
  unit <- d$z + 1L
  support <- Selvarin:::sample_support(inputs, unit = unit)$points
  args <- list(fit$censoring$model, fit$censoring$model$lp[censored], d$TT[censored],
               d$w[censored], inputs$Z[censored, , drop = FALSE], fit$B, fit$qtime,
               inputs$valid_rows, support, unit[censored])
  by_pattern <- do.call(Selvarin:::outcome_spread, c(args, sum_units = TRUE))
  by_subject <- do.call(Selvarin:::outcome_spread_subjects, c(args, sum_units = TRUE))
  patterns <- Selvarin:::spread_patterns(args[[2]], args[[5]], args[[10]])
  expect_identical(patterns$n_patterns, 2L)  # so the rows are summed by pattern
  key <- function(rows) paste(rows$unit, rows$time, rows$event)
  mass <- function(rows) tapply(rows$mass, key(rows), sum)
  expect_equal(mass(by_pattern$rows), mass(by_subject$rows), tolerance = 1e-12)
  # each subject's total, summed in another order by pattern, within 1e-12
  # of the sum subject by subject; NA where a q it reads is unknown
  relative <- function(a, b) max(abs(a - b) / abs(b))
  expect_lte(relative(by_pattern$subject, by_subject$subject), 1e-12)
  failed <- args
  failed[[8]][seq_len(length(fit$qtime) %/% 2)] <- FALSE
  by_pattern <- do.call(Selvarin:::outcome_spread, c(failed, sum_units = TRUE))
  by_subject <- do.call(Selvarin:::outcome_spread_subjects, c(failed, sum_units = TRUE))
  expect_identical(is.na(by_pattern$subject), is.na(by_subject$subject))
  expect_true(any(is.na(by_subject$subject)) && !all(is.na(by_subject$subject)))
  known <- !is.na(by_subject$subject)
  expect_lte(relative(by_pattern$subject[known], by_subject$subject[known]), 1e-12)
})

test_that("the spread walked in blocks of breaks gives the rows and totals of a walk break by break", {
  skip_if_not_installed("survival")
  d <- sample_registry(400, seed = 6)
  fit <- fit_registry(d)
  inputs <- Selvarin:::fit_curve_inputs(fit)
  model <- fit$censoring$model
  censored <- which(d$status == 0)
  n_censored <- length(censored)
  units <- list(one = rep(1L, n_censored), three = rep_len(1:3, n_censored),
                many = rep_len(1:40, n_censored), subjects = seq_len(n_censored))
  full <- Selvarin:::sample_support(inputs, unit = rep(1L, nrow(d)))
  # a support of 30 points: intervals of several event times, whose
  # subjects exiting after the representative are put at the support point
  coarse <- Selvarin:::sample_support(inputs, unit = rep(1L, nrow(d)), max_points = 30)
  expect_true(coarse$coarsened)
  failed <- inputs$valid_rows
  failed[seq_len(length(failed) %/% 2)] <- FALSE
  spread <- function(unit, support, valid, cells) {
    withr::local_options(Selvarin.spread_block = cells)
    Selvarin:::outcome_spread_subjects(
      model, model$lp[censored], d$TT[censored], d$w[censored],
      inputs$Z[censored, , drop = FALSE], fit$B, fit$qtime, valid, support, unit,
      sum_units = length(unique(unit)) < n_censored)
  }
  for (name in names(units)) {
    for (support in list(full$points, coarse$points)) {
      for (valid in list(inputs$valid_rows, failed)) {
        by_break <- spread(units[[name]], support, valid, 1)
        for (cells in c(50, 3000, 1e9)) {
          expect_identical(spread(units[[name]], support, valid, cells), by_break,
                           label = sprintf("%s units, %d support points, %d cells", name,
                                           length(support), cells))
        }
      }
    }
  }
  # each subject's total, added break by break across the blocks, is the
  # mass of its rows
  blocks <- spread(units$subjects, coarse$points, inputs$valid_rows, 3000)
  rows_mass <- tapply(blocks$rows$mass, blocks$rows$unit, sum)
  expect_equal(as.vector(rows_mass[as.character(seq_len(n_censored))]), blocks$subject,
               tolerance = 1e-12)
})
