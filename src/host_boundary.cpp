// Host boundary: registration of the module's .Call routines and the two
// entry points.  An entry point converts its R arguments into typed values,
// calls an estimator inside Rcpp's random-number-generator scope, and turns
// every C++ exception into an R error condition (BEGIN_RCPP / END_RCPP).  It
// computes nothing itself.

#include "selvarin.h"

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// ---------------------------------------------------------------------------
// Argument conversion.  The three rules are Rcpp's own (r_cast<REALSXP>,
// Matrix(SEXP), as<double>) with the same messages and exception types; they
// are written out here for one reason: the coercion of a non-double argument
// allocates, and an R allocation error must unwind the C++ frames (releasing
// the arguments converted so far) instead of longjmp-ing over them.
// ---------------------------------------------------------------------------
SEXP coerce_to_double_unprotected(void* x) {
  return Rf_coerceVector(static_cast<SEXP>(x), REALSXP);
}

// Double storage is used in place; logical, integer, complex and raw vectors
// are coerced to a new double object (attributes, dim included, are kept);
// every other type is refused.
SEXP double_storage(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return x;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect(coerce_to_double_unprotected, x);
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
  }
}

NumericVector as_numeric_vector(SEXP x) { return NumericVector(double_storage(x)); }

// Type rule first, then "Not a matrix." (Rcpp::not_a_matrix) unless the
// converted object has an integer dim of length 2.
NumericMatrix as_numeric_matrix(SEXP x) { return NumericMatrix(double_storage(x)); }

// Length rule first, then the type rule.  The length is R's xlength so that a
// long vector is reported rather than raising an R error here.
double as_scalar_double(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  if (len != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", len);
  return REAL(double_storage(x))[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// _Selvarin_qbridge(TT, Q, qtime, Z, W, weights, tol)
//
// Arguments are converted from the last to the first, one statement each, so
// that the error reported for several faulty arguments does not depend on the
// compiler's order of evaluating function arguments.  Destruction runs in
// reverse: the converted arguments are released, then the RNG scope is left
// while the result is still protected, then the result is handed to R.
// ---------------------------------------------------------------------------
RcppExport SEXP _Selvarin_qbridge(SEXP TTSEXP, SEXP QSEXP, SEXP qtimeSEXP,
                                  SEXP ZSEXP, SEXP WSEXP, SEXP weightsSEXP,
                                  SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double tol = as_scalar_double(tolSEXP);
  const NumericVector weights = as_numeric_vector(weightsSEXP);
  const NumericMatrix W = as_numeric_matrix(WSEXP);
  const NumericMatrix Z = as_numeric_matrix(ZSEXP);
  const NumericVector qtime = as_numeric_vector(qtimeSEXP);
  const NumericVector Q = as_numeric_vector(QSEXP);
  const NumericVector TT = as_numeric_vector(TTSEXP);
  result = qbridge(TT, Q, qtime, Z, W, weights, tol);
  return result;
  END_RCPP
}

// ---------------------------------------------------------------------------
// _Selvarin_qbridge_IPCW(TT, Q, qtime, Z, W, ipcw, weights, tol)
// As above, with ipcw converted between weights and W.
// ---------------------------------------------------------------------------
RcppExport SEXP _Selvarin_qbridge_IPCW(SEXP TTSEXP, SEXP QSEXP,
                                       SEXP qtimeSEXP, SEXP ZSEXP, SEXP WSEXP,
                                       SEXP ipcwSEXP, SEXP weightsSEXP,
                                       SEXP tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double tol = as_scalar_double(tolSEXP);
  const NumericVector weights = as_numeric_vector(weightsSEXP);
  const NumericMatrix ipcw = as_numeric_matrix(ipcwSEXP);
  const NumericMatrix W = as_numeric_matrix(WSEXP);
  const NumericMatrix Z = as_numeric_matrix(ZSEXP);
  const NumericVector qtime = as_numeric_vector(qtimeSEXP);
  const NumericVector Q = as_numeric_vector(QSEXP);
  const NumericVector TT = as_numeric_vector(TTSEXP);
  result = qbridge_IPCW(TT, Q, qtime, Z, W, ipcw, weights, tol);
  return result;
  END_RCPP
}

// ---------------------------------------------------------------------------
// Registration: two .Call routines with exact argument counts, and no lookup
// of unregistered symbols.
// ---------------------------------------------------------------------------
// (The detour through void (*)(void) is the generic function pointer type
// that -Wcast-function-type accepts; DL_FUNC itself is not.)
#define SELVARIN_CALLDEF(fn, nargs) {#fn, (DL_FUNC)(void (*)(void))(&fn), nargs}
static const R_CallMethodDef call_entries[] = {
    SELVARIN_CALLDEF(_Selvarin_qbridge, 7),
    SELVARIN_CALLDEF(_Selvarin_qbridge_IPCW, 8),
    {NULL, NULL, 0}};

RcppExport void R_init_Selvarin(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
