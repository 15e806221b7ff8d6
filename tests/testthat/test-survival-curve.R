# The event-time survival curve S(t) = sum w d q 1(X > t) / sum w d q.

test_that("the curve is the q-weighted share of events after t, at the distinct event times by default", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(120, "additive", censoring = 0.5, seed = 11)
  d$w <- round(runif(120, 0.5, 2), 1)
  tie <- which(d$Q < d$TT[6])[1:2]
  d$TT[tie] <- d$TT[6]  # ties between exits
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                         weights = w, ipcw = "km"))
  s <- quietly(qbridge_survival(fit))
  expect_s3_class(s, c("qbridge_survival", "data.frame"))
  expect_identical(s$time, sort(unique(d$TT[d$status == 1])))
  mass <- d$w * fit$censoring$event_weight * fitted(fit)
  at <- c(s$time, 0, 100, d$TT[d$status == 0][1:3], 100, s$time[5])
  got <- quietly(qbridge_survival(fit, times = at))
  expect_identical(got$time, sort(unique(at)))  # sorted, each once
  expected <- vapply(got$time, function(t) sum(mass[d$TT > t]) / sum(mass), 0)
  expect_equal(got$surv, expected, tolerance = 1e-13)
  expect_equal(attr(s, "n_events"), sum(d$w[d$status == 1]), tolerance = 1e-12)
  expect_true(all(diff(s$surv) <= 0))
  # survival's names as summary.survfit() gives them, weighted by the case
  # weights as survfit(weights =) weighs them: n.risk just before t
  # (Q < t <= X) at the next exit, n.event and n.censor since the previous
  # row; cum.event, the package's own, at or before t
  ref <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d, weights = w)
  for (curve in list(s, got)) {
    by_survfit <- summary(ref, times = curve$time, extend = TRUE)
    expect_equal(curve$n.risk, by_survfit$n.risk, tolerance = 1e-12)
    expect_equal(curve$n.event, by_survfit$n.event, tolerance = 1e-12)
    expect_equal(generics::tidy(curve)$n.censor, by_survfit$n.censor, tolerance = 1e-12)
    expect_equal(curve$cum.event,
                 vapply(curve$time, function(t) sum(d$w[d$status == 1 & d$TT <= t]), 0),
                 tolerance = 1e-12)
  }
})

test_that("a lean fit gives the same weights, predictions and curve", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(100, "additive", censoring = 0.4, seed = 12)
  full <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km"))
  lean <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d, ipcw = "km",
                          keep = "coef"))
  expect_null(lean$risk_q)
  expect_identical(fitted(lean), fitted(full))
  expect_identical(predict(lean, newdata = d[1:3, ], times = 1), predict(full, newdata = d[1:3, ], times = 1))
  expect_identical(quietly(qbridge_survival(lean)), quietly(qbridge_survival(full)))
})

test_that("without censoring every subject is an event with d = 1", {
  fit <- quietly(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt))
  s <- qbridge_survival(fit, times = c(1, 2, 5))
  mass <- trunc_sim$wt * fitted(fit)
  expect_equal(s$surv, vapply(c(1, 2, 5), function(t) sum(mass[trunc_sim$TT > t]) / sum(mass), 0))
  expect_identical(nrow(qbridge_survival(fit)), length(unique(trunc_sim$TT)))
})

test_that("a curve it cannot weigh correctly is refused or NA, never a silent number", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(80, "additive", censoring = 0.5, seed = 3)
  Z <- cbind(1, d$z)
  with_matrix <- qbridge_fit(d$TT, d$Q, Z, Z, status = d$status,
                             ipcw = matrix(1, 80, length(unique(d$Q))))
  expect_error(qbridge_survival(with_matrix), "matrix.*ipcw = \"outcome\"", class = "qbridge_error")
  expect_error(qbridge_survival(coef(with_matrix)), "`fit` must", class = "qbridge_error")
  expect_error(qbridge_survival(with_matrix, times = "1"), "`times` must", class = "qbridge_error")

  km <- qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km")
  km$failed <- 5L
  km$valid <- seq_along(km$qtime) > 5L
  km$q <- Selvarin:::subject_q(km)  # the q a fit with these failures holds
  expect_warning(s <- qbridge_survival(km, times = c(1, 2)), class = "qbridge_survival_na")
  expect_identical(s$surv, c(NA_real_, NA_real_))
})

