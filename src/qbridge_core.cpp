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
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

// The SSE2 passes (see 6 below) are used wherever the compiler targets SSE2,
// unless the build defines SELVARIN_NO_SIMD: then every pass takes its scalar
// loop, as on targets without SSE2.  CI builds the package that way too and
// runs the identity test against it, so the fallback loops are held to the
// same bits.
#if defined(__SSE2__) && !defined(SELVARIN_NO_SIMD)
#define SELVARIN_SSE2 1
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
NumericMatrix new_matrix(std::size_t nrow, std::size_t ncol) {
  MatrixShape s = {static_cast<int>(nrow), static_cast<int>(ncol)};
  return NumericMatrix(Rcpp::unwindProtect(alloc_matrix_unprotected, &s));
}

NumericVector new_vector(R_xlen_t len) {
  return NumericVector(Rcpp::unwindProtect(alloc_vector_unprotected, &len));
}

// The four n x J results are written once each, column after column, and
// most of the time of a large call goes into the kernel faulting in their
// pages, 4 KiB at a time.  Asking for transparent huge pages on them (where
// the kernel leaves that to the program) cuts the faults by a factor of 512.
// This is advice only: it changes no value, and a refusal is harmless.
void advise_huge_pages(double* p, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(2) << 20;
  if (count < 2 * huge / sizeof(double)) return;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + count * sizeof(double);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = end & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)count;
#endif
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

// ---------------------------------------------------------------------------
// Why the fast loops below return exactly the bits of the defining loops.
//
// The defining loops, for k = J-1 down to 0:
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
// 1. Order.  Each entry of B_numer and B_denom is its own sum over subjects
//    in ascending order.  The code adds all B_denom terms of a grid index in
//    one ascending pass over the subjects and all B_numer terms in another.
//    That changes which sum is advanced when, never the order within a sum.
//
// 2. Zero terms.  Every accumulator starts at +0.0.  In round-to-nearest,
//    x + (+0) and x + (-0) are x for every x except -0 (NaN payloads
//    included: an operation with a single NaN operand returns that NaN), and
//    a sum is -0 only when both operands are -0; so an accumulator that
//    starts at +0.0 is never -0, and adding a signed zero changes no bit of
//    it.  A term with the factor dN(i,k) = 0 or risk_q(i,k) = 0 is a signed
//    zero when all its other factors are finite, and may then be left out.
//    But 0 * Inf is NaN, so this needs proof, per subject and index.  The
//    subject is "tame" at k when
//      x = B_int(i,k+1) <= 600, so that 0 <= e = exp(x) < 4e260;
//      every |a W(i,c)| <= 1e30, so that (a W) e < 4e290 is finite, and
//        (a W) e dN is +-0 when dN is 0;
//      every (a W(i,c)) Z(i,l) is finite, so that ((a W) Z) 0 is +-0, and
//        so is that times the finite e.
//    All bounds are tested with <=, which is false for NaN, so a NaN
//    anywhere makes the subject non-tame; std::max is never used for them,
//    because it silently drops NaN.  Terms of a non-tame subject are all
//    formed, exactly as defined.
//    plain:    a = weights[i] is fixed, so the per-subject test is just
//              x <= tame_max[i], with tame_max[i] = 600 when the bounds on
//              (a W) and (a W) Z hold and NaN (never tame) when not.
//    weighted: a changes with k, so bounds are kept instead:
//              wmax[i] = max_c |W(i,c)| and zmax[i] = max_l |Z(i,l)|, NaN
//              when the row holds a non-finite value.  Rounding is monotone,
//              so |a W(i,c)| <= m = fl(|a| wmax[i]) and
//              |(a W(i,c)) Z(i,l)| <= fl(m zmax[i]); the subject is tame when
//              m <= 1e30, fl(m zmax[i]) <= DBL_MAX and x <= 600.
//
// 3. Factor 1.0.  y * 1.0 == y for every y, NaN included, so the term of an
//    at-risk subject is ((a W) Z) * e.  The plain routine precomputes the
//    lead weights[i] W(i,c) once per call; the product with Z(i,l) is then
//    the same single multiplication as in the defining loop.  The weighted
//    routine forms a W(i,c) at every term, a = weights[i] ipcw(i,k) first,
//    from a copy of W laid out by subject (the same values, so the same
//    products).
//
// 4. exp.  exp() is a function of the bits of its argument.  Each subject
//    keeps the argument and result of its last exp() call and reuses the
//    result when B_int(i,k+1) has the same bits.  That happens often: where
//    dB(k+1,.) is +0 (a grid time without events), B_int(i,k+1) =
//    B_int(i,k+2) - (+0) = B_int(i,k+2), bit for bit.  exp() is called only
//    for subjects whose terms are formed.
//
// 5. dB_int.  Each subject's sum is s = 0.0 + Z(i,0) dB(k,0), then
//    s + Z(i,l) dB(k,l) for ascending l, exactly as defined (the 0.0 start
//    matters: -0 + 0.0 is +0).  The loop runs over subjects.
//
// 6. SSE2.  Where the passes handle two subjects (or two sums) per
//    instruction, each lane performs exactly the scalar operation: packed
//    IEEE multiplication, addition and subtraction round each lane as the
//    scalar ones do, and the packed comparisons used are the ordered ones,
//    false for NaN like the scalar comparisons.  Nothing is reassociated.
//    Which subjects enter the lists is decided from the same comparisons,
//    four subjects at a time; the lists come out as the scalar loop writes
//    them.
//
// 7. Indicators.  Where a term needs dN(i,k) or risk_q(i,k), it forms them
//    again from Q and TT by the same comparisons that wrote the columns, so
//    it reads the same values.
// ---------------------------------------------------------------------------
const double kTameMaxExponent = 600.0;
// How far ahead in a list of subjects their data are fetched.
const std::size_t kPrefetchAhead = 8;
const double kTameMaxLead = 1e30;

