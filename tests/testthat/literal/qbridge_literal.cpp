// Literal transcription of the two estimators, for the differential test in
// test-identity.R.  Nothing here is clever on purpose: the loops are the
// defining ones, written one IEEE operation at a time in the order in which
// the results are defined, every result object is zero-filled when it is
// allocated, and every term is formed and added, also when one of its
// factors is 0.  The pseudo-inverse is the same guarded Armadillo call as in
// the package.  Compiled by the test with -ffp-contract=off, like the
// package, so that no multiply-add is fused.
//
// This file is test code only; the package never uses it.

// [[Rcpp::plugins(selvarin_literal)]]
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

static arma::Mat<double> literal_safe_pinv(const arma::Mat<double>& A, double tol, bool& ok) {
  arma::Mat<double> result;
  try {
    if (A.n_rows == 0 || A.n_cols == 0) {
      ok = false;
      Rcpp::Rcerr << "Matrix is empty, skipping pseudo-inverse.\n";
      return result;
    }
    const arma::uword r = arma::rank(A, tol);
    if (r < std::min(A.n_rows, A.n_cols)) {
      Rcpp::Rcerr << "Warning: Matrix is rank-deficient, pseudo-inverse may be unstable.\n";
    }
    result = arma::pinv(A, tol);
    ok = true;
    return result;
  } catch (const std::exception& ex) {
    Rcpp::Rcerr << "Exception in pseudo-inverse calculation: " << ex.what() << "\n";
    ok = false;
    return result;
  } catch (...) {
    Rcpp::Rcerr << "Unknown error occurred in pseudo-inverse calculation.\n";
    ok = false;
    return result;
  }
}

// Element (r, c) of column-major storage with R rows, offset in R_xlen_t.
static inline R_xlen_t at(R_xlen_t r, R_xlen_t c, R_xlen_t rows) { return r + rows * c; }

static void literal_validate(const NumericVector& TT, const NumericVector& Q,
                             const NumericMatrix& Z, const NumericMatrix& W,
                             const NumericVector& weights) {
  const int n = static_cast<int>(TT.size());
  if (Q.size() != n) Rcpp::stop("Error: Length of Q does not match length of TT.");
  if (Z.nrow() != n) Rcpp::stop("Error: Number of rows in Z does not match length of TT.");
  if (W.nrow() != n) Rcpp::stop("Error: Number of rows in W does not match length of TT.");
  if (weights.size() != n) Rcpp::stop("Error: Length of weights does not match length of TT.");
}