# A registry with proxies under ipcw = "km": B runs away at a late grid time
# with one entry (an increment of 320), exp(Z'B) overflows for the subjects
# at risk at the next earlier one, and the pseudo-inverse fails there
# (3.63 of entries up to 10). The curve is NA at every time, even at 0.5:
# the refusal says why.
test_that("a curve NA at every time after one failed grid time says why", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_proximal(2000, "A", seed = 3)
  fit <- quietly(suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d,
                                          ipcw = "km"), classes = "qbridge_censoring_support"))
  expect_identical(fit$failed, 545L)
  w <- expect_warning(s <- quietly(qbridge_survival(fit, times = c(0.5, 1, 2))),
                      class = "qbridge_survival_na")
  expect_true(all(is.na(s$surv)))
  text <- conditionMessage(w)
  expect_match(text, paste0("NA at every time. The pseudo-inverse failed at 1 of 935 grid times ",
                            "(qtime = 3.62914). There the estimator leaves B at 0"), fixed = TRUE)
  expect_match(text, "at every earlier grid time (545 of 935) is not estimated. So q is unknown",
               fixed = TRUE)
  expect_match(text, "even at the earliest times, divides by the mass of all subjects", fixed = TRUE)
  expect_match(text, "exp(Z'B) overflows for subjects at risk: B reached 336 at the next grid time",
               fixed = TRUE)
  expect_match(text, "(89 at risk, 1 entry)", fixed = TRUE)
})

test_that("print shows a header and at most max_rows rows; plot overlays the delayed-entry Kaplan-Meier", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(60, "additive", censoring = 0.5, seed = 8)
  fit <- qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km")
  s <- qbridge_survival(fit)
  expect_snapshot(print(s, max_rows = 4))
  km <- Selvarin:::delayed_entry_km(fit)
  ref <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d)
  expect_length(km, 1L)
  expect_equal(km[[1]]$surv[-1], ref$surv)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(s, km = fit), s)
})

replicate_cases <- list(
  list(method = "km", data = function() {
    Selvarin:::simulate_truncated(150, "additive", censoring = 0.4, seed = 21)
  }),
  list(method = "outcome", data = function() {
    Selvarin:::simulate_truncated(150, "additive", followup_max = 1.5, seed = 6)
  })
)

for (case in replicate_cases) {
  test_that(sprintf("a bootstrap replicate rebuilds ipcw = \"%s\" from its resample and recomputes the curve",
                    case$method), {
    skip_if_not_installed("survival")
    d <- case$data()
    f <- survival::Surv(Q, TT, status) ~ z + x | z + x
    fit <- quietly(qbridge(f, data = d, ngrid = 30, ipcw = case$method))
    data <- Selvarin:::boot_data(fit, Selvarin:::boot_kept_statistics(fit))
    expect_null(data$ipcw)
    withr::local_seed(4)
    idx <- sample.int(150, 150, replace = TRUE)
    refit <- Selvarin:::boot_refit(data, idx)
    stats <- Selvarin:::boot_statistics(refit, data, idx)
    # the same resample through the public interface, on the fit's grid
    by_hand <- quietly(qbridge(f, data = d[idx, ], qtime = fit$qtime, ipcw = case$method))
    expect_identical(unname(stats$B), unname(by_hand$B[seq_along(fit$qtime), ]))
    times <- Selvarin:::survival_band_times(fit)
    expect_equal(as.vector(stats$survival),
                 suppressWarnings(qbridge_survival(by_hand, times = times))$surv,
                 tolerance = 1e-12)
  })
}

