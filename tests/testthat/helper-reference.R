# An independent plain-R implementation of the q-bridge recursion, and small
# helpers to call the registered routines with their console output captured.
#
# The reference follows the defining loops literally: subjects in ascending
# order, every product bracketed from the left, one R arithmetic operation at a
# time (R's `*`, `+` and exp() are the C operations on doubles; sum() is not
# used because it accumulates in long double).  Only the pseudo-inverse differs
# from the package: it is taken from R's svd() under the same tolerance rule,
# so everything downstream of it is compared within a tight tolerance, while
# everything upstream of it can be compared with identical().

ref_pinv <- function(A, tol) {
  if (nrow(A) == 0L || ncol(A) == 0L) {
    return(list(ok = FALSE, Minv = NULL, console = "Matrix is empty, skipping pseudo-inverse."))
  }
  s <- svd(A)
  cut <- if (tol == 0) max(dim(A)) * s$d[1] * .Machine$double.eps else tol
  console <- character()
  if (sum(s$d > cut) < min(dim(A))) {
    console <- "Warning: Matrix is rank-deficient, pseudo-inverse may be unstable."
  }
  keep <- s$d >= cut & s$d > 0
  Minv <- s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
  list(ok = TRUE, Minv = Minv, console = console)
}

# ipcw = NULL gives the plain estimator; otherwise ipcw[i, k] is the second
# factor of every term of subject i at grid index k.
ref_qbridge <- function(TT, Q, qtime, Z, W, weights, tol, ipcw = NULL) {
  n <- length(TT); J <- length(qtime); pZ <- ncol(Z); pW <- ncol(W)
  B_numer <- numeric(pW)
  B <- matrix(0, J + 1, pZ)
  dB <- matrix(0, J, pZ)
  B_int <- matrix(0, n, J + 1)
  dB_int <- matrix(0, n, J)
  dN <- matrix(0, n, J)
  risk_q <- matrix(0, n, J)
  B_denom <- matrix(0, pW, pZ)
  console <- character()
  for (k in rev(seq_len(J))) {
    B_numer[] <- 0
    B_denom[] <- 0
    for (i in seq_len(n)) {
      dN[i, k] <- if (isTRUE(Q[i] == qtime[k])) -1 else 0
      risk_q[i, k] <- if (isTRUE(Q[i] <= qtime[k]) && isTRUE(qtime[k] < TT[i])) 1 else 0
      e <- exp(B_int[i, k + 1])
      a <- if (is.null(ipcw)) weights[i] else weights[i] * ipcw[i, k]
      for (c in seq_len(pW)) {
        B_numer[c] <- B_numer[c] + ((a * W[i, c]) * e) * dN[i, k]
        for (l in seq_len(pZ)) {
          B_denom[c, l] <- B_denom[c, l] + (((a * W[i, c]) * Z[i, l]) * risk_q[i, k]) * e
        }
      }
    }
    p <- ref_pinv(B_denom, tol)
    console <- c(console, p$console)
    if (p$ok) {
      dB[k, ] <- p$Minv %*% B_numer
      for (i in seq_len(n)) {
        s <- 0
        for (l in seq_len(pZ)) s <- s + Z[i, l] * dB[k, l]
        dB_int[i, k] <- s
        B_int[i, k] <- B_int[i, k + 1] - s
      }
      B[k, ] <- B[k + 1, ] - dB[k, ]
    } else {
      console <- c(console, sprintf("Pseudo-inverse failed at time index j = %d", k - 1L))
    }
  }
  list(result = list(dN = dN, risk_q = risk_q, dB = dB, B = B, B_int = B_int,
                     dB_int = dB_int, B_numer = B_numer, B_denom = B_denom,
                     qtime = qtime),
       console = console)
}

# Calls a registered routine and returns list(result, console), the console
# being the lines written to R's error stream during the call.
run_routine <- function(name, ...) {
  result <- NULL
  console <- utils::capture.output(
    result <- .Call(name, ..., PACKAGE = "Selvarin"),
    type = "message"
  )
  list(result = result, console = console)
}
run_qbridge <- function(TT, Q, qtime, Z, W, weights, tol = 0) {
  run_routine("_Selvarin_qbridge", TT, Q, qtime, Z, W, weights, tol)
}
run_ipcw <- function(TT, Q, qtime, Z, W, ipcw, weights, tol = 0) {
  run_routine("_Selvarin_qbridge_IPCW", TT, Q, qtime, Z, W, ipcw, weights, tol)
}

# A realistic left-truncated problem: times on a coarse lattice (ties on the
# grid), truncation before the event, an intercept in Z and W, the grid the
# sorted distinct truncation times.
make_problem <- function(n, pZ = 2, pW = 2, seed = 1, J = NULL) {
  withr::local_seed(seed)
  Q <- round(runif(n, 0, 2), 1)
  TT <- Q + round(rexp(n, 0.7), 1) + 0.1
  Z <- cbind(1, matrix(round(rnorm(n * (pZ - 1)), 2), n, pZ - 1))
  W <- cbind(1, matrix(round(rnorm(n * (pW - 1)), 2), n, pW - 1))
  qtime <- if (is.null(J)) sort(unique(Q)) else sort(sample(unique(Q), J))
  list(TT = TT, Q = Q, qtime = qtime, Z = Z, W = W,
       weights = round(runif(n, 0.5, 1.5), 2), tol = 0)
}

# One grid point at time 1 and a system built to order: subject (c, l) is at
# risk with W = unit vector c, Z = unit vector l and weight A[c, l], so that
# B_denom == A exactly; subject c' has an event but is not at risk
# (Q = TT = 1) with W = unit vector c' and weight -b[c'], so B_numer == b.
system_problem <- function(A, b = rep(1, nrow(A))) {
  pW <- nrow(A); pZ <- ncol(A)
  cells <- expand.grid(c = seq_len(pW), l = seq_len(pZ))
  n1 <- nrow(cells)
  W <- rbind(diag(pW)[cells$c, , drop = FALSE], diag(pW))
  Z <- rbind(diag(pZ)[cells$l, , drop = FALSE], matrix(0, pW, pZ))
  list(TT = c(rep(2, n1), rep(1, pW)), Q = c(rep(0, n1), rep(1, pW)), qtime = 1,
       Z = Z, W = W, weights = c(A[cbind(cells$c, cells$l)], -b))
}
