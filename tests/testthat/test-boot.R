# qbridge_boot(): arguments, the attached bands, reproducibility, how a
# replicate refits, failed grid times of the fit and of replicates, clusters,
# the console and progress.

test_that("bad arguments are refused with classed errors naming them", {
  fit <- boot_sim_fit(boot_sim_data(40, 1))
  with_matrix <- boot_sim_fit(boot_sim_data(40, 1), ipcw = matrix(1, 40, 61))
  narrow <- with_matrix
  narrow$inputs$ipcw <- matrix(1, 40, 60)
  expect_snapshot(error = TRUE, {
    qbridge_boot(fit$B)
    qbridge_boot(narrow)
    qbridge_boot(fit, R = 1)
    qbridge_boot(fit, R = 20.5)
    qbridge_boot(fit, R = "200")
    qbridge_boot(fit, level = 95)
    qbridge_boot(fit, level = c(0.9, 0.95))
    qbridge_boot(fit, type = "bca")
    qbridge_boot(fit, seed = 1.5)
    qbridge_boot(fit, seed = "1")
    qbridge_boot(fit, times = c(1, NA))
    qbridge_boot(with_matrix, times = 1)
  })
  err <- tryCatch(qbridge_boot(fit, R = 1), error = identity)
  expect_s3_class(err, c("qbridge_error", "error", "condition"), exact = TRUE)
})

test_that("the bands are attached in the layout the fit methods read", {
  fit <- boot_sim_fit(boot_sim_data(150, 2))
  b <- boot_quietly(fit, R = 30, level = 0.9, seed = 7)
  expect_s3_class(b, "qbridge")
  expect_identical(b[names(b) != "boot"], fit[names(fit) != "boot"])
  bt <- b$boot
  expect_named(bt, c("R", "R_ok", "R_used", "n_failed", "level", "type", "seed",
                     "lower", "upper", "se", "units", "bands", "diagnostics",
                     "replicates"))
  # what later answers recompute the replicates' samples from
  expect_identical(dim(bt$replicates$B), c(61L, 3L, 30L))
  expect_null(bt$replicates$censoring_coef)
  expect_identical(bt[c("R", "R_ok", "R_used", "n_failed", "level", "type", "seed", "units")],
                   list(R = 30L, R_ok = 30L, R_used = c(B = 30L, survival = 30L),
                        n_failed = 0L, level = 0.9, type = "percentile", seed = 7L,
                        units = "subjects"))
  for (m in c("lower", "upper", "se")) {
    expect_identical(dim(bt[[m]]), c(61L, 3L))
    expect_identical(colnames(bt[[m]]), fit$coef_names)
    expect_true(all(is.finite(bt[[m]])))
    expect_identical(bt$bands$B[[m]], bt[[m]])
  }
  expect_named(bt$bands, c("B", "survival"))
  expect_type(bt$diagnostics, "character")
})

test_that("bands contain the estimate and narrow with the level", {
  fit <- boot_sim_fit(boot_sim_data(200, 3))
  est <- fit$B[seq_along(fit$qtime), ]
  for (type in c("percentile", "normal")) {
    wide <- boot_quietly(fit, R = 50, type = type, seed = 3)$boot
    tight <- boot_quietly(fit, R = 50, level = 0.5, type = type, seed = 3)$boot
    expect_true(all(wide$lower <= est & est <= wide$upper), label = type)
    expect_true(all(wide$lower <= tight$lower & tight$upper <= wide$upper),
                label = type)
    expect_true(any(tight$upper - tight$lower < wide$upper - wide$lower),
                label = type)
    expect_identical(tight$se, wide$se)
  }
})

test_that("bands narrow as the sample grows", {
  width <- function(n) {
    fit <- boot_sim_fit(boot_sim_data(n, 4))
    bt <- boot_quietly(fit, R = 40, seed = 4)$boot
    # the first half of the grid, where many subjects are at risk
    colMeans((bt$upper - bt$lower)[1:30, ])
  }
  small <- width(150)
  large <- width(1200)
  # about 1 / sqrt(8) in theory
  expect_true(all(large < 0.6 * small))
})

