# Fixtures for the bootstrap tests: a simulator of left-truncated data and a
# constructor of fit objects with the layout that qbridge_fit() returns (the
# routine's nine-element list followed by call, coef_names, eq_names,
# diagnostics, failed, inputs and boot).

# Left-truncated data as in data-raw/trunc_sim.R: an unmeasured factor u
# drives the hazard and two proxies z1 and w1; truncation times lie on a grid
# of step 0.05 in [0, 3], so any sample size shares the grid boot_grid.
boot_sim_data <- function(n, seed) {
  withr::local_seed(seed)
  keep <- list()
  got <- 0
  while (got < n) {
    m <- 2 * n
    u <- rnorm(m)
    a <- rbinom(m, 1, 0.5)
    z1 <- u + rnorm(m, sd = 0.5)
    w1 <- u + rnorm(m, sd = 0.5)
    TT <- pmax(round(rexp(m, rate = 0.3 * exp(0.5 * a + 0.3 * u)), 2), 0.01)
    Q <- round(runif(m, 0, 3) / 0.05) * 0.05
    obs <- Q < TT
    keep[[length(keep) + 1]] <- data.frame(Q = Q, TT = TT, a = a, z1 = z1,
                                           w1 = w1)[obs, ]
    got <- got + sum(obs)
  }
  d <- do.call(rbind, keep)[seq_len(n), ]
  d$wt <- runif(n, 0.5, 1.5)
  rownames(d) <- NULL
  d
}

# Same doubles as the simulator's round(.)/0.05 * 0.05, so Q == qtime holds.
boot_grid <- (0:60) * 0.05

boot_test_fit <- function(TT, Q, Z, W, weights = rep(1, length(TT)),
                          qtime = sort(unique(Q)), ipcw = NULL, tol = 0) {
  TT <- as.double(TT)
  Q <- as.double(Q)
  qtime <- as.double(qtime)
  weights <- as.double(weights)
  storage.mode(Z) <- "double"
  storage.mode(W) <- "double"
  if (!is.null(ipcw)) storage.mode(ipcw) <- "double"
  tol <- as.double(tol)
  console <- capture.output(
    res <- if (is.null(ipcw)) {
      .Call("_Selvarin_qbridge", TT, Q, qtime, Z, W, weights, tol,
            PACKAGE = "Selvarin")
    } else {
      .Call("_Selvarin_qbridge_IPCW", TT, Q, qtime, Z, W, ipcw, weights, tol,
            PACKAGE = "Selvarin")
    },
    type = "message")
  hit <- grepl("^Pseudo-inverse failed at time index j = ", console)
  fit <- c(res, list(
    call = match.call(),
    coef_names = colnames(Z),
    eq_names = colnames(W),
    diagnostics = console,
    failed = as.integer(sub(".* = ", "", console[hit])) + 1L,
    inputs = list(TT = TT, Q = Q, Z = Z, W = W, weights = weights,
                  ipcw = ipcw, tol = tol),
    boot = NULL))
  class(fit) <- "qbridge"
  fit
}

# The fit of Z = (1, a, z1) on equations W = (1, a, w1) to simulated data.
boot_sim_fit <- function(d, qtime = boot_grid, ipcw = NULL, tol = 0) {
  Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
  W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
  boot_test_fit(d$TT, d$Q, Z, W, d$wt, qtime = qtime, ipcw = ipcw, tol = tol)
}
