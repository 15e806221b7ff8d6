# qbridge_boot(): arguments, the attached bands, reproducibility, how a
# replicate refits, failed replicates, progress and chunks of replicates.

test_that("bad arguments are refused with clear messages", {
  fit <- boot_sim_fit(boot_sim_data(40, 1))
  empty <- boot_test_fit(numeric(), numeric(), matrix(0, 0, 1), matrix(0, 0, 1),
                         qtime = 1)
  narrow <- boot_sim_fit(boot_sim_data(40, 1), ipcw = matrix(1, 40, 61))
  narrow$inputs$ipcw <- matrix(1, 40, 60)
  expect_snapshot(error = TRUE, {
    qbridge_boot(fit$B)
    qbridge_boot(empty)
    qbridge_boot(narrow)
    qbridge_boot(fit, R = 1)
    qbridge_boot(fit, R = 20.5)
    qbridge_boot(fit, R = "200")
    qbridge_boot(fit, level = 95)
    qbridge_boot(fit, level = c(0.9, 0.95))
    qbridge_boot(fit, type = "bca")
    qbridge_boot(fit, seed = 1.5)
    qbridge_boot(fit, seed = "1")
  })
})

test_that("the bands are attached in the layout the fit methods read", {
  fit <- boot_sim_fit(boot_sim_data(150, 2))
  b <- suppressMessages(qbridge_boot(fit, R = 30, level = 0.9, seed = 7))
  expect_s3_class(b, "qbridge")
  expect_identical(b[names(b) != "boot"], fit[names(fit) != "boot"])
  bt <- b$boot
  expect_named(bt, c("R", "R_ok", "n_failed", "level", "type", "seed",
                     "lower", "upper", "se", "diagnostics"))
  expect_identical(bt[c("R", "R_ok", "n_failed", "level", "type", "seed")],
                   list(R = 30L, R_ok = 30L, n_failed = 0L, level = 0.9,
                        type = "percentile", seed = 7L))
  for (m in c("lower", "upper", "se")) {
    expect_identical(dim(bt[[m]]), c(61L, 3L))
    expect_identical(colnames(bt[[m]]), fit$coef_names)
    expect_true(all(is.finite(bt[[m]])))
  }
  expect_type(bt$diagnostics, "character")
})

test_that("bands contain the estimate and narrow with the level", {
  fit <- boot_sim_fit(boot_sim_data(200, 3))
  est <- fit$B[seq_along(fit$qtime), ]
  for (type in c("percentile", "normal")) {
    wide <- suppressMessages(qbridge_boot(fit, R = 50, type = type, seed = 3))$boot
    tight <- suppressMessages(qbridge_boot(fit, R = 50, level = 0.5,
                                           type = type, seed = 3))$boot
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
    bt <- suppressMessages(qbridge_boot(fit, R = 40, seed = 4))$boot
    # the first half of the grid, where many subjects are at risk
    colMeans((bt$upper - bt$lower)[1:30, ])
  }
  small <- width(150)
  large <- width(1200)
  # about 1 / sqrt(8) in theory
  expect_true(all(large < 0.6 * small))
})