// dN(i,k) and risk_q(i,k) from Q[i], TT[i] and the grid time qtime[k]: an
// entry at the grid time is an event there; a subject is at risk when
// Q <= t < TT.  NaN fails every comparison, so a NaN time is neither.
inline double event_indicator(double qi, double qk) { return (qi == qk) ? -1.0 : 0.0; }
inline double risk_indicator(double qi, double qk, double tti) {
  return ((qi <= qk) & (qk < tti)) ? 1.0 : 0.0;
}

// pW and pZ up to 6 are compiled with fixed trip counts, which keeps the
// accumulators of one grid index in registers.  Larger ones take the
// generic loops, with the same operations in the same order.

// Everything the term passes of one grid index read.
struct Terms {
  std::size_t n, pw, pz;           // subjects, columns of W, columns of Z
  const double* z;                 // Z, n x pZ
  const double* w_matrix;          // W, n x pW
  const double* subject_weight;    // weights, length n
  const double* ip_k;              // column k of ipcw (weighted only)
  const double* lead;              // by subject, row i at i * lead_stride + c:
                                   //   plain weights[i] W(i,c); weighted
                                   //   W(i,c), for the paired pass only
  std::size_t lead_stride;         // pw rounded up to even; pad entry 0.0
  const double* q;                 // Q and TT, from which the indicators
  const double* tt;                //   are formed again where a term needs
  double qk;                       //   them; qk is the grid time qtime[k]
  const double* e;                 // e of each subject whose terms are formed
  const int* denom_list;           // subjects with B_denom terms, ascending;
                                   //   ~i marks a non-tame subject i
  std::size_t n_denom;             // entries of denom_list in use
  const int* numer_list;           // subjects with B_numer terms, ascending
  std::size_t n_numer;             // entries of numer_list in use
};

// risk_q(i,k) and dN(i,k) as classify() writes them, formed again from Q and
// TT (see 7).
inline double at_risk(const Terms& t, std::size_t i) {
  return risk_indicator(t.q[i], t.qk, t.tt[i]);
}
inline double event_at(const Terms& t, std::size_t i) { return event_indicator(t.q[i], t.qk); }

// ---------------------------------------------------------------------------
// add_denom_terms: B_denom at grid index k
//
//   t       the terms of index k (Terms above); t.denom_list holds the
//           at-risk tame subjects (risk_q = 1, see 3) and every non-tame one
//   denom   B_denom, pW x pZ, overwritten
//   NW, NZ  pW and pZ when fixed at compile time, 0 for the generic loops
//
// B_denom(c,l) = sum over the listed subjects, in ascending order, of
// (((a W(i,c)) Z(i,l)) risk_q(i,k)) e, a = weights[i] (times ipcw(i,k)).
// Every sum starts from +0.0; left-out subjects add only signed zeros (see 2).
// ---------------------------------------------------------------------------
template <bool Weighted, int NW, int NZ>
void add_denom_terms(const Terms& t, double* denom) {
  const bool fixed = NW > 0 && NZ > 0;
  const std::size_t pw = fixed ? NW : t.pw;
  const std::size_t pz = fixed ? NZ : t.pz;
  const std::size_t n = t.n;
  double local[fixed ? NW * NZ : 1];
  double* acc = fixed ? local : denom;
  if (fixed) std::copy(denom, denom + pw * pz, local);
  for (std::size_t j = 0; j < t.n_denom; ++j) {
    const int entry = t.denom_list[j];
    if (entry >= 0) {
      const std::size_t i = static_cast<std::size_t>(entry);
      const double e = t.e[i];
      if (Weighted) {
        const double a = t.subject_weight[i] * t.ip_k[i];
        for (std::size_t c = 0; c < pw; ++c) {
          const double v = a * t.w_matrix[i + n * c];
          for (std::size_t l = 0; l < pz; ++l) acc[c + pw * l] += (v * t.z[i + n * l]) * e;
        }
      } else {
        const double* lead_i = t.lead + i * t.lead_stride;
        for (std::size_t l = 0; l < pz; ++l) {
          const double zl = t.z[i + n * l];
          for (std::size_t c = 0; c < pw; ++c) acc[c + pw * l] += (lead_i[c] * zl) * e;
        }
      }
    } else {
      const std::size_t i = static_cast<std::size_t>(~entry);
      const double e = t.e[i];
      const double rqi = at_risk(t, i);
      const double a = Weighted ? t.subject_weight[i] * t.ip_k[i] : t.subject_weight[i];
      for (std::size_t c = 0; c < pw; ++c) {
        const double v = a * t.w_matrix[i + n * c];
        for (std::size_t l = 0; l < pz; ++l) acc[c + pw * l] += ((v * t.z[i + n * l]) * rqi) * e;
      }
    }
  }
  if (fixed) std::copy(local, local + pw * pz, denom);
}

