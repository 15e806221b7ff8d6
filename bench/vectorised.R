# The q-bridge recursion as an R user would write it without the package:
# vectorised over subjects, crossprod() over the weighted risk set at each
# grid time and MASS::ginv() for the pseudo-inverse.  It returns the same
# list as the package (up to rounding); the
# benchmark times it as the alternative to beat.
qbridge_vectorised <- function(TT, Q, qtime, Z, W, weights, ipcw = NULL) {
  n <- length(TT)
  J <- length(qtime)
  pZ <- ncol(Z)
  pW <- ncol(W)
  dN <- matrix(0, n, J)
  risk_q <- matrix(0, n, J)
  dB <- matrix(0, J, pZ)
  B <- matrix(0, J + 1, pZ)
  B_int <- matrix(0, n, J + 1)
  dB_int <- matrix(0, n, J)
  B_numer <- numeric(pW)
  B_denom <- matrix(0, pW, pZ)
  for (k in rev(seq_len(J))) {
    t <- qtime[k]
    dn <- -as.numeric(Q == t)
    rq <- as.numeric(Q <= t & t < TT)
    dN[, k] <- dn
    risk_q[, k] <- rq
    a <- weights * exp(B_int[, k + 1])
    if (!is.null(ipcw)) a <- a * ipcw[, k]
    ev <- which(dn != 0)
    at <- which(rq != 0)
    B_numer <- drop(crossprod(W[ev, , drop = FALSE], a[ev] * dn[ev]))
    B_denom <- crossprod(W[at, , drop = FALSE] * a[at], Z[at, , drop = FALSE])
    # Where the package's pseudo-inverse fails, the grid index stays zero.
    if (!all(is.finite(B_denom))) next
    # The package's default tolerance: max(dim) * eps * largest singular value.
    db <- drop(MASS::ginv(B_denom, tol = max(dim(B_denom)) * .Machine$double.eps) %*% B_numer)
    dB[k, ] <- db
    dB_int[, k] <- drop(Z %*% db)
    B_int[, k] <- B_int[, k + 1] - dB_int[, k]
    B[k, ] <- B[k + 1, ] - db
  }
  list(dN = dN, risk_q = risk_q, dB = dB, B = B, B_int = B_int, dB_int = dB_int,
       B_numer = B_numer, B_denom = B_denom, qtime = qtime)
}