test_that("the seed fixes the bands and the session's stream is left alone", {
  fit <- boot_sim_fit(boot_sim_data(60, 5))
  run <- function(...) suppressMessages(qbridge_boot(fit, R = 12, ...))$boot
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
  capture.output(res <- Selvarin:::boot_refit(data, idx), type = "message")
  res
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
    ipcw = list(ipcw = ip, tol = 0),
    ipcw_wide = list(ipcw = cbind(ip, 7, 8), tol = 0)
  )
  # subjects 1-20 drawn twice, 21-40 once, 41-60 not at all
  idx <- c(rep(1:20, each = 2), 21:40)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- boot_sim_fit(d, qtime = grid, ipcw = cs$ipcw, tol = cs$tol)
    data <- Selvarin:::boot_data(fit)
    # all subjects once: bit for bit the fit itself
    expect_identical(quiet_refit(data, seq_len(n))$B, fit$B,
                     label = nm)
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

test_that("replicates that fail everywhere are counted, reported and left out", {
  d <- boot_sim_data(40, 8)
  d$wt[5] <- NaN  # every replicate that draws subject 5 fails at every grid time
  fit <- boot_sim_fit(d)
  expect_warning(b <- qbridge_boot(fit, R = 30, seed = 8),
                 "^Of 30 bootstrap replicates, [0-9]+ failed at every grid time;")
  bt <- b$boot
  expect_gt(bt$n_failed, 0L)
  expect_lt(bt$n_failed, 30L)
  expect_identical(bt$R_ok, 30L - bt$n_failed)
  expect_true(all(is.finite(bt$lower) & is.finite(bt$upper)))
  expect_match(bt$diagnostics[1],
               sprintf("^%d of 30 replicates failed at every grid time",
                       bt$n_failed))
  fails <- grep("Pseudo-inverse failed", bt$diagnostics, value = TRUE)
  expect_match(fails, sprintf("%d line\\(s\\) in %d of 30",
                              61L * bt$n_failed, bt$n_failed), fixed = FALSE)

  # when every replicate fails there are no bands, only the account of it
  fit <- boot_sim_fit(boot_sim_data(40, 8), tol = -1)
  expect_snapshot({
    b <- qbridge_boot(fit, R = 5, seed = 1)
    b$boot[c("R", "R_ok", "n_failed")]
    b$boot$diagnostics
  })
  expect_true(all(is.na(b$boot$lower) & is.na(b$boot$upper) & is.na(b$boot$se)))
})

test_that("a failure at one grid time blanks that replicate there and earlier", {
  d <- boot_sim_data(50, 9)
  k <- 40  # 1-based grid position
  ip <- matrix(1, 50, 61)
  clean <- boot_sim_fit(d, ipcw = ip)
  ip[7, k] <- NaN  # replicates drawing subject 7 fail at position k only
  broken <- boot_sim_fit(d, ipcw = ip)
  a <- suppressMessages(qbridge_boot(clean, R = 30, seed = 9))$boot
  expect_warning(b <- qbridge_boot(broken, R = 30, seed = 9),
                 "^Of 30 bootstrap replicates, [1-9][0-9]* failed at some grid times;")
  b <- b$boot
  expect_identical(b$n_failed, 0L)
  expect_identical(b$R_ok, 30L)
  later <- (k + 1):61
  for (m in c("lower", "upper", "se")) {
    expect_identical(b[[m]][later, ], a[[m]][later, ], label = m)
    expect_true(all(is.finite(b[[m]])), label = m)
    expect_false(identical(b[[m]][1:k, ], a[[m]][1:k, ]), label = m)
  }
})

test_that("failure lines decide which values of a replicate are blanked", {
  J <- 4L
  rep_of <- function(value, failed = integer()) {
    list(B = matrix(value, J, 2),
         console = c("Warning: Matrix is rank-deficient, pseudo-inverse may be unstable.",
                     sprintf("Pseudo-inverse failed at time index j = %d", failed)))
  }
  reps <- list(rep_of(1), rep_of(2, 1L), rep_of(3, c(2L, 0L)),
               rep_of(4, 3:0), rep_of(5, 3L))
  st <- Selvarin:::boot_stack(reps, J, 2L)
  expect_identical(st$n_failed, 1L)
  expect_identical(st$n_partial, 3L)
  expect_identical(st$n_ok, 3L)
  # failure at 0-based position k: rows 1..k+1 blank, later rows kept
  kept <- cbind(c(1, 1, 1, 1), c(NA, NA, 2, 2), c(NA, NA, NA, 3),
                c(NA, NA, NA, NA), c(NA, NA, NA, NA))
  expect_identical(st$B[, 1, ], kept)
  expect_identical(st$B[, 2, ], kept)
})

test_that("band limits are the type-7 quantiles and sd of each cell's values", {
  # the definition, one cell at a time
  by_cell <- function(arr, p) {
    apply(arr, c(1, 2), function(x) {
      x <- x[!is.na(x)]
      if (length(x) < 2L) return(NA_real_)
      if (p == "se") stats::sd(x) else
        stats::quantile(x, p, names = FALSE, type = 7)
    })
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
    for (level in c(0.95, 0.5, 0.9)) {
      a <- (1 - level) / 2
      got <- Selvarin:::boot_bands(arr, est, level, "percentile")
      expect_identical(got$lower, by_cell(arr, a), label = nm)
      expect_identical(got$upper, by_cell(arr, 1 - a), label = nm)
      expect_identical(got$se, by_cell(arr, "se"), label = nm)
    }
    nrm <- Selvarin:::boot_bands(arr, est, 0.9, "normal")
    expect_identical(nrm$lower, est - stats::qnorm(0.95) * by_cell(arr, "se"),
                     label = nm)
  }
})

test_that("progress over the replicates adds up to R", {
  fit <- boot_sim_fit(boot_sim_data(40, 10))
  amounts <- integer()
  withCallingHandlers(
    progressr::with_progress(
      suppressMessages(qbridge_boot(fit, R = 7, seed = 1)),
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
  streams <- Selvarin:::boot_streams(11L, 6L)
  amounts <- function(interval, size = 6L) {
    got <- integer()
    Selvarin:::boot_chunk(list(stream = streams[[1]], size = size), data,
                          function(amount) got <<- c(got, amount),
                          interval = interval)
    got
  }
  expect_identical(amounts(0), rep(1L, 6))  # every replicate as it ends
  expect_identical(amounts(Inf), 6L)        # all at the end of the chunk
  expect_identical(amounts(Inf, 1L), 1L)
})

test_that("a replicate's result does not depend on the chunk it runs in", {
  d <- boot_sim_data(40, 12)
  d$wt[5] <- NaN  # a replicate that draws subject 5 fails and writes lines
  data <- Selvarin:::boot_data(boot_sim_fit(d))
  R <- 13L
  streams <- Selvarin:::boot_streams(12L, R)
  run <- function(n_chunks) {
    chunks <- Selvarin:::boot_chunks(streams, n_chunks)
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
  drew5 <- vapply(streams, function(s) {
    withr::local_preserve_seed()
    assign(".Random.seed", parallel::nextRNGSubStream(s), envir = globalenv())
    5L %in% sample.int(40L, 40L, replace = TRUE)
  }, logical(1))
  expect_true(any(drew5) && !all(drew5))
  n_fail <- vapply(one, function(x) {
    sum(grepl("^Pseudo-inverse failed", x$console))
  }, integer(1))
  expect_identical(n_fail, ifelse(drew5, 61L, 0L))
})
