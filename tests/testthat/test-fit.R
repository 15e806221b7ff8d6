# The matrix interface qbridge_fit(): argument handling, the object it returns,
# the diagnostics summary, the size guard and the absence of copies.

# Design matrices of trunc_sim as the README builds them.
sim_design <- function(d = trunc_sim) {
  list(Z = cbind("(Intercept)" = 1, a = d$a, z1 = d$z1),
       W = cbind("(Intercept)" = 1, a = d$a, w1 = d$w1))
}

# The estimator called directly, with its console lines.
raw_call <- function(TT, Q, qtime, Z, W, weights, tol = 0, ipcw = NULL) {
  lines <- utils::capture.output(
    res <- if (is.null(ipcw)) {
      .Call("_Selvarin_qbridge", TT, Q, qtime, Z, W, weights, tol, PACKAGE = "Selvarin")
    } else {
      .Call("_Selvarin_qbridge_IPCW", TT, Q, qtime, Z, W, ipcw, weights, tol,
            PACKAGE = "Selvarin")
    },
    type = "message")
  list(res = res, lines = lines)
}

result_names <- c("dN", "risk_q", "dB", "B", "B_int", "dB_int", "B_numer",
                  "B_denom", "qtime")

test_that("the fit holds the estimator's result unchanged, then the documented elements", {
  d <- trunc_sim
  m <- sim_design()
  qtime <- sort(unique(d$Q))
  fit <- qbridge_fit(d$TT, d$Q, m$Z, m$W, qtime = qtime, weights = d$wt)
  raw <- raw_call(d$TT, d$Q, qtime, m$Z, m$W, d$wt)$res

  expect_s3_class(fit, "qbridge")
  expect_named(fit, c(result_names, "call", "coef_names", "eq_names",
                      "diagnostics", "failed", "inputs", "boot", "subjects",
                      "valid", "n_risk", "n_entry", "grid", "z_terms", "keep",
                      "censoring", "q", "first_stage", "warnings"))
  expect_identical(unclass(fit)[1:9], raw)
  expect_identical(fit$coef_names, c("(Intercept)", "a", "z1"))
  expect_identical(fit$eq_names, c("(Intercept)", "a", "w1"))
  expect_identical(fit$diagnostics, character())
  expect_identical(fit$failed, integer())
  expect_null(fit$boot)
  expect_true("boot" %in% names(fit))
  expect_identical(fit$inputs, list(risk_exit = d$TT, Q = d$Q, Z = m$Z, W = m$W,
                                    weights = d$wt, ipcw = NULL, tol = 0))
  expect_identical(fit$call[[1]], as.name("qbridge_fit"))
  expect_identical(fit$subjects, list(entry = d$Q, exit = d$TT, status = NULL,
                                      cluster = NULL))
  expect_identical(fit$valid, rep(TRUE, length(qtime)))
  expect_identical(fit$n_risk, as.integer(colSums(raw$risk_q)))
  expect_identical(fit$n_entry, as.integer(-colSums(raw$dN)))
  expect_identical(fit$grid, list(ngrid = NULL, n_after = 0L, n_between = 0L))
  expect_null(fit$z_terms)
  expect_identical(fit$keep, "all")
})

test_that("qtime defaults to the sorted distinct Q and weights to 1", {
  TT <- c(3, 2.5, 4, 1.5, 5, 2)
  Q <- c(1, 0, 0.5, 0, 1, 0)
  Z <- cbind(x = rep(1, 6))
  fit <- qbridge_fit(TT, Q, Z, Z)
  expect_identical(fit$qtime, c(0, 0.5, 1))
  expect_identical(fit$inputs$weights, rep(1, 6))
  expect_identical(fit$inputs$Q, Q)
  expect_identical(fit$subjects$entry, Q)
  expect_identical(unclass(fit)[1:9], raw_call(TT, fit$inputs$Q, c(0, 0.5, 1), fit$inputs$Z,
                                               fit$inputs$Z, rep(1, 6))$res)
})

