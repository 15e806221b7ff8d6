// Declarations shared by the estimation core (qbridge_core.cpp) and the host
// boundary (host_boundary.cpp).  The routine table in host_boundary.cpp takes
// the addresses of the two entry points declared here, so a change of arity
// in either file fails to compile instead of drifting silently.
#ifndef SELVARIN_H
#define SELVARIN_H

// Rcpp's exceptions would otherwise record a native backtrace (backtrace() and
// symbol lookup on every throw) and hand it to R as the condition's
// "cppstack".  The module's conditions carry no trace: cppstack is NULL.
#define RCPP_DEMANGLER_ENABLED 0

// Rcpp's and Armadillo's headers do not compile cleanly under -Wall -Wextra;
// their warnings are silenced here so that the module's own code is held to it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-parameter"
#pragma clang diagnostic ignored "-Wdeprecated-copy-with-user-provided-copy"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif
#include <RcppArmadillo.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// ---- estimation core -------------------------------------------------------

// Moore-Penrose pseudo-inverse of A with a rank warning and a success flag.
// Never throws in normal operation; every failure is a console line and
// ok == false.  A is only read (the estimators pass a view on R storage).
arma::Mat<double> safe_pinv(const arma::Mat<double>& A, double tol, bool& ok);

// q-bridge estimator: backward recursion over the grid qtime.  Returns the
// nine-element result list.  Inputs are handles on double storage, only read.
SEXP qbridge(Rcpp::NumericVector TT, Rcpp::NumericVector Q,
             Rcpp::NumericVector qtime, Rcpp::NumericMatrix Z,
             Rcpp::NumericMatrix W, Rcpp::NumericVector weights, double tol);

// The same recursion with the censoring weight ipcw(i, k) as one more factor
// in every term of subject i at grid index k.
SEXP qbridge_IPCW(Rcpp::NumericVector TT, Rcpp::NumericVector Q,
                  Rcpp::NumericVector qtime, Rcpp::NumericMatrix Z,
                  Rcpp::NumericMatrix W, Rcpp::NumericMatrix ipcw,
                  Rcpp::NumericVector weights, double tol);

// ---- host boundary: the registered .Call routines --------------------------

RcppExport SEXP _Selvarin_qbridge(SEXP TTSEXP, SEXP QSEXP, SEXP qtimeSEXP,
                                  SEXP ZSEXP, SEXP WSEXP, SEXP weightsSEXP,
                                  SEXP tolSEXP);
RcppExport SEXP _Selvarin_qbridge_IPCW(SEXP TTSEXP, SEXP QSEXP,
                                       SEXP qtimeSEXP, SEXP ZSEXP, SEXP WSEXP,
                                       SEXP ipcwSEXP, SEXP weightsSEXP,
                                       SEXP tolSEXP);
RcppExport void R_init_Selvarin(DllInfo* dll);

#endif