test_that("bootstrap standard errors recover the sampling spread of B", {
  # The truth: the standard deviation of the estimate over 200 independent
  # samples of the same design (known to about 5%). The bootstrap se of one
  # sample estimates it with an error of about 15%; averaged over 8 samples
  # it is known to about 5%, and the median of the ratio over 9 cells lies
  # within 20% of 1 (about three times the combined noise).
  n <- 300
  cells <- cbind(rep(c(15, 25, 35), 3), rep(1:3, each = 3))
  est <- vapply(1:200, function(s) {
    boot_sim_fit(boot_sim_data(n, 1000 + s))$B[cells]
  }, numeric(nrow(cells)))
  truth <- apply(est, 1, sd)
  se <- rowMeans(vapply(1:8, function(s) {
    boot_quietly(boot_sim_fit(boot_sim_data(n, s)), R = 40, seed = s)$boot$se[cells]
  }, numeric(nrow(cells))))
  ratio <- se / truth
  expect_lt(abs(median(ratio) - 1), 0.2)
  expect_true(all(ratio > 0.6 & ratio < 1.6), label = paste(round(ratio, 2), collapse = " "))
})

test_that("the seed fixes the bands and the session's stream is left alone", {
  withr::local_preserve_seed()  # the session's seed is changed on purpose below
  fit <- boot_sim_fit(boot_sim_data(60, 5))
  run <- function(...) boot_quietly(fit, R = 12, ...)$boot
  set.seed(11)
  before <- .Random.seed
  a <- run(seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(run(seed = 99), a)
  expect_false(identical(run(seed = 98)$lower, a$lower))
  # without a seed, one is drawn from the session and recorded
  set.seed(12)
  u <- run()
  set.seed(12)
  expect_identical(run(), u)
  expect_identical(run(seed = u$seed), u)
  # the streams do not depend on the generator kinds of the session, and
  # the session keeps its kinds (also when it had no seed yet)
  withr::local_rng_version("3.5.0")  # Mersenne-Twister with Rounding
  set.seed(11)
  kinds <- RNGkind()
  expect_identical(suppressWarnings(run(seed = 99)), a)
  expect_identical(RNGkind(), kinds)
  rm(".Random.seed", envir = globalenv())
  expect_identical(suppressWarnings(run(seed = 99)), a)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  expect_identical(RNGkind(), kinds)
})

# boot_refit() without its console lines, which replicates capture.
quiet_refit <- function(data, idx) {
  Selvarin:::capture_console(Selvarin:::boot_refit(data, idx))$value
}

test_that("a replicate refits the drawn subjects on the fit's grid and settings", {
  d <- boot_sim_data(60, 6)
  n <- nrow(d)
  grid <- boot_grid[c(TRUE, FALSE)]
  withr::local_seed(6)
  ip <- matrix(runif(n * 31, 0.5, 2), n, 31)
  cases <- list(
    plain = list(ipcw = NULL, tol = 0),
    plain_tol = list(ipcw = NULL, tol = 1e-3),
    ipcw = list(ipcw = ip, tol = 0)
  )
  # subjects 1-20 drawn twice, 21-40 once, 41-60 not at all
  idx <- c(rep(1:20, each = 2), 21:40)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- boot_sim_fit(d, qtime = grid, ipcw = cs$ipcw, tol = cs$tol)
    data <- Selvarin:::boot_data(fit)
    # all subjects once: bit for bit the fit itself
    expect_identical(quiet_refit(data, seq_len(n))$B, fit$B, label = nm)
    # a subject drawn twice counts like one with twice the weight, with
    # its own censoring weights
    keep <- 1:40
    twice <- boot_sim_fit(
      transform(d[keep, ], wt = wt * rep(2:1, each = 20)), qtime = grid,
      ipcw = if (!is.null(cs$ipcw)) cs$ipcw[keep, , drop = FALSE],
      tol = cs$tol)
    expect_equal(quiet_refit(data, idx)$B, twice$B,
                 tolerance = 1e-10, label = nm)
  }
})

