// Estimation core: the guarded pseudo-inverse and the two q-bridge estimators.
//
// Numerical contract.  Every result is defined by a literal set of loops: one
// IEEE double operation at a time, products bracketed from the left in the
// order written below, sums over subjects in ascending subject order, and the
// C library's exp().  The package is compiled with -ffp-contract=off so that
// no multiply-add is fused.  The loops below are faster than the literal ones
// but return the same bits; tests/testthat/test-identity.R compares them with
// a literal transcription on many random problems, non-finite values included.
//
// Notation: n subjects, J grid points, pZ columns of Z, pW columns of W.
// Matrices are column-major: element (r, c) of a matrix with R rows lies at
// r + R * c.  Offsets are always formed in size_t, never as int products,
// because n * J passes 2^31 on large problems.

#include "selvarin.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <algorithm>
#include <vector>

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

// ---------------------------------------------------------------------------
// safe_pinv
//
//   A    pW x pZ matrix, only read (in the estimators a view on R storage)
//   tol  tolerance handed unchanged to rank() and pinv(); 0 selects the
//        library's default, max(dim) * largest singular value * eps
//   ok   set true exactly when the returned matrix is the pseudo-inverse
//
// The rank serves only the warning; pinv() applies its own tolerance test to
// its own decomposition.  Each library step works on a copy of A.
// ---------------------------------------------------------------------------
arma::Mat<double> safe_pinv(const arma::Mat<double>& A, double tol, bool& ok) {
  arma::Mat<double> result;  // empty (0 x 0) until pinv() writes it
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

namespace {

// ---------------------------------------------------------------------------
// R allocations.  An R allocation that fails longjmps to R's top level.  Done
// under R_UnwindProtect (via Rcpp::unwindProtect) the jump is turned into a
// C++ exception instead, so the destructors of the converted arguments and of
// the results allocated so far run before R reports its own error: nothing
// stays preserved, nothing leaks.  The callbacks call only R's C API; they
// must never throw, because they run below R's own C frames.
// ---------------------------------------------------------------------------
struct MatrixShape {
  int nrow;
  int ncol;
};

SEXP alloc_matrix_unprotected(void* data) {
  const MatrixShape* s = static_cast<const MatrixShape*>(data);
  return Rf_allocMatrix(REALSXP, s->nrow, s->ncol);
}

SEXP alloc_vector_unprotected(void* data) {
  return Rf_allocVector(REALSXP, *static_cast<const R_xlen_t*>(data));
}

// Uninitialised double matrix; the recursion writes every element once.
NumericMatrix new_matrix(int nrow, int ncol) {
  MatrixShape s = {nrow, ncol};
  return NumericMatrix(Rcpp::unwindProtect(alloc_matrix_unprotected, &s));
}

NumericVector new_vector(R_xlen_t len) {
  return NumericVector(Rcpp::unwindProtect(alloc_vector_unprotected, &len));
}

const int kResultLength = 9;
const char* const kResultNames[kResultLength] = {
    "dN", "risk_q", "dB", "B", "B_int", "dB_int", "B_numer", "B_denom", "qtime"};

SEXP build_list_unprotected(void* data) {
  SEXP* elements = static_cast<SEXP*>(data);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kResultLength));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, kResultLength));
  for (int j = 0; j < kResultLength; ++j) {
    SET_VECTOR_ELT(out, j, elements[j]);
    SET_STRING_ELT(names, j, Rf_mkChar(kResultNames[j]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// ---------------------------------------------------------------------------
// Validation shared by both estimators.  The first failing check wins.
// ---------------------------------------------------------------------------
void validate(const NumericVector& TT, const NumericVector& Q,
              const NumericVector& qtime, const NumericMatrix& Z,
              const NumericMatrix& W, const NumericVector& weights) {
  // Sizes are 32-bit counts and the recursion allocates J + 1 rows, so a
  // vector of INT_MAX or more elements cannot be represented; refuse it
  // rather than let the counts wrap around.
  if (TT.size() >= INT_MAX || Q.size() >= INT_MAX || qtime.size() >= INT_MAX ||
      weights.size() >= INT_MAX) {
    Rcpp::stop("Error: TT, Q, qtime and weights must have fewer than 2147483647 elements.");
  }
  const int n = static_cast<int>(TT.size());
  if (Q.size() != n) Rcpp::stop("Error: Length of Q does not match length of TT.");
  if (Z.nrow() != n) Rcpp::stop("Error: Number of rows in Z does not match length of TT.");
  if (W.nrow() != n) Rcpp::stop("Error: Number of rows in W does not match length of TT.");
  if (weights.size() != n) Rcpp::stop("Error: Length of weights does not match length of TT.");
}

// A term of a subject that neither has an event nor is at risk at grid index
// k is (finite) * 0 in B_numer and ((finite) * 0) * e in B_denom, that is +0
// or -0, and adding a signed zero to an accumulator that started at +0.0
// leaves it unchanged (an accumulator that starts at +0.0 is never -0).  Such
// subjects may be skipped, but only when every other factor is provably
// finite: 0 * Inf is NaN.  With x = B_int(i, k+1) <= kSkipMaxExponent,
// e = exp(x) < 1e261, and with every |(w W)(i, c)| <= kSkipMaxCoef the product
// with e stays below 1e291: finite.  NaN fails every comparison, so a NaN
// anywhere means "form the terms literally".
const double kSkipMaxExponent = 600.0;
const double kSkipMaxCoef = 1e30;

// ---------------------------------------------------------------------------
// The backward recursion shared by qbridge (Weighted = false) and
// qbridge_IPCW (Weighted = true).  Arguments as in qbridge; ipcw is null for
// the plain estimator.  Validation has been done by the caller.
//
// Literal definition, for k = J-1 down to 0:
//   B_numer, B_denom <- 0
//   for i = 0 .. n-1 (ascending):
//     dN(i,k)     = (Q[i] == qtime[k]) ? -1 : 0
//     risk_q(i,k) = (Q[i] <= qtime[k] && qtime[k] < TT[i]) ? 1 : 0
//     e           = exp(B_int(i, k+1))
//     a           = weights[i]                      (plain)
//                   weights[i] * ipcw(i, k)         (weighted)
//     B_numer[c]   += ((a * W(i,c)) * e) * dN(i,k)
//     B_denom(c,l) += (((a * W(i,c)) * Z(i,l)) * risk_q(i,k)) * e
//   Minv = safe_pinv(B_denom); on success
//     dB(k,.) = Minv * B_numer
//     dB_int(i,k) = sum_l Z(i,l) dB(k,l), from 0.0 in ascending l
//     B_int(i,k)  = B_int(i,k+1) - dB_int(i,k);  B(k,l) = B(k+1,l) - dB(k,l)
//   on failure those four stay 0 and the next index starts again from e = 1.
//
// Each accumulator is a sum over i in ascending order whatever the loop
// nesting, which is what lets the code below reorder loops freely.
// ---------------------------------------------------------------------------
template <bool Weighted>
SEXP recursion(const NumericVector& TT, const NumericVector& Q,
               const NumericVector& qtime, const NumericMatrix& Z,
               const NumericMatrix& W, const NumericMatrix* ipcw,
               const NumericVector& weights, double tol) {
  // S2: sizes.
  const int n = static_cast<int>(TT.size());
  const int J = static_cast<int>(qtime.size());
  const int pZ = Z.ncol();
  const int pW = W.ncol();
  const std::size_t N = static_cast<std::size_t>(n);
  const std::size_t JJ = static_cast<std::size_t>(J);
  const std::size_t PZ = static_cast<std::size_t>(pZ);
  const std::size_t PW = static_cast<std::size_t>(pW);

  // S3: allocation, in this order.  Nothing is zero-filled here: the loops
  // below write every element exactly once, zeros included.
  NumericVector B_numer = new_vector(pW);
  NumericMatrix B = new_matrix(J + 1, pZ);
  NumericMatrix dB = new_matrix(J, pZ);
  NumericMatrix B_int = new_matrix(n, J + 1);
  NumericMatrix dB_int = new_matrix(n, J);
  NumericMatrix dN = new_matrix(n, J);
  NumericMatrix risk_q = new_matrix(n, J);
  NumericMatrix B_denom = new_matrix(pW, pZ);

  const double* tt = TT.begin();
  const double* q = Q.begin();
  const double* qt = qtime.begin();
  const double* z = Z.begin();
  const double* wm = W.begin();
  const double* wt = weights.begin();
  const double* ip = Weighted ? ipcw->begin() : nullptr;
  const std::size_t ip_stride = Weighted ? static_cast<std::size_t>(ipcw->nrow()) : 0;

  double* numer = B_numer.begin();
  double* denom = B_denom.begin();
  double* b = B.begin();         // (J+1) x pZ
  double* db = dB.begin();       // J x pZ
  double* bint = B_int.begin();  // n x (J+1)
  double* dbint = dB_int.begin();
  double* dn = dN.begin();
  double* rq = risk_q.begin();

  // Row J of B and column J of B_int are the zero start of the recursion.
  for (std::size_t l = 0; l < PZ; ++l) b[JJ + (JJ + 1) * l] = 0.0;
  std::fill(bint + N * JJ, bint + N * (JJ + 1), 0.0);
  // Returned as the last grid index leaves them: zero when there is none.
  std::fill(numer, numer + PW, 0.0);
  std::fill(denom, denom + PW * PZ, 0.0);

  // Per-subject precomputation, once per call.
  //  plain:    u(i,c) = weights[i] * W(i,c), the leading product of both
  //            terms, and skip_max[i], the largest B_int(i,k+1) for which the
  //            subject's zero terms are provably +-0 (NaN: never skip).
  //  weighted: the leading product changes with k, so keep bounds instead:
  //            wmax[i] = max_c |W(i,c)|, zmax[i] = max_l |Z(i,l)|, NaN when
  //            the row holds a non-finite value.  Rounding is monotone, so
  //            |a W(i,c)| <= fl(|a| wmax) and |(a W) Z| <= fl(fl(|a| wmax) zmax).
  std::vector<double> u, skip_max, wmax, zmax;
  if (!Weighted) {
    u.resize(N * PW);
    skip_max.assign(N, kSkipMaxExponent);
    for (std::size_t c = 0; c < PW; ++c) {
      for (std::size_t i = 0; i < N; ++i) {
        const double uc = wt[i] * wm[i + N * c];
        u[i + N * c] = uc;
        if (!(std::fabs(uc) <= kSkipMaxCoef)) skip_max[i] = NAN;
        for (std::size_t l = 0; l < PZ; ++l) {
          if (!(std::fabs(uc * z[i + N * l]) <= DBL_MAX)) skip_max[i] = NAN;
        }
      }
    }
  } else {
    wmax.assign(N, 0.0);
    zmax.assign(N, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t c = 0; c < PW; ++c) {
        const double v = std::fabs(wm[i + N * c]);
        if (!(v <= DBL_MAX)) wmax[i] = NAN;
        else if (v > wmax[i]) wmax[i] = v;  // NaN stays NaN: v > NaN is false
      }
      for (std::size_t l = 0; l < PZ; ++l) {
        const double v = std::fabs(z[i + N * l]);
        if (!(v <= DBL_MAX)) zmax[i] = NAN;
        else if (v > zmax[i]) zmax[i] = v;
      }
    }
  }

  // S4: backward recursion over the grid, k = J-1 down to 0.
  for (int k = J - 1; k >= 0; --k) {
    const std::size_t K = static_cast<std::size_t>(k);
    const double qk = qt[K];
    double* dn_k = dn + N * K;
    double* rq_k = rq + N * K;
    double* bint_k = bint + N * K;
    double* dbint_k = dbint + N * K;
    const double* bint_next = bint + N * (K + 1);
    const double* ip_k = Weighted ? ip + ip_stride * K : nullptr;

    // S4a.
    std::fill(numer, numer + PW, 0.0);
    std::fill(denom, denom + PW * PZ, 0.0);

    // S4b: subjects in ascending order.  Ties: every subject whose Q equals
    // the grid time has an event there, and it is at risk only when its
    // event time lies strictly after the grid time (Q <= t < TT).
    for (std::size_t i = 0; i < N; ++i) {
      const double qi = q[i];
      const bool event = (qi == qk);                   // false for NaN
      const bool at_risk = (qi <= qk) && (qk < tt[i]);  // false for NaN
      dn_k[i] = event ? -1.0 : 0.0;
      rq_k[i] = at_risk ? 1.0 : 0.0;
      if (PW == 0) continue;  // no terms to form

      const double x = bint_next[i];
      double a = 0.0;  // weights[i] * ipcw(i,k), weighted only
      if (Weighted) {
        a = wt[i] * ip_k[i];
        if (!event && !at_risk) {
          const double m = std::fabs(a) * wmax[i];
          if (m <= kSkipMaxCoef && m * zmax[i] <= DBL_MAX && x <= kSkipMaxExponent) continue;
        }
      } else if (!event && !at_risk && x <= skip_max[i]) {
        continue;
      }

      const double e = std::exp(x);
      const double dni = dn_k[i];
      const double rqi = rq_k[i];
      for (std::size_t c = 0; c < PW; ++c) {
        const double uc = Weighted ? a * wm[i + N * c] : u[i + N * c];
        numer[c] += (uc * e) * dni;
        double* dc = denom + c;
        if (at_risk) {
          // ((uc * Z) * 1.0) * e: the factor 1.0 is exact, NaN included.
          for (std::size_t l = 0; l < PZ; ++l) dc[PW * l] += (uc * z[i + N * l]) * e;
        } else {
          for (std::size_t l = 0; l < PZ; ++l) dc[PW * l] += ((uc * z[i + N * l]) * rqi) * e;
        }
      }
    }

    // S4c: the system is solved in place, on views of R storage.
    const arma::Mat<double> A(denom, static_cast<arma::uword>(pW),
                              static_cast<arma::uword>(pZ), false, true);
    bool ok = false;
    const arma::Mat<double> Minv = safe_pinv(A, tol, ok);

    if (ok) {
      // S4d.  ok implies pW, pZ >= 1 (an empty system fails).
      const arma::Col<double> bn(numer, static_cast<arma::uword>(pW), false, true);
      const arma::Col<double> dbk = Minv * bn;
      for (std::size_t l = 0; l < PZ; ++l) db[K + JJ * l] = dbk[l];
      // dB_int(i,k) = ((0.0 + Z(i,0) dB(k,0)) + Z(i,1) dB(k,1)) + ...,
      // accumulated column by column over all subjects; each subject's sum
      // still runs in ascending l and starts from +0.0 (-0 + 0.0 is +0).
      for (std::size_t i = 0; i < N; ++i) dbint_k[i] = 0.0 + z[i] * dbk[0];
      for (std::size_t l = 1; l < PZ; ++l) {
        const double d = dbk[l];
        const double* zl = z + N * l;
        for (std::size_t i = 0; i < N; ++i) dbint_k[i] = dbint_k[i] + zl[i] * d;
      }
      for (std::size_t i = 0; i < N; ++i) bint_k[i] = bint_next[i] - dbint_k[i];
      for (std::size_t l = 0; l < PZ; ++l) {
        b[K + (JJ + 1) * l] = b[K + 1 + (JJ + 1) * l] - db[K + JJ * l];
      }
    } else {
      // S4e: the index is left at zero and the recursion goes on; below it
      // every subject starts again from e = 1.
      Rcpp::Rcerr << "Pseudo-inverse failed at time index j = " << k << "\n";
      for (std::size_t l = 0; l < PZ; ++l) {
        db[K + JJ * l] = 0.0;
        b[K + (JJ + 1) * l] = 0.0;
      }
      std::fill(dbint_k, dbint_k + N, 0.0);
      std::fill(bint_k, bint_k + N, 0.0);
    }
  }

  // S5: the result list; qtime is the argument object itself.
  SEXP elements[kResultLength] = {dN, risk_q, dB, B, B_int, dB_int, B_numer, B_denom, qtime};
  return Rcpp::unwindProtect(build_list_unprotected, elements);
}

}  // namespace

// ---------------------------------------------------------------------------
// qbridge
//
//   TT, Q    event and truncation times, length n (n is the length of TT)
//   qtime    grid of J time points, visited by position from the last
//   Z        n x pZ covariates indexing the coefficients
//   W        n x pW covariates indexing the equations
//   weights  subject weights, length n
//   tol      tolerance of the pseudo-inverse
// ---------------------------------------------------------------------------
SEXP qbridge(NumericVector TT, NumericVector Q, NumericVector qtime,
             NumericMatrix Z, NumericMatrix W, NumericVector weights,
             double tol) {
  validate(TT, Q, qtime, Z, W, weights);
  return recursion<false>(TT, Q, qtime, Z, W, nullptr, weights, tol);
}

// ---------------------------------------------------------------------------
// qbridge_IPCW: as qbridge, with ipcw(i, k) (row i, column k of ipcw, read
// with ipcw's own row stride) as the second factor of every term.
// ---------------------------------------------------------------------------
SEXP qbridge_IPCW(NumericVector TT, NumericVector Q, NumericVector qtime,
                  NumericMatrix Z, NumericMatrix W, NumericMatrix ipcw,
                  NumericVector weights, double tol) {
  validate(TT, Q, qtime, Z, W, weights);
  // ipcw(i, k) is read for every i < n and k < J as soon as there is a term
  // to form (n, J, pW > 0).  A smaller matrix would hand subject i another
  // subject's weight, or read past its end, so it is refused.
  const R_xlen_t n = TT.size();
  const R_xlen_t J = qtime.size();
  if (n > 0 && J > 0 && W.ncol() > 0 && (ipcw.nrow() < n || ipcw.ncol() < J)) {
    Rcpp::stop("Error: ipcw must have at least as many rows as TT has elements "
               "and at least as many columns as qtime has elements.");
  }
  return recursion<true>(TT, Q, qtime, Z, W, &ipcw, weights, tol);
}