test_that("qbridge_boot() attaches bands for the curve, carried between event times", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(120, "additive", censoring = 0.3, seed = 22)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km"))
  fit <- suppressMessages(quietly(qbridge_boot(fit, R = 30, seed = 3)))
  s <- qbridge_survival(fit)
  expect_named(s, c("time", "n.risk", "n.event", "cum.event", "surv", "std.err", "lower", "upper"))
  expect_true(all(s$lower <= s$surv & s$surv <= s$upper))
  expect_identical(s$std.err, unname(fit$boot$bands$survival$se[, 1]))
  events <- s$time
  between <- (events[-1] + events[-length(events)]) / 2
  at <- qbridge_survival(fit, times = c(events[1] / 2, between))
  expect_identical(at$lower, c(1, s$lower[-length(events)]))
  expect_identical(at$upper, c(1, s$upper[-length(events)]))
  expect_identical(at$std.err, c(0, s$std.err[-length(events)]))
  expect_identical(rownames(at), as.character(seq_len(nrow(at))))

  Z <- cbind(1, d$z)
  with_matrix <- quietly(qbridge_fit(d$TT, d$Q, Z, Z, ipcw = fit$inputs$ipcw))
  booted <- suppressMessages(quietly(qbridge_boot(with_matrix, R = 5, seed = 1)))
  expect_named(booted$boot$bands, "B")
})

test_that("a curve at times the bootstrap did not keep rebuilds its bands from the replicates: those of a bootstrap that kept them", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(150, "additive", censoring = 0.3, seed = 23)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km"))
  boot <- function(...) suppressMessages(quietly(qbridge_boot(fit, R = 20, seed = 5, ...)))
  full <- boot()
  # too many values to keep 20 replicates at every event time: 5 of them
  thin_boot <- function(...) {
    withr::with_options(list(Selvarin.survival_band_times = 5L, Selvarin.replay_cells = 100),
                        boot(...))
  }
  thin <- thin_boot()
  band_times <- thin$boot$bands$survival$time
  expect_length(band_times, 5L)
  events <- Selvarin:::survival_times(fit)
  wanted <- c(-1, events[3], mean(events[10:11]), max(events) + 1)
  # the default curve has a band in every row, and the bands of a curve at
  # any times are those of the bootstrap that kept every event time
  st <- qbridge_survival(thin)
  expect_false(anyNA(st[c("std.err", "lower", "upper")]))
  expect_equal(st, qbridge_survival(full), tolerance = 1e-12)
  got <- qbridge_survival(thin, times = wanted)
  expect_equal(got, qbridge_survival(full, times = wanted), tolerance = 1e-12)
  expect_identical(unlist(got[1, c("std.err", "lower", "upper")], use.names = FALSE), c(0, 1, 1))
  expect_identical(attr(got, "bands")$R_used, 20L)
  # times that qbridge_boot(times =) kept are read, not rebuilt: the bands
  # it kept, which are those of the bootstrap without `times` elsewhere
  asked <- thin_boot(times = wanted)
  expect_identical(qbridge_survival(asked, times = wanted), qbridge_survival(full, times = wanted))
  expect_identical(qbridge_survival(asked, times = band_times),
                   qbridge_survival(thin, times = band_times))
  expect_identical(asked$boot[c("lower", "upper", "se")], thin$boot[c("lower", "upper", "se")])
  # rebuilt in blocks of rows, the same numbers
  withr::local_options(Selvarin.replay_cells = 3 * 20)
  expect_identical(qbridge_survival(thin), st)
})