test_that("data frames, vectors and integer storage give the same estimates as double matrices", {
  d <- trunc_sim
  m <- sim_design()
  ref <- qbridge_fit(d$TT, d$Q, m$Z, m$W, weights = d$wt)
  Zi <- cbind(a = d$a, one = 1L)
  storage.mode(Zi) <- "integer"
  cases <- list(
    list(name = "numeric data frames",
         Z = as.data.frame(m$Z, optional = TRUE), W = as.data.frame(m$W, optional = TRUE),
         ref = ref),
    list(name = "vector for a one-column matrix",
         Z = d$z1, W = d$w1,
         ref = quietly(qbridge_fit(d$TT, d$Q, cbind(Z1 = d$z1), cbind(W1 = d$w1),
                                   weights = d$wt))),
    list(name = "integer and logical matrices",
         Z = Zi, W = cbind(a = d$a == 1, one = TRUE),
         ref = qbridge_fit(d$TT, d$Q, cbind(a = as.double(d$a), one = 1),
                           cbind(a = as.double(d$a), one = 1), weights = d$wt))
  )
  for (case in cases) {
    fit <- quietly(qbridge_fit(d$TT, d$Q, case$Z, case$W, weights = d$wt))
    expect_identical(unclass(fit)[1:9], unclass(case$ref)[1:9], label = case$name)
    expect_identical(fit$coef_names, case$ref$coef_names, label = case$name)
    expect_true(is.double(fit$inputs$Z) && is.matrix(fit$inputs$Z), label = case$name)
  }
  # Integer times and weights are stored as the doubles the estimator used.
  fit <- qbridge_fit(1:4 + 1L, 0:3, cbind(x = rep(1L, 4)), cbind(x = rep(1L, 4)),
                     weights = rep(1L, 4))
  expect_type(fit$inputs$risk_exit, "double")
  expect_type(fit$inputs$weights, "double")
  expect_identical(fit$coef_names, "x")
})

test_that("matrices without column names get Z1, Z2, ... and W1, W2, ...", {
  d <- trunc_sim
  fit <- qbridge_fit(d$TT, d$Q, cbind(1, d$a), cbind(1, d$a, d$w1))
  expect_identical(fit$coef_names, c("Z1", "Z2"))
  expect_identical(fit$eq_names, c("W1", "W2", "W3"))
  expect_identical(colnames(fit$inputs$Z), c("Z1", "Z2"))
})

test_that("ipcw selects the censoring-weighted estimator", {
  d <- trunc_sim[1:80, ]
  m <- sim_design(d)
  qtime <- sort(unique(d$Q))
  withr::local_seed(3)
  ipcw <- matrix(runif(nrow(d) * length(qtime), 0.5, 2), nrow(d))
  fit <- quietly(qbridge_fit(d$TT, d$Q, m$Z, m$W, qtime = qtime, weights = d$wt, ipcw = ipcw))
  expect_identical(unclass(fit)[1:9],
                   raw_call(d$TT, d$Q, qtime, m$Z, m$W, d$wt, ipcw = ipcw)$res)
  expect_identical(fit$inputs$ipcw, ipcw)
  # A data frame of weights is taken as the matrix it holds.
  fit_df <- quietly(qbridge_fit(d$TT, d$Q, m$Z, m$W, qtime = qtime, weights = d$wt,
                                ipcw = as.data.frame(ipcw)))
  expect_identical(fit_df$B, fit$B)
})

test_that("factors and non-numeric data frames are refused by name", {
  d <- trunc_sim[1:10, ]
  W <- cbind(1, d$w1)
  expect_snapshot(error = TRUE, {
    qbridge_fit(d$TT, d$Q, data.frame(a = d$a, g = factor(d$a), s = "x"), W)
    qbridge_fit(factor(d$TT), d$Q, cbind(1, d$a), W)
    qbridge_fit(d$TT, d$Q, factor(d$a), W)
  })
})