// ipcw == nullptr: the plain estimator, whose products have no censoring
// factor at all (not a factor 1.0: the two are kept apart here on purpose).
static SEXP literal_recursion(NumericVector TT, NumericVector Q, NumericVector qtime,
                              NumericMatrix Z, NumericMatrix W, const NumericMatrix* ipcw,
                              NumericVector weights, double tol) {
  literal_validate(TT, Q, Z, W, weights);
  const int n = static_cast<int>(TT.size());
  const int J = static_cast<int>(qtime.size());
  const int pZ = Z.ncol();
  const int pW = W.ncol();

  NumericVector B_numer(pW);
  NumericMatrix B(J + 1, pZ);
  NumericMatrix dB(J, pZ);
  NumericMatrix B_int(n, J + 1);
  NumericMatrix dB_int(n, J);
  NumericMatrix dN(n, J);
  NumericMatrix risk_q(n, J);
  NumericMatrix B_denom(pW, pZ);

  double* b_numer = B_numer.begin();
  double* b_denom = B_denom.begin();
  double* b = B.begin();
  double* db = dB.begin();
  double* b_int = B_int.begin();
  double* db_int = dB_int.begin();
  double* dn = dN.begin();
  double* rq = risk_q.begin();
  const double* tt = TT.begin();
  const double* q = Q.begin();
  const double* qt = qtime.begin();
  const double* z = Z.begin();
  const double* w = W.begin();
  const double* wt = weights.begin();
  const double* ip = ipcw ? ipcw->begin() : nullptr;
  const R_xlen_t ip_rows = ipcw ? ipcw->nrow() : 0;

  for (int k = J - 1; k >= 0; --k) {
    for (int c = 0; c < pW; ++c) b_numer[c] = 0.0;
    for (int c = 0; c < pW; ++c)
      for (int l = 0; l < pZ; ++l) b_denom[at(c, l, pW)] = 0.0;

    for (int i = 0; i < n; ++i) {
      dn[at(i, k, n)] = (q[i] == qt[k]) ? -1.0 : 0.0;
      rq[at(i, k, n)] = (q[i] <= qt[k] && qt[k] < tt[i]) ? 1.0 : 0.0;
      const double e = std::exp(b_int[at(i, k + 1, n)]);
      for (int c = 0; c < pW; ++c) {
        if (ip == nullptr) {
          b_numer[c] += ((wt[i] * w[at(i, c, n)]) * e) * dn[at(i, k, n)];
        } else {
          b_numer[c] += (((wt[i] * ip[at(i, k, ip_rows)]) * w[at(i, c, n)]) * e) * dn[at(i, k, n)];
        }
        for (int l = 0; l < pZ; ++l) {
          if (ip == nullptr) {
            b_denom[at(c, l, pW)] +=
                (((wt[i] * w[at(i, c, n)]) * z[at(i, l, n)]) * rq[at(i, k, n)]) * e;
          } else {
            b_denom[at(c, l, pW)] +=
                ((((wt[i] * ip[at(i, k, ip_rows)]) * w[at(i, c, n)]) * z[at(i, l, n)]) *
                 rq[at(i, k, n)]) * e;
          }
        }
      }
    }

    const arma::Mat<double> A(b_denom, pW, pZ, false, true);
    bool ok = false;
    const arma::Mat<double> Minv = literal_safe_pinv(A, tol, ok);
    if (ok) {
      const arma::Col<double> bn(b_numer, pW, false, true);
      const arma::Col<double> dbk = Minv * bn;
      for (int l = 0; l < pZ; ++l) db[at(k, l, J)] = dbk[l];
      for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int l = 0; l < pZ; ++l) s = s + z[at(i, l, n)] * db[at(k, l, J)];
        db_int[at(i, k, n)] = s;
        b_int[at(i, k, n)] = b_int[at(i, k + 1, n)] - db_int[at(i, k, n)];
      }
      for (int l = 0; l < pZ; ++l) b[at(k, l, J + 1)] = b[at(k + 1, l, J + 1)] - db[at(k, l, J)];
    } else {
      Rcpp::Rcerr << "Pseudo-inverse failed at time index j = " << k << "\n";
    }
  }

  return Rcpp::List::create(Rcpp::Named("dN") = dN, Rcpp::Named("risk_q") = risk_q,
                            Rcpp::Named("dB") = dB, Rcpp::Named("B") = B,
                            Rcpp::Named("B_int") = B_int, Rcpp::Named("dB_int") = dB_int,
                            Rcpp::Named("B_numer") = B_numer, Rcpp::Named("B_denom") = B_denom,
                            Rcpp::Named("qtime") = qtime);
}

// [[Rcpp::export]]
SEXP literal_qbridge(NumericVector TT, NumericVector Q, NumericVector qtime, NumericMatrix Z,
                     NumericMatrix W, NumericVector weights, double tol) {
  return literal_recursion(TT, Q, qtime, Z, W, nullptr, weights, tol);
}

// [[Rcpp::export]]
SEXP literal_qbridge_IPCW(NumericVector TT, NumericVector Q, NumericVector qtime,
                          NumericMatrix Z, NumericMatrix W, NumericMatrix ipcw,
                          NumericVector weights, double tol) {
  return literal_recursion(TT, Q, qtime, Z, W, &ipcw, weights, tol);
}