test_that("the default curve of a bootstrapped fit reads the bands the replicates kept, within 1e-12 of rebuilding them", {
  skip_if_not_installed("survival")
  f <- survival::Surv(Q, TT, status) ~ z + x | z + x
  cols <- c("std.err", "lower", "upper")
  for (case in replicate_cases) {
    fit <- quietly(qbridge(f, data = case$data(), ngrid = 30, ipcw = case$method))
    # more event times than the fallback keeps: the default curve's are kept
    b <- withr::with_options(list(Selvarin.survival_band_times = 5L),
                             suppressMessages(quietly(qbridge_boot(fit, R = 15, seed = 7))))
    expect_gt(length(Selvarin:::survival_times(fit)), 5L)
    read <- quietly(qbridge_survival(b))
    # read, not rebuilt: the same without the replicates to rebuild from
    alone <- b
    alone$boot$replicates <- NULL
    expect_identical(quietly(qbridge_survival(alone)), read)
    expect_false(anyNA(read[cols]))
    rebuilt <- b
    rebuilt$boot$bands$survival <- NULL
    again <- quietly(qbridge_survival(rebuilt))
    expect_identical(read[setdiff(names(read), cols)], again[setdiff(names(again), cols)])
    expect_identical(attr(read, "bands"), attr(again, "bands"))
    gap <- abs(as.matrix(read[cols]) - as.matrix(again[cols]))
    expect_lte(max(gap / pmax(abs(as.matrix(again[cols])), 1e-300)), 1e-12, label = case$method)
  }
})

test_that("rebuilt bands are identical() under every plan, for outcome's default curve on more event times than kept", {
  skip_if_not_installed("survival")
  skip_on_cran()
  d <- sample_registry(150, seed = 12)
  fit <- fit_registry(d)
  b <- withr::with_options(list(Selvarin.survival_band_times = 20L, Selvarin.replay_cells = 12 * 20),
                           suppressMessages(qbridge_boot(fit, R = 12, seed = 2)))
  sequential <- quietly(qbridge_survival(b))
  expect_gt(nrow(sequential), 20L)
  expect_false(anyNA(sequential$lower))
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(quietly(qbridge_survival(b)), sequential)
})

test_that("normal bands for the curve are formed on the log(-log) scale and stay in [0, 1]", {
  # theta = log(-log S), se(theta) = se / |S log S|, limits exp(-exp(theta +- z se(theta)))
  cases <- data.frame(surv = c(0.9, 0.5, 0.02, 0.999, 1, 0, 0.4, NA, 0.3),
                      se = c(0.05, 0.2, 0.03, 0.01, 0, 0, 0, 0.1, NA))
  z <- qnorm(0.95)
  theta <- log(-log(cases$surv))
  se_theta <- cases$se / abs(cases$surv * log(cases$surv))
  got <- Selvarin:::loglog_normal_limits(cases$surv, cases$se, 0.9)
  inner <- 1:4
  expect_equal(got$lower[inner], exp(-exp(theta + z * se_theta))[inner], tolerance = 1e-12)
  expect_equal(got$upper[inner], exp(-exp(theta - z * se_theta))[inner], tolerance = 1e-12)
  expect_identical(got$lower[5:7], cases$surv[5:7])  # no spread: the point itself
  expect_identical(got$upper[5:7], cases$surv[5:7])
  expect_identical(got$lower[8:9], c(NA_real_, NA_real_))

  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(60, "additive", censoring = 0.3, seed = 24)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km"))
  b <- suppressMessages(quietly(qbridge_boot(fit, R = 20, seed = 6, type = "normal")))
  s <- qbridge_survival(b)
  expect_true(all(0 <= s$lower & s$lower <= s$surv & s$surv <= s$upper & s$upper <= 1))
  expect_true(any(s$surv - qnorm(0.975) * s$std.err < 0))  # where surv -+ z se would leave [0, 1]
})

test_that("print flags the bands that rest on few events", {
  skip_if_not_installed("survival")
  d <- Selvarin:::simulate_truncated(60, "additive", censoring = 0.5, seed = 8)
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km"))
  withr::local_options(Selvarin.survival_band_times = 10L)
  b <- suppressMessages(quietly(qbridge_boot(fit, R = 20, seed = 8)))
  s <- qbridge_survival(b)
  few <- pmin(s$cum.event, attr(s, "n_events") - s$cum.event) < 5
  expect_true(any(few) && !all(few))
  expect_snapshot(print(s, max_rows = 6))
})