test_that("a fit that failed at every grid time gets NA bands, not bands around 0", {
  # One subject's terms overflow: the pseudo-inverse of the fit fails at every
  # grid time and B is 0 there, while every replicate that did not draw that
  # subject gives finite values, which used to make bands that excluded the
  # estimate of 0.
  fit <- boot_sim_fit(boot_overflow(boot_sim_data(40, 8), 5))
  expect_false(any(fit$valid))
  expect_snapshot(b <- qbridge_boot(fit, R = 30, seed = 8))
  bt <- b$boot
  for (type in c("percentile", "normal")) {
    bt <- suppressWarnings(qbridge_boot(fit, R = 30, type = type, seed = 8))$boot
    expect_true(all(is.na(bt$lower) & is.na(bt$upper) & is.na(bt$se)), label = type)
  }
  # replicates that drew subject 5 failed everywhere and are counted
  drew5 <- vapply(Selvarin:::boot_streams(8L, 30L), function(s) {
    withr::local_preserve_seed()
    Selvarin:::boot_enter_stream(s)
    5L %in% sample.int(40L, 40L, replace = TRUE)
  }, logical(1))
  expect_true(any(drew5) && !all(drew5))
  expect_identical(bt$n_failed, sum(drew5))
  expect_identical(bt$R_ok, 30L - sum(drew5))
  expect_match(bt$diagnostics[2],
               sprintf("^%d of 30 replicates failed at every grid time", sum(drew5)))
})

test_that("a failure at one grid time blanks the bands there and earlier", {
  d <- boot_sim_data(50, 9)
  d$wt[7] <- 1e10
  k <- 40  # 1-based grid position
  ip <- matrix(1, 50, 61)
  clean <- boot_sim_fit(d, ipcw = ip)
  ip[7, k] <- 1e308  # fit and replicates drawing subject 7 fail at position k only
  broken <- boot_sim_fit(d, ipcw = ip)
  expect_identical(broken$failed, as.integer(k))
  a <- boot_quietly(clean, R = 30, seed = 9)$boot
  expect_warning(b <- qbridge_boot(broken, R = 30, seed = 9),
                 "first 40 of 61 grid times.*Of 30 bootstrap replicates, [1-9][0-9]* failed at some grid times")
  b <- b$boot
  expect_identical(b$n_failed, 0L)
  expect_identical(b$R_ok, 30L)
  expect_match(b$diagnostics, paste0("^In the fit, the pseudo-inverse failed at 1 of 61 grid ",
                                     "times .* \\(40 of 61\\) is not estimated; its bands"),
               all = FALSE)
  later <- (k + 1):61
  for (m in c("lower", "upper", "se")) {
    expect_identical(b[[m]][later, ], a[[m]][later, ], label = m)
    expect_true(all(is.na(b[[m]][1:k, ])), label = m)
  }
})

test_that("failure lines decide which values of a replicate are blanked", {
  J <- 4L
  # the curve reads B from row `first_row` on (J + 1: the zero row only)
  rep_of <- function(value, failed = integer(), first_row = J + 1) {
    list(stats = list(B = matrix(value, J, 2), survival = matrix(value, 2, 1),
                      sample_first_row = matrix(first_row, 1, 1),
                      S = matrix(value, 2, 1)),
         console = c("Warning: Matrix is rank-deficient, pseudo-inverse may be unstable.",
                     sprintf("Pseudo-inverse failed at time index j = %d", failed)))
  }
  reps <- list(rep_of(1, first_row = 2),
               rep_of(2, 1L, first_row = 3),      # last failure before row 3
               rep_of(3, c(2L, 0L), first_row = 3),  # last failure at row 3
               rep_of(4, 3:0),                     # every exit after the grid
               rep_of(5, 3L, first_row = 4),
               rep_of(NA_real_))                   # not refitted, no failure
  st <- Selvarin:::boot_stack(reps, J, sample_statistics = "survival")
  expect_identical(st[c("n_failed", "n_partial", "n_unfit", "n_ok")],
                   list(n_failed = 1L, n_partial = 3L, n_unfit = 1L, n_ok = 3L))
  # failure at 0-based position k: rows 1..k+1 of B blank, later rows kept
  kept <- cbind(c(1, 1, 1, 1), c(NA, NA, 2, 2), c(NA, NA, NA, 3),
                c(NA, NA, NA, NA), c(NA, NA, NA, NA), NA)
  expect_identical(st$arrays$B[, 1, ], kept)
  expect_identical(st$arrays$B[, 2, ], kept)
  # the curve stands when every failure lies before the first row it reads
  expect_identical(st$arrays$survival[, 1, ],
                   cbind(c(1, 1), c(2, 2), NA, c(4, 4), NA, NA))
  expect_identical(st$n_used[c("B", "survival")], c(B = 3L, survival = 3L))
  # any other statistic, without a rule of its own, is blanked throughout
  expect_identical(st$arrays$S[, 1, ], cbind(c(1, 1), NA, NA, NA, NA, NA))
})