#if defined(SELVARIN_SSE2)
// B_denom terms with fixed sizes, two equations per SSE2 register: lane h of
// pair p in column l is the B_denom entry (2p + h, l), and each lane adds
// ((a W(i,c)) Z(i,l)) e exactly as the scalar loop does.  The plain routine
// reads a W(i,c) from the precomputed lead; the weighted one forms it, with
// a = weights[i] ipcw(i,k), from the rows of W.  With an odd pW the rows are
// padded with 0.0 and the pad lane's sum is never stored.  Non-tame subjects
// take the scalar literal form on the spilled sums.
template <bool Weighted, int NW, int NZ>
void add_denom_terms_sse2(const Terms& t, double* denom) {
  const int n_pairs = (NW + 1) / 2;
  const std::size_t n = t.n;
  __m128d acc[NZ][n_pairs];
  double sums[NW * NZ];
  const auto load = [&]() {
#pragma GCC unroll 8
    for (int l = 0; l < NZ; ++l) {
#pragma GCC unroll 8
      for (int p = 0; p < n_pairs; ++p) {
        const int c = 2 * p;
        acc[l][p] = _mm_set_pd(c + 1 < NW ? sums[c + 1 + NW * l] : 0.0, sums[c + NW * l]);
      }
    }
  };
  const auto spill = [&]() {
#pragma GCC unroll 8
    for (int l = 0; l < NZ; ++l) {
#pragma GCC unroll 8
      for (int p = 0; p < n_pairs; ++p) {
        const int c = 2 * p;
        double lanes[2];
        _mm_storeu_pd(lanes, acc[l][p]);
        sums[c + NW * l] = lanes[0];
        if (c + 1 < NW) sums[c + 1 + NW * l] = lanes[1];
      }
    }
  };
  std::copy(denom, denom + NW * NZ, sums);
  load();
  for (std::size_t j = 0; j < t.n_denom; ++j) {
    const int entry = t.denom_list[j];
    // The lead rows are read in list order, which the hardware does not
    // foresee; ask for the row kPrefetchAhead entries on.
    if (j + kPrefetchAhead < t.n_denom) {
      const int ahead = t.denom_list[j + kPrefetchAhead];
      const std::size_t ia = static_cast<std::size_t>(ahead >= 0 ? ahead : ~ahead);
      _mm_prefetch(reinterpret_cast<const char*>(t.lead + ia * t.lead_stride), _MM_HINT_T0);
    }
    if (entry >= 0) {
      const std::size_t i = static_cast<std::size_t>(entry);
      const __m128d e = _mm_set1_pd(t.e[i]);
      const double* lead_i = t.lead + i * t.lead_stride;
      __m128d lead[n_pairs];
      if (Weighted) {
        const __m128d a = _mm_set1_pd(t.subject_weight[i] * t.ip_k[i]);
#pragma GCC unroll 8
        for (int p = 0; p < n_pairs; ++p) lead[p] = _mm_mul_pd(a, _mm_loadu_pd(lead_i + 2 * p));
      } else {
#pragma GCC unroll 8
        for (int p = 0; p < n_pairs; ++p) lead[p] = _mm_loadu_pd(lead_i + 2 * p);
      }
#pragma GCC unroll 8
      for (int l = 0; l < NZ; ++l) {
        const __m128d zl = _mm_set1_pd(t.z[i + n * static_cast<std::size_t>(l)]);
#pragma GCC unroll 8
        for (int p = 0; p < n_pairs; ++p) {
          acc[l][p] = _mm_add_pd(acc[l][p], _mm_mul_pd(_mm_mul_pd(lead[p], zl), e));
        }
      }
    } else {
      const std::size_t i = static_cast<std::size_t>(~entry);
      const double e = t.e[i];
      const double rqi = at_risk(t, i);
      const double a = Weighted ? t.subject_weight[i] * t.ip_k[i] : t.subject_weight[i];
      spill();
      for (int c = 0; c < NW; ++c) {
        const double v = a * t.w_matrix[i + n * static_cast<std::size_t>(c)];
        for (int l = 0; l < NZ; ++l) {
          sums[c + NW * l] += ((v * t.z[i + n * static_cast<std::size_t>(l)]) * rqi) * e;
        }
      }
      load();
    }
  }
  spill();
  std::copy(sums, sums + NW * NZ, denom);
}
#endif