# Censoring weights that make the estimator's console speak: column 3 is zero
# (a rank-deficient, all-zero system that still solves), columns 2 and 5 are
# so large that the grid matrices overflow (the rank step fails there, so the
# pseudo-inverse fails at grid times 2 and 5 and nowhere else). The 46
# subjects entering after the eighth grid time are never at risk.
noisy_problem <- function() {
  d <- proxy_sim[1:60, ]
  m <- sim_design(d)
  qtime <- sort(unique(d$Q))[1:8]
  ipcw <- matrix(1, nrow(d), length(qtime))
  ipcw[, 3] <- 0
  ipcw[, c(2, 5)] <- 1e308
  list(TT = d$TT, Q = d$Q, Z = m$Z, W = m$W, qtime = qtime, weights = d$wt, ipcw = ipcw)
}

test_that("diagnostics = 'summary' keeps the console lines: one failure warning, one rank message", {
  p <- noisy_problem()
  raw <- do.call(raw_call, p)
  expect_gt(length(raw$lines), 3)

  signalled <- list()
  console <- utils::capture.output(
    fit <- withCallingHandlers(
      do.call(qbridge_fit, p),
      warning = function(w) {
        signalled[[length(signalled) + 1L]] <<- w
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        signalled[[length(signalled) + 1L]] <<- m
        invokeRestart("muffleMessage")
      }),
    type = "message")
  expect_identical(console, character())
  classes <- vapply(signalled, function(cnd) class(cnd)[1], "")
  expect_identical(classes, c("qbridge_after_grid", "qbridge_pinv_failed",
                              "qbridge_rank_deficient"))
  expect_s3_class(signalled[[2]], c("qbridge_pinv_failed", "qbridge_diagnostics", "warning"))
  expect_s3_class(signalled[[3]], c("qbridge_rank_deficient", "qbridge_diagnostics", "message"))
  expect_snapshot(for (cnd in signalled) cat(conditionMessage(cnd), "\n"))
  expect_identical(fit$diagnostics, raw$lines)
  expect_identical(fit$failed, c(2L, 5L))
  expect_identical(fit$valid, rep(c(FALSE, TRUE), c(5, 3)))
  expect_identical(unclass(fit)[1:9], raw$res)
  # One handler of the common class catches both.
  caught <- character()
  withCallingHandlers(
    suppressMessages(do.call(qbridge_fit, p), classes = "qbridge_after_grid"),
    qbridge_diagnostics = function(cnd) {
      caught <<- c(caught, class(cnd)[1])
      if (inherits(cnd, "warning")) invokeRestart("muffleWarning") else invokeRestart("muffleMessage")
    })
  expect_identical(caught, c("qbridge_pinv_failed", "qbridge_rank_deficient"))
})

test_that("rank deficiency from small risk sets says where", {
  # 40 subjects: 2 at risk at the first grid time, fewer than the 3 columns.
  d <- proxy_sim[1:40, ]
  m <- sim_design(d)
  msg <- expect_message(fit <- qbridge_fit(d$TT, d$Q, m$Z, m$W),
                        class = "qbridge_rank_deficient")
  expect_snapshot(cat(conditionMessage(msg)))
  expect_identical(fit$n_risk[1:2], c(2L, 3L))
  expect_identical(fit$valid, rep(TRUE, length(fit$qtime)))
})

test_that("diagnostics = 'console' passes the lines through and still records failures", {
  p <- noisy_problem()
  raw <- do.call(raw_call, p)
  console <- utils::capture.output(
    fit <- suppressMessages(expect_no_warning(do.call(qbridge_fit, c(p, diagnostics = "console"))),
                            classes = "qbridge_after_grid"),
    type = "message")
  expect_identical(console, raw$lines)
  expect_identical(fit$diagnostics, character())
  expect_identical(fit$failed, c(2L, 5L))
})