test_that("a failed replicate keeps its curve exactly when no exit of its events reaches the failure", {
  # Subject i fails the pseudo-inverse at grid position k in every fit that
  # holds it. At k = 1 no exit reaches the failure: every replicate's curve
  # is used, as it came. At a later k events exit before it: the curves of
  # the replicates holding i are left out, and the fit's own curve is NA.
  R <- 40L
  for (k in c(1L, 20L)) {
    fx <- boot_failing_fit(k)
    drew <- boot_drew(2, R, fx$n, fx$i)
    expect_true(any(drew) && !all(drew))
    expect_warning(b <- qbridge_boot(fx$fit, R = R, seed = 2),
                   sprintf("Of %d bootstrap replicates, %d failed at some grid times",
                           R, sum(drew)), class = "qbridge_boot_failures")
    bt <- b$boot
    expect_identical(bt$R_ok, R)
    expect_identical(bt$R_used[["survival"]], if (k == 1L) R else R - sum(drew))
    if (k == 1L) {
      curve <- quietly(qbridge_survival(b, times = c(0.5, 2)))
      # the kept curves are the replicates' own, untouched by the failure
      data <- Selvarin:::boot_data(fx$fit, Selvarin:::boot_kept_statistics(fx$fit))
      reps <- Selvarin:::boot_chunk(list(stream = Selvarin:::boot_streams(2L, R)[[1]],
                                         size = R), data, function(...) NULL)
      failing <- vapply(reps, function(x) any(grepl("^Pseudo-inverse failed", x$console)),
                        logical(1))
      expect_identical(failing, drew)
      stacked <- Selvarin:::boot_stack(reps, data$J, names(data$statistics))
      raw <- vapply(reps, function(x) x$stats$survival[, 1], numeric(nrow(reps[[1]]$stats$survival)))
      expect_identical(stacked$arrays$survival[, 1, ], raw)
      expect_false(anyNA(raw))
      expect_false(anyNA(curve[c("std.err", "lower", "upper")]))
    } else {
      expect_warning(curve <- quietly(qbridge_survival(b, times = c(0.5, 2))),
                     class = "qbridge_survival_na")
      expect_true(all(is.na(curve$surv) & is.na(curve$lower)))
      expect_match(bt$diagnostics, sprintf("rest on %d of the %d replicates for B.*and on %d for the survival curve",
                                           R, R, R - sum(drew)), all = FALSE)
    }
  }
})

test_that("replicates whose censoring weights cannot be rebuilt are not counted as used", {
  skip_if_not_installed("survival")
  # one censored subject: a resample without it has no censoring to rebuild
  # the weights from
  d <- Selvarin:::simulate_truncated(30, "additive", seed = 31)
  d$status <- 1
  d$status[which.max(d$TT)] <- 0
  fit <- quietly(qbridge(survival::Surv(Q, TT, status) ~ z | z, data = d, ipcw = "km"))
  without <- !boot_drew(31, 20, 30, which.max(d$TT))
  expect_true(any(without) && !all(without))
  expect_warning(b <- suppressMessages(qbridge_boot(fit, R = 20, seed = 31)),
                 sprintf("%d could not be refitted.*rest on %d of the 20 replicates for B",
                         sum(without), 20L - sum(without)),
                 class = "qbridge_boot_failures")
  expect_identical(b$boot$R_ok, 20L - sum(without))
  expect_identical(b$boot$R_used, c(B = 20L - sum(without), survival = 20L - sum(without)))
})