// ---------------------------------------------------------------------------
// add_numer_terms: B_numer at grid index k
//
//   t       the terms of index k; t.numer_list holds the subjects with an
//           event at qtime[k] (dN = -1) and every non-tame one
//   numer   B_numer, length pW, overwritten
//   NW      pW when fixed at compile time, 0 for the generic loop
//
// B_numer[c] = sum over the listed subjects, in ascending order, of
// ((a W(i,c)) e) dN(i,k), from +0.0.  Tied events (several subjects whose Q
// equals qtime[k]) are simply several terms of the same sum.
// ---------------------------------------------------------------------------
template <bool Weighted, int NW>
void add_numer_terms(const Terms& t, double* numer) {
  const bool fixed = NW > 0;
  const std::size_t pw = fixed ? NW : t.pw;
  const std::size_t n = t.n;
  double local[fixed ? NW : 1];
  double* acc = fixed ? local : numer;
  if (fixed) std::copy(numer, numer + pw, local);
  for (std::size_t j = 0; j < t.n_numer; ++j) {
    const std::size_t i = static_cast<std::size_t>(t.numer_list[j]);
    const double e = t.e[i];
    const double dni = event_at(t, i);
    const double a = Weighted ? t.subject_weight[i] * t.ip_k[i] : t.subject_weight[i];
    for (std::size_t c = 0; c < pw; ++c) acc[c] += ((a * t.w_matrix[i + n * c]) * e) * dni;
  }
  if (fixed) std::copy(local, local + pw, numer);
}

// ---------------------------------------------------------------------------
// update_cumulative: column k of dB_int and B_int
//
//   z          Z, n x pZ
//   n, pz      subjects and columns of Z (pz is read when NZ is 0)
//   d          row k of dB, length pZ
//   bint_next  column k+1 of B_int, the later grid time
//   dbint_k    column k of dB_int, written
//   bint_k     column k of B_int, written
//
// dB_int(i,k) = 0.0 + Z(i,0) d[0] + ... + Z(i,pZ-1) d[pZ-1], in ascending l,
// and B_int(i,k) = B_int(i,k+1) - dB_int(i,k): the recursion carries each
// subject's cumulative value from the later grid time to the earlier one
// (see 5).  With SSE2, two subjects at a time; each lane performs exactly
// the scalar operations.
// ---------------------------------------------------------------------------
template <int NZ>
void update_cumulative(const double* z, std::size_t n, std::size_t pz, const double* d,
                       const double* bint_next, double* dbint_k, double* bint_k) {
  if (NZ > 0) {
    double db_row[NZ > 0 ? NZ : 1];
    for (int l = 0; l < NZ; ++l) db_row[l] = d[l];
    std::size_t i = 0;
#if defined(SELVARIN_SSE2)
    __m128d dv[NZ > 0 ? NZ : 1];
    for (int l = 0; l < NZ; ++l) dv[l] = _mm_set1_pd(db_row[l]);
    for (; i + 2 <= n; i += 2) {
      __m128d s = _mm_add_pd(_mm_setzero_pd(), _mm_mul_pd(_mm_loadu_pd(z + i), dv[0]));
      for (int l = 1; l < NZ; ++l) {
        s = _mm_add_pd(s, _mm_mul_pd(_mm_loadu_pd(z + i + n * static_cast<std::size_t>(l)), dv[l]));
      }
      _mm_storeu_pd(dbint_k + i, s);
      _mm_storeu_pd(bint_k + i, _mm_sub_pd(_mm_loadu_pd(bint_next + i), s));
    }
#endif
    for (; i < n; ++i) {
      double s = 0.0;
      for (int l = 0; l < NZ; ++l) s = s + z[i + n * static_cast<std::size_t>(l)] * db_row[l];
      dbint_k[i] = s;
      bint_k[i] = bint_next[i] - s;
    }
  } else {
    // Column by column over all subjects; each subject's sum still runs in
    // ascending l from 0.0.
    for (std::size_t i = 0; i < n; ++i) dbint_k[i] = 0.0 + z[i] * d[0];
    for (std::size_t l = 1; l < pz; ++l) {
      const double dv = d[l];
      const double* zl = z + n * l;
      for (std::size_t i = 0; i < n; ++i) dbint_k[i] = dbint_k[i] + zl[i] * dv;
    }
    for (std::size_t i = 0; i < n; ++i) bint_k[i] = bint_next[i] - dbint_k[i];
  }
}

// What classify() reads at grid index k.
struct Classify {
  double qk;                      // the grid time qtime[k]
  const double* q;                // Q
  const double* tt;               // TT
  const double* x;                // B_int(., k+1), the exp() arguments
  const double* tame_max;         // plain: bound on x, NaN if never tame
  const double* subject_weight;   // weighted: weights,
  const double* ip_k;             //   ipcw(., k),
  const double* wmax;             //   max_c |W(i,c)| and
  const double* zmax;             //   max_l |Z(i,l)| (NaN if not finite)
};