test_that("a fit without console lines warns about nothing", {
  d <- trunc_sim
  m <- sim_design()
  expect_silent(qbridge_fit(d$TT, d$Q, m$Z, m$W))
})

test_that("the capture leaves a message sink of the user's in place, also after an error", {
  p <- noisy_problem()
  file <- tempfile()
  con <- file(file, open = "wt")
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  })
  suppressMessages(suppressWarnings(do.call(qbridge_fit, p)))
  expect_identical(sink.number(type = "message"), as.integer(con))
  try(qbridge_fit(1:3, 1:2, cbind(1), cbind(1)), silent = TRUE)
  expect_identical(sink.number(type = "message"), as.integer(con))
  message("still mine")
  flush(con)
  expect_identical(readLines(file), "still mine")
})

test_that("R's garbage-collection reports during a fit go back to the console", {
  # gctorture() collects at every allocation, so the estimator's allocations
  # are certain to trigger reports (gcinfo) while the fit captures the message
  # stream. The test's own sink is a file: R cannot write GC reports into a
  # text connection, which allocates, from inside the collector.
  d <- trunc_sim[1:10, ]
  Z <- cbind(x = rep(1, 10))
  qtime <- sort(unique(d$Q))[1:2]
  file <- tempfile()
  con <- file(file, open = "wt")
  sink(con, type = "message")
  old <- gcinfo(TRUE)
  gctorture(TRUE)
  fit <- tryCatch(qbridge_fit(d$TT, d$Q, Z, Z, qtime = qtime), warning = identity)
  gctorture(FALSE)
  gcinfo(old)
  sink(type = "message")
  close(con)
  expect_s3_class(fit, "qbridge")
  expect_identical(fit$diagnostics, character())
  expect_true(any(grepl("^Garbage collection [0-9]+ = ", readLines(file))))
})

test_that("the size guard counts every result matrix and stops before the call", {
  # The size the guard computes equals the bytes of the result's data.
  d <- trunc_sim
  m <- sim_design()
  fit <- qbridge_fit(d$TT, d$Q, m$Z[, 1:2], m$W)
  data_bytes <- 8 * sum(lengths(unclass(fit)[1:8]))
  expect_identical(Selvarin:::result_bytes(nrow(d), length(fit$qtime), 2, 3), data_bytes)

  # 20000 subjects on 10000 grid times would need about 6 GB: refused under
  # the default limit of 4 GB, before anything is allocated.
  n <- 20000
  expect_snapshot(qbridge_fit(as.double(seq_len(n)), rep(0, n), cbind(x = rep(1, n)),
                              cbind(x = rep(1, n)), qtime = seq(0, 1, length.out = 10000)),
                  error = TRUE)

  withr::local_options(Selvarin.max_result_gb = data_bytes / 2^30 * 0.99)
  expect_error(qbridge_fit(d$TT, d$Q, m$Z[, 1:2], m$W), "Selvarin.max_result_gb")
  withr::local_options(Selvarin.max_result_gb = data_bytes / 2^30)
  expect_s3_class(qbridge_fit(d$TT, d$Q, m$Z[, 1:2], m$W), "qbridge")
  withr::local_options(Selvarin.max_result_gb = Inf)
  expect_s3_class(qbridge_fit(d$TT, d$Q, m$Z[, 1:2], m$W), "qbridge")

  # Results above about 1 GB are announced with their size before the call.
  withr::local_options(Selvarin.max_result_gb = 4)
  expect_message(Selvarin:::check_result_size(n = 1e5, J = 500, pZ = 3, pW = 3),
                 "about 1.49 GB", class = "qbridge_large_result")
  expect_silent(Selvarin:::check_result_size(n = 1e5, J = 300, pZ = 3, pW = 3))

  for (bad in list("4", -1, NA_real_, c(1, 2))) {
    withr::local_options(Selvarin.max_result_gb = bad)
    expect_error(qbridge_fit(d$TT, d$Q, m$Z, m$W), "single positive number")
  }
})