test_that("band limits are the type-7 quantiles and sd of each cell's values", {
  # the definition, one cell at a time
  by_cell <- function(arr, p, est) {
    out <- apply(arr, c(1, 2), function(x) {
      x <- x[!is.na(x)]
      if (length(x) < 2L) return(NA_real_)
      if (p == "se") stats::sd(x) else
        stats::quantile(x, p, names = FALSE, type = 7)
    })
    out[is.na(est)] <- NA
    out
  }
  withr::local_seed(13)
  blank <- function(a, frac) { a[runif(length(a)) < frac] <- NA; a }
  ties <- array(round(rnorm(4 * 3 * 40), 1), c(4, 3, 40))
  odd <- array(rnorm(5 * 2 * 9), c(5, 2, 9))
  odd[1, 1, ] <- NA             # no value at all
  odd[2, 1, -3] <- NA           # one value
  odd[3, 1, -(3:4)] <- NA       # two values
  odd[4, 1, 1:3] <- c(Inf, -Inf, NaN)
  odd[5, 2, ] <- 0
  cases <- list(
    plain = array(rnorm(6 * 3 * 50), c(6, 3, 50)),
    ties = ties,
    blanks = blank(array(rexp(7 * 2 * 30), c(7, 2, 30)), 0.3),
    odd = odd,
    two = array(rnorm(3 * 2 * 2), c(3, 2, 2))
  )
  for (nm in names(cases)) {
    arr <- cases[[nm]]
    est <- matrix(0.5, dim(arr)[1], dim(arr)[2])
    est[1, ] <- NA  # the fit has no estimate in the first row
    for (level in c(0.95, 0.5, 0.9)) {
      a <- (1 - level) / 2
      got <- Selvarin:::boot_bands(arr, est, level, "percentile")
      expect_identical(got$lower, by_cell(arr, a, est), label = nm)
      expect_identical(got$upper, by_cell(arr, 1 - a, est), label = nm)
      expect_identical(got$se, by_cell(arr, "se", est), label = nm)
    }
    nrm <- Selvarin:::boot_bands(arr, est, 0.9, "normal")
    expect_identical(nrm$lower, est - stats::qnorm(0.95) * by_cell(arr, "se", est),
                     label = nm)
  }
})

test_that("clusters are resampled whole", {
  d <- boot_sim_data(60, 14)
  Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
  W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
  # every subject twice, the two copies sharing an id
  d2 <- d[rep(seq_len(60), each = 2), ]
  d2$id <- rep(sprintf("s%02d", 60:1), each = 2)
  fit_rows <- boot_sim_fit(d2)
  fit_ids <- boot_muffle_fit(qbridge(cbind(Q, TT) ~ a + z1 + cluster(id) | a + w1,
                             data = d2, weights = wt, qtime = boot_grid))
  expect_identical(fit_ids$subjects$cluster, d2$id)

  # a resample holds both copies of every drawn id, as many ids as there are
  data <- Selvarin:::boot_data(fit_ids)
  withr::local_seed(14)
  idx <- Selvarin:::boot_resample(data)
  expect_length(idx, 120L)
  expect_identical(idx[c(TRUE, FALSE)] + 1L, idx[c(FALSE, TRUE)])

  # one id per row resamples exactly as rows do
  single <- fit_rows
  single$subjects$cluster <- seq_len(120)
  expect_identical(boot_quietly(single, R = 10, seed = 14)$boot[c("lower", "upper", "se")],
                   boot_quietly(fit_rows, R = 10, seed = 14)$boot[c("lower", "upper", "se")])

  # resampling the 120 rows as if independent understates the spread of the
  # 60 subjects by about sqrt(2); resampling ids does not
  by_ids <- boot_quietly(fit_ids, R = 60, seed = 14)$boot
  by_rows <- boot_quietly(fit_rows, R = 60, seed = 14)$boot
  by_subjects <- boot_quietly(boot_sim_fit(d), R = 60, seed = 14)$boot
  expect_identical(by_ids$units, "clusters")
  rows <- 5:30
  ratio <- function(a, b) median(a$se[rows, ] / b$se[rows, ])
  expect_gt(ratio(by_ids, by_rows), 1.25)
  expect_lt(abs(ratio(by_ids, by_subjects) - 1), 0.2)
})

test_that("the console is captured without touching the user's sink or gc reports", {
  fit <- boot_sim_fit(boot_sim_data(2000, 15), qtime = boot_grid[-(1:3)])
  expect_length(fit$diagnostics, 0L)
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  path <- withr::local_tempfile()
  con <- file(path, open = "wt")
  sink(con, type = "message")
  withr::defer({
    if (sink.number(type = "message") != 2L) sink(type = "message")
    close(con)
  })
  gcinfo(TRUE)
  b <- qbridge_boot(fit, R = 20, seed = 15)
  gcinfo(FALSE)
  message("after the bootstrap")
  still_sunk <- sink.number(type = "message") == as.integer(con)
  sink(type = "message")
  expect_true(still_sunk)
  expect_identical(b$boot$diagnostics, character())
  written <- readLines(path)
  expect_true("after the bootstrap" %in% written)
  expect_true(any(grepl("^Garbage collection", written)))
})