template <bool Weighted>
bool tame_subject(const Classify& c, std::size_t i) {
  if (Weighted) {
    const double m = std::fabs(c.subject_weight[i] * c.ip_k[i]) * c.wmax[i];
    return (m <= kTameMaxLead) & (m * c.zmax[i] <= DBL_MAX) & (c.x[i] <= kTameMaxExponent);
  }
  return c.x[i] <= c.tame_max[i];
}

#if defined(__GNUC__)
#define SELVARIN_NOINLINE __attribute__((noinline))
#else
#define SELVARIN_NOINLINE
#endif

// ---------------------------------------------------------------------------
// classify: the indicators of grid index k and the subjects whose terms are
// formed there
//
//   c            what is read at index k (Classify above)
//   dn_k         column k of dN, written: -1 where Q[i] == qtime[k], else 0
//   rq_k         column k of risk_q, written: 1 where Q[i] <= qtime[k] <
//                TT[i], else 0
//   denom_list   written, ascending: every subject at risk or not tame, the
//                latter as ~i; n_denom_out its length
//   numer_list   written, ascending: every subject with an event or not
//                tame; n_numer_out its length
//
// Ties: every subject whose Q equals the grid time has an event there, and
// it is at risk only when its event time lies strictly after the grid time
// (Q <= t < TT), so a subject whose Q and TT both equal the grid time counts
// as an event and not as at risk.  NaN fails every comparison, the ordered
// SSE2 ones included, so a NaN time is neither an event nor at risk.  Subjects
// are visited in ascending order, four at a time with SSE2.  Both lists need
// room for three entries more than there are subjects: a group of four
// writes four entries and keeps as many as it lists.
//
// Kept out of line: inlined into the recursion, its loop runs short of
// registers.
// ---------------------------------------------------------------------------
#if defined(SELVARIN_SSE2)
// For a four-bit mask, the positions of its set bits, packed to the front;
// and how many there are.
alignas(16) const std::int32_t kSetBits[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
    {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
    {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
const unsigned char kSetBitCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Appends first + (each set position of mask) to list at count, in
// ascending order, and advances count.  Writes four entries in any case.
inline void append_set(int* list, std::size_t& count, int first, int mask) {
  const __m128i at = _mm_load_si128(reinterpret_cast<const __m128i*>(kSetBits[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(list + count),
                   _mm_add_epi32(_mm_set1_epi32(first), at));
  count += kSetBitCount[mask];
}
#endif

template <bool Weighted>
SELVARIN_NOINLINE void classify(const Classify& c, std::size_t n, double* dn_k, double* rq_k,
                                int* denom_list, std::size_t& n_denom_out,
                                int* numer_list, std::size_t& n_numer_out) {
  const double qk = c.qk;
  std::size_t n_denom = 0, n_numer = 0;
  // One subject in scalar operations: the last few subjects, or every one
  // without SSE2.
  const auto one = [&](std::size_t i) {
    const double dn_i = event_indicator(c.q[i], qk);
    const double rq_i = risk_indicator(c.q[i], qk, c.tt[i]);
    dn_k[i] = dn_i;
    rq_k[i] = rq_i;
    const bool event = dn_i != 0.0;
    const bool at_risk = rq_i != 0.0;
    const bool tame = tame_subject<Weighted>(c, i);
    const int ii = static_cast<int>(i);
    denom_list[n_denom] = tame ? ii : ~ii;
    n_denom += static_cast<std::size_t>(at_risk | !tame);
    numer_list[n_numer] = ii;
    n_numer += static_cast<std::size_t>(event | !tame);
  };
  std::size_t i = 0;
#if defined(SELVARIN_SSE2)
  const __m128d kv = _mm_set1_pd(qk);
  const __m128d minus_one = _mm_set1_pd(-1.0);
  const __m128d plus_one = _mm_set1_pd(1.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d max_lead = _mm_set1_pd(kTameMaxLead);
  const __m128d max_exp = _mm_set1_pd(kTameMaxExponent);
  const __m128d max_dbl = _mm_set1_pd(DBL_MAX);
  // Subjects j and j + 1: their indicators written, and two-bit masks (lane
  // 0 in bit 0) of event, at risk and tame.
  const auto pair = [&](std::size_t j, int& me, int& ma, int& mt) {
    const __m128d qv = _mm_loadu_pd(c.q + j);
    const __m128d ev = _mm_cmpeq_pd(qv, kv);
    const __m128d ar = _mm_and_pd(_mm_cmple_pd(qv, kv), _mm_cmplt_pd(kv, _mm_loadu_pd(c.tt + j)));
    _mm_storeu_pd(dn_k + j, _mm_and_pd(ev, minus_one));
    _mm_storeu_pd(rq_k + j, _mm_and_pd(ar, plus_one));
    const __m128d xv = _mm_loadu_pd(c.x + j);
    __m128d tm;
    if (Weighted) {
      const __m128d a = _mm_mul_pd(_mm_loadu_pd(c.subject_weight + j), _mm_loadu_pd(c.ip_k + j));
      const __m128d m = _mm_mul_pd(_mm_andnot_pd(sign, a), _mm_loadu_pd(c.wmax + j));
      tm = _mm_and_pd(_mm_cmple_pd(m, max_lead),
                      _mm_cmple_pd(_mm_mul_pd(m, _mm_loadu_pd(c.zmax + j)), max_dbl));
      tm = _mm_and_pd(tm, _mm_cmple_pd(xv, max_exp));
    } else {
      tm = _mm_cmple_pd(xv, _mm_loadu_pd(c.tame_max + j));
    }
    me = _mm_movemask_pd(ev);
    ma = _mm_movemask_pd(ar);
    mt = _mm_movemask_pd(tm);
  };
  for (; i + 4 <= n; i += 4) {
    int me0, ma0, mt0, me1, ma1, mt1;
    pair(i, me0, ma0, mt0);
    pair(i + 2, me1, ma1, mt1);
    const int me = me0 | (me1 << 2), ma = ma0 | (ma1 << 2), mt = mt0 | (mt1 << 2);
    const int first = static_cast<int>(i);
    if (mt == 15) {
      append_set(denom_list, n_denom, first, ma);
      append_set(numer_list, n_numer, first, me);
    } else {
      // A non-tame subject is in both lists, in the B_denom list as ~i;
      // ii ^ -1 is ~ii.
      const int wild = ~mt & 15;
      const int in_denom = ma | wild, in_numer = me | wild;
      for (int lane = 0; lane < 4; ++lane) {
        denom_list[n_denom] = (first + lane) ^ -((wild >> lane) & 1);
        n_denom += static_cast<std::size_t>((in_denom >> lane) & 1);
        numer_list[n_numer] = first + lane;
        n_numer += static_cast<std::size_t>((in_numer >> lane) & 1);
      }
    }
  }
#endif
  for (; i < n; ++i) one(i);
  n_denom_out = n_denom;
  n_numer_out = n_numer;
}

typedef void (*DenomPass)(const Terms&, double*);
typedef void (*NumerPass)(const Terms&, double*);
typedef void (*CumulativePass)(const double*, std::size_t, std::size_t, const double*,
                               const double*, double*, double*);

// Fixed sizes take the SSE2 pass where there is one.
template <bool Weighted, int NW, int NZ>
DenomPass fixed_denom_pass() {
#if defined(SELVARIN_SSE2)
  return &add_denom_terms_sse2<Weighted, NW, NZ>;
#else
  return &add_denom_terms<Weighted, NW, NZ>;
#endif
}

// Whether the B_denom pass for these sizes is the paired one, which reads
// the rows of W (weighted) as well as the lead (plain).
bool paired_denom_pass(std::size_t pw, std::size_t pz) {
#if defined(SELVARIN_SSE2)
  return pw >= 1 && pw <= 6 && pz >= 1 && pz <= 6;
#else
  (void)pw;
  (void)pz;
  return false;
#endif
}

template <bool Weighted, int NW>
DenomPass denom_pass_for(std::size_t pz) {
  switch (pz) {
    case 1: return fixed_denom_pass<Weighted, NW, 1>();
    case 2: return fixed_denom_pass<Weighted, NW, 2>();
    case 3: return fixed_denom_pass<Weighted, NW, 3>();
    case 4: return fixed_denom_pass<Weighted, NW, 4>();
    case 5: return fixed_denom_pass<Weighted, NW, 5>();
    case 6: return fixed_denom_pass<Weighted, NW, 6>();
    default: return &add_denom_terms<Weighted, 0, 0>;
  }
}

template <bool Weighted>
DenomPass denom_pass_for(std::size_t pw, std::size_t pz) {
  switch (pw) {
    case 1: return denom_pass_for<Weighted, 1>(pz);
    case 2: return denom_pass_for<Weighted, 2>(pz);
    case 3: return denom_pass_for<Weighted, 3>(pz);
    case 4: return denom_pass_for<Weighted, 4>(pz);
    case 5: return denom_pass_for<Weighted, 5>(pz);
    case 6: return denom_pass_for<Weighted, 6>(pz);
    default: return &add_denom_terms<Weighted, 0, 0>;
  }
}

template <bool Weighted>
NumerPass numer_pass_for(std::size_t pw) {
  switch (pw) {
    case 1: return &add_numer_terms<Weighted, 1>;
    case 2: return &add_numer_terms<Weighted, 2>;
    case 3: return &add_numer_terms<Weighted, 3>;
    case 4: return &add_numer_terms<Weighted, 4>;
    case 5: return &add_numer_terms<Weighted, 5>;
    case 6: return &add_numer_terms<Weighted, 6>;
    default: return &add_numer_terms<Weighted, 0>;
  }
}

CumulativePass cumulative_pass_for(std::size_t pz) {
  switch (pz) {
    case 1: return &update_cumulative<1>;
    case 2: return &update_cumulative<2>;
    case 3: return &update_cumulative<3>;
    case 4: return &update_cumulative<4>;
    case 5: return &update_cumulative<5>;
    case 6: return &update_cumulative<6>;
    default: return &update_cumulative<0>;
  }
}

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// ---------------------------------------------------------------------------
// refresh_exp: e = exp(B_int(i,k+1)) for the subjects of a list
//
//   list, count  subjects (~i for non-tame ones) and their number
//   bint_next    column k+1 of B_int
//   arg_bits     each subject's last exp() argument, as bits; updated
//   e            each subject's last exp() result; updated
//
// The previous result is reused when the argument has the same bits, which
// is exact because exp() is a function of the bits of its argument (see 4).
// ---------------------------------------------------------------------------
void refresh_exp(const int* list, std::size_t count, const double* bint_next,
                 std::uint64_t* arg_bits, double* e) {
  for (std::size_t j = 0; j < count; ++j) {
    const int entry = list[j];
    const std::size_t i = static_cast<std::size_t>(entry >= 0 ? entry : ~entry);
    const double x = bint_next[i];
    const std::uint64_t b = bits_of(x);
    if (b != arg_bits[i]) {
      arg_bits[i] = b;
      e[i] = std::exp(x);
    }
  }
}

// ---------------------------------------------------------------------------
// recursion: the estimator shared by qbridge (Weighted = false) and
// qbridge_IPCW (Weighted = true)
//
//   TT, Q, qtime, Z, W, weights, tol   as in qbridge below
//   ipcw                               censoring weights, n x J or larger,
//                                      read with its own row stride; null
//                                      for the plain estimator
//
// Validation has been done by the caller.  The grid is visited by position
// from the last to the first, k = J-1 down to 0, whatever the order of the
// times in qtime: each index reads B_int at k+1 (the zero start at k = J)
// and writes column k of every n x J result and row k of dB and B.
// ---------------------------------------------------------------------------
template <bool Weighted>
SEXP recursion(const NumericVector& TT, const NumericVector& Q,
               const NumericVector& qtime, const NumericMatrix& Z,
               const NumericMatrix& W, const NumericMatrix* ipcw,
               const NumericVector& weights, double tol) {
  // Sizes.
  // Sizes, as counts of elements; validate() has refused lengths of INT_MAX
  // or more, so J + 1 and every dimension still fit R's int dimensions.
  const std::size_t n = static_cast<std::size_t>(TT.size());
  const std::size_t J = static_cast<std::size_t>(qtime.size());
  const std::size_t pZ = static_cast<std::size_t>(Z.ncol());
  const std::size_t pW = static_cast<std::size_t>(W.ncol());

  // Allocation, in this order.  Nothing is zero-filled here: the loops
  // below write every element exactly once, zeros included.
  NumericVector B_numer = new_vector(static_cast<R_xlen_t>(pW));
  NumericMatrix B = new_matrix(J + 1, pZ);
  NumericMatrix dB = new_matrix(J, pZ);
  NumericMatrix B_int = new_matrix(n, J + 1);
  NumericMatrix dB_int = new_matrix(n, J);
  NumericMatrix dN = new_matrix(n, J);
  NumericMatrix risk_q = new_matrix(n, J);
  NumericMatrix B_denom = new_matrix(pW, pZ);
  advise_huge_pages(B_int.begin(), n * (J + 1));
  advise_huge_pages(dB_int.begin(), n * J);
  advise_huge_pages(dN.begin(), n * J);
  advise_huge_pages(risk_q.begin(), n * J);

  const double* tt = TT.begin();
  const double* q = Q.begin();
  const double* qt = qtime.begin();
  const double* z = Z.begin();
  const double* w_matrix = W.begin();
  const double* subject_weight = weights.begin();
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
  for (std::size_t l = 0; l < pZ; ++l) b[J + (J + 1) * l] = 0.0;
  std::fill(bint + n * J, bint + n * (J + 1), 0.0);
  // Returned as the last grid index leaves them: zero when there is none.
  std::fill(numer, numer + pW, 0.0);
  std::fill(denom, denom + pW * pZ, 0.0);

  // Per-subject bounds and products, once per call (see 2 and 3).
  const bool terms = n > 0 && J > 0 && pW > 0;
  std::vector<double> lead, tame_max, wmax, zmax;
  const std::size_t lead_stride = pW + pW % 2;
  if (terms && !Weighted) {
    lead.assign(n * lead_stride, 0.0);
    tame_max.assign(n, kTameMaxExponent);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < pW; ++c) {
        const double u = subject_weight[i] * w_matrix[i + n * c];
        lead[i * lead_stride + c] = u;
        if (!(std::fabs(u) <= kTameMaxLead)) tame_max[i] = NAN;
        for (std::size_t l = 0; l < pZ; ++l) {
          const double v = u * z[i + n * l];
          if (!(std::fabs(v) <= DBL_MAX)) tame_max[i] = NAN;
        }
      }
    }
  } else if (terms) {
    wmax.assign(n, 0.0);
    zmax.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < pW; ++c) {
        const double v = std::fabs(w_matrix[i + n * c]);
        if (!(v <= DBL_MAX)) wmax[i] = NAN;
        else if (v > wmax[i]) wmax[i] = v;  // NaN stays NaN: v > NaN is false
      }
      for (std::size_t l = 0; l < pZ; ++l) {
        const double v = std::fabs(z[i + n * l]);
        if (!(v <= DBL_MAX)) zmax[i] = NAN;
        else if (v > zmax[i]) zmax[i] = v;
      }
    }
    // The paired B_denom pass reads W by subject.
    if (paired_denom_pass(pW, pZ)) {
      lead.assign(n * lead_stride, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < pW; ++c) lead[i * lead_stride + c] = w_matrix[i + n * c];
      }
    }
  }

  // The last exp() argument and result of each subject (see 4), starting
  // from B_int(i,J) = +0.0 and the library's own exp(+0.0).
  std::vector<std::uint64_t> arg_bits;
  std::vector<double> e;
  std::vector<int> denom_list, numer_list;
  if (terms) {
    volatile double zero = 0.0;
    const double x0 = zero;
    arg_bits.assign(n, bits_of(x0));
    e.assign(n, std::exp(x0));
    // Three spare entries for classify()'s groups of four.
    denom_list.resize(n + 3);
    numer_list.resize(n + 3);
  }

  const DenomPass denom_pass = denom_pass_for<Weighted>(pW, pZ);
  const NumerPass numer_pass = numer_pass_for<Weighted>(pW);
  const CumulativePass cumulative_pass = cumulative_pass_for(pZ);

  Terms t;
  t.n = n;
  t.pw = pW;
  t.pz = pZ;
  t.z = z;
  t.w_matrix = w_matrix;
  t.subject_weight = subject_weight;
  t.ip_k = nullptr;
  t.lead = lead.data();
  t.lead_stride = lead_stride;
  t.q = q;
  t.tt = tt;
  t.e = e.data();
  t.denom_list = denom_list.data();
  t.numer_list = numer_list.data();

  Classify cl;
  cl.q = q;
  cl.tt = tt;
  cl.tame_max = tame_max.data();
  cl.subject_weight = subject_weight;
  cl.wmax = wmax.data();
  cl.zmax = zmax.data();

  // The backward recursion over the grid, k = J-1 down to 0.  The system of
  // index k needs B_int(., k+1) of every subject, so the indices follow each
  // other; within an index, each pass goes once over the subjects in
  // ascending order (see 1).
  for (std::size_t k = J; k-- > 0;) {
    const double qk = qt[k];
    double* dn_k = dn + n * k;
    double* rq_k = rq + n * k;
    double* bint_k = bint + n * k;
    double* dbint_k = dbint + n * k;
    const double* bint_next = bint + n * (k + 1);

    // The indicators, then the sums, each from +0.0.
    std::fill(numer, numer + pW, 0.0);
    std::fill(denom, denom + pW * pZ, 0.0);
    if (terms) {
      const double* ip_k = Weighted ? ip + ip_stride * k : nullptr;
      std::size_t n_denom = 0, n_numer = 0;
      cl.qk = qk;
      cl.x = bint_next;
      cl.ip_k = ip_k;
      classify<Weighted>(cl, n, dn_k, rq_k, denom_list.data(), n_denom, numer_list.data(),
                         n_numer);
      t.n_denom = n_denom;
      t.n_numer = n_numer;
      t.ip_k = ip_k;
      t.qk = qk;
      refresh_exp(denom_list.data(), n_denom, bint_next, arg_bits.data(), e.data());
      refresh_exp(numer_list.data(), n_numer, bint_next, arg_bits.data(), e.data());
      denom_pass(t, denom);
      numer_pass(t, numer);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        dn_k[i] = event_indicator(q[i], qk);
        rq_k[i] = risk_indicator(q[i], qk, tt[i]);
      }
    }

    // The system is solved in place, on views of R storage.
    const arma::Mat<double> A(denom, static_cast<arma::uword>(pW),
                              static_cast<arma::uword>(pZ), false, true);
    bool ok = false;
    const arma::Mat<double> Minv = safe_pinv(A, tol, ok);

    if (ok) {
      // The increment.  ok implies pW, pZ >= 1 (an empty system fails).
      const arma::Col<double> bn(numer, static_cast<arma::uword>(pW), false, true);
      const arma::Col<double> dbk = Minv * bn;
      for (std::size_t l = 0; l < pZ; ++l) db[k + J * l] = dbk[l];
      for (std::size_t l = 0; l < pZ; ++l) {
        b[k + (J + 1) * l] = b[k + 1 + (J + 1) * l] - db[k + J * l];
      }
      cumulative_pass(z, n, pZ, dbk.memptr(), bint_next, dbint_k, bint_k);
    } else {
      // Failure: the index is left at zero and the recursion goes on; below it
      // every subject starts again from e = 1.
      Rcpp::Rcerr << "Pseudo-inverse failed at time index j = " << k << "\n";
      for (std::size_t l = 0; l < pZ; ++l) {
        db[k + J * l] = 0.0;
        b[k + (J + 1) * l] = 0.0;
      }
      std::fill(dbint_k, dbint_k + n, 0.0);
      std::fill(bint_k, bint_k + n, 0.0);
    }
  }

  // The result list; qtime is the argument object itself.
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