test_that("a fit too large is refused before its censoring weights are built (nafld1 on a day scale)", {
  skip_if_not_installed("survival")
  # ages at entry to the day: 11,754 distinct entries of 17,549 subjects,
  # whose censoring weights alone would take 1.54 GB
  d <- survival::nafld1
  d$entry <- d$age * 365.25 + withr::with_seed(1, sample.int(365, nrow(d), replace = TRUE))
  d$exit <- d$entry + d$futime
  for (ipcw in c("outcome", "km")) {
    invisible(gc(reset = TRUE))
    before <- sum(gc()[, 2])
    err <- expect_error(qbridge(survival::Surv(entry, exit, status) ~ male | male, data = d,
                                ipcw = ipcw), class = "qbridge_error")
    # R's peak memory (Mb) since the reset: the data and the grid, no n x J matrix
    peak <- sum(gc()[, 6])
    expect_lt(peak - before, 300)
    expect_identical(err$arg, "qtime")
    expect_match(conditionMessage(err), paste0(
      "^the result and its censoring weights would take 7.68 GB \\(17,549 subjects x 11,754 ",
      "grid times; 1.54 GB of it censoring weights\\), more than the limit of 4 GB.*",
      "ngrid = 200"), label = ipcw)
  }
  # a proxy fit chooses the latent model, whose weights count too
  err <- expect_error(qbridge(survival::Surv(entry, exit, status) ~ male + age | male + height,
                              data = d), class = "qbridge_error")
  expect_match(conditionMessage(err), "^the result and its censoring weights would take")
  # a grid of 200 would still pass a limit of 0.02 GB: the suggestion fits it
  withr::local_options(Selvarin.max_result_gb = 0.02)
  err <- expect_error(qbridge(survival::Surv(entry, exit, status) ~ male | male, data = d,
                              ipcw = "outcome", ngrid = 400), class = "qbridge_error")
  suggested <- as.numeric(sub(".*for example ngrid = ([0-9]+).*", "\\1", conditionMessage(err)))
  expect_lt(suggested, 200)
  expect_lte(Selvarin:::result_bytes(nrow(d), suggested, 2, 2) + 8 * nrow(d) * suggested,
             0.02 * 2^30)
})

test_that("the fit copies neither the inputs nor the n x J result matrices", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  skip_if_not_installed("bench")
  withr::local_seed(11)
  n <- 2000
  TT <- rexp(n) + 0.5
  Q <- round(runif(n, 0, 2), 3)
  Q <- pmin(Q, TT - 0.01)
  qtime <- seq(0.2, 2, length.out = 300)
  Z <- cbind(one = 1, x = rnorm(n))
  ipcw <- matrix(runif(n * length(qtime), 0.5, 1.5), n)
  w <- rep(1, n)

  # Inputs in double storage are handed on and stored as they are.
  tracemem(ipcw)
  tracemem(TT)
  tracemem(Z)
  on.exit({
    untracemem(ipcw)
    untracemem(TT)
    untracemem(Z)
  })
  expect_silent(fit <- qbridge_fit(TT, Q, Z, Z, qtime = qtime, weights = w, ipcw = ipcw))
  expect_identical(fit$inputs$ipcw, ipcw)

  # The fit allocates what the estimator allocates and little more: one copy
  # of a single n x J matrix would add n * J * 8 = 4.8 MB.
  direct <- bench::bench_memory(.Call("_Selvarin_qbridge_IPCW", TT, Q, qtime, Z, Z,
                                      ipcw, w, 0, PACKAGE = "Selvarin"))$mem_alloc
  wrapped <- bench::bench_memory(qbridge_fit(TT, Q, Z, Z, qtime = qtime, weights = w,
                                             ipcw = ipcw))$mem_alloc
  expect_lt(as.numeric(wrapped) - as.numeric(direct), n * length(qtime) * 8 / 4)
})