test_that("progress over the replicates adds up to R", {
  fit <- boot_sim_fit(boot_sim_data(40, 10))
  amounts <- integer()
  withCallingHandlers(
    progressr::with_progress(boot_quietly(fit, R = 7, seed = 1),
      handlers = progressr::handler_void, enable = TRUE),
    progression = function(c) {
      if (identical(c$type, "update")) amounts <<- c(amounts, as.integer(c$amount))
    })
  expect_gte(length(amounts), 1L)
  expect_true(all(amounts >= 1L))
  expect_identical(sum(amounts), 7L)
})

test_that("a chunk signals progress per replicate or in batches, never losing one", {
  data <- Selvarin:::boot_data(boot_sim_fit(boot_sim_data(40, 11)))
  stream <- Selvarin:::boot_streams(11L, 1L)[[1]]
  amounts <- function(interval, size = 6L) {
    got <- integer()
    Selvarin:::boot_chunk(list(stream = stream, size = size), data,
                          function(amount) got <<- c(got, amount),
                          interval = interval)
    got
  }
  expect_identical(amounts(0), rep(1L, 6))  # every replicate as it ends
  expect_identical(amounts(Inf), 6L)        # all at the end of the chunk
  expect_identical(amounts(Inf, 1L), 1L)
})

test_that("a replicate's result does not depend on the chunk it runs in", {
  # subject 5 overflows: a replicate that draws it fails and writes lines
  fit <- boot_sim_fit(boot_overflow(boot_sim_data(40, 12), 5))
  data <- Selvarin:::boot_data(fit, Selvarin:::boot_kept_statistics(fit))
  R <- 13L
  run <- function(n_chunks) {
    chunks <- Selvarin:::boot_chunks(12L, R, n_chunks)
    sizes <- vapply(chunks, `[[`, integer(1), "size")
    expect_identical(sum(sizes), R)
    expect_lte(max(sizes) - min(sizes), 1L)
    unlist(lapply(chunks, Selvarin:::boot_chunk, data = data,
                  progress = function(...) NULL),
           recursive = FALSE)
  }
  one <- run(1)
  for (k in c(2, 5, R, 20)) expect_identical(run(k), one, label = k)
  # each replicate carries the console lines of its own refit, drawn from the
  # first substream of its own stream: exactly those whose resample holds
  # subject 5 failed
  drew5 <- vapply(Selvarin:::boot_streams(12L, R), function(s) {
    withr::local_preserve_seed()
    Selvarin:::boot_enter_stream(s)
    5L %in% sample.int(40L, 40L, replace = TRUE)
  }, logical(1))
  expect_true(any(drew5) && !all(drew5))
  n_fail <- vapply(one, function(x) {
    sum(grepl("^Pseudo-inverse failed", x$console))
  }, integer(1))
  expect_identical(n_fail, ifelse(drew5, 61L, 0L))
})

test_that("a chunk stops before its next replicate once the stop file exists", {
  data <- Selvarin:::boot_data(boot_sim_fit(boot_sim_data(40, 16)))
  data$stop_file <- withr::local_tempfile()
  stream <- Selvarin:::boot_streams(16L, 1L)[[1]]
  chunk <- list(stream = stream, size = 5L)
  stop_after <- function(amount) {
    calls <<- calls + 1L
    if (calls == 2L) file.create(data$stop_file)
  }
  calls <- 0L
  full <- Selvarin:::boot_chunk(chunk, data, function(...) NULL)
  part <- Selvarin:::boot_chunk(chunk, data, stop_after, interval = 0)
  expect_length(full, 5L)
  expect_identical(part, full[1:2])
})

test_that("percentile bands that miss their estimate are reported, not moved", {
  fit <- boot_sim_fit(boot_sim_data(40, 1))
  est <- fit$B[seq_along(fit$qtime), ]
  expect_message(b <- qbridge_boot(fit, R = 20, level = 0.5, seed = 1),
                 "The estimate lies outside its 50% percentile band in [0-9]+ of 183 cells")
  bt <- b$boot
  outside <- sum(est < bt$lower | est > bt$upper)
  expect_gt(outside, 0L)
  expect_match(bt$diagnostics, sprintf("band in %d of 183 cells", outside),
               all = FALSE, fixed = TRUE)
  nrm <- suppressMessages(qbridge_boot(fit, R = 20, level = 0.5, type = "normal",
                                       seed = 1))$boot
  expect_false(any(grepl("outside", nrm$diagnostics)))
})
