# Random problems for the differential identity test (test-identity.R), and
# the literal transcription it compares the package with.

# Compiles literal/qbridge_literal.cpp with the package's own compiler flags:
# the same C++ standard and optimisation as R CMD INSTALL, the package's
# -ffp-contract=off, RcppArmadillo's headers without its plugin (which would
# add -fopenmp and change the standard) and the same LAPACK and BLAS.
# Returns an environment holding literal_qbridge() and literal_qbridge_IPCW().
compile_literal <- function() {
  Rcpp::registerPlugin("selvarin_literal", function() {
    list(env = list(
      PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "RcppArmadillo"))),
      PKG_CXXFLAGS = "-ffp-contract=off",
      PKG_LIBS = "$(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)"))
  })
  env <- new.env()
  # Under the sanitizer run the R process has the sanitizer runtime preloaded;
  # the compiler it starts must not inherit it.
  preload <- Sys.getenv("LD_PRELOAD", unset = NA)
  if (!is.na(preload)) {
    Sys.unsetenv("LD_PRELOAD")
    on.exit(Sys.setenv(LD_PRELOAD = preload), add = TRUE)
  }
  Rcpp::sourceCpp(test_path("literal", "qbridge_literal.cpp"), env = env)
  env
}

# Calls fun(...) and returns list(value = <result or error message>,
# console = <lines written to the error console>).
with_console <- function(fun, args) {
  value <- NULL
  console <- utils::capture.output(
    value <- tryCatch(do.call(fun, args), error = function(e) conditionMessage(e)),
    type = "message")
  list(value = value, console = console)
}

# One random problem.  `kind` says which non-finite values it may hold:
#   "finite": none are put in, but magnitudes range from subnormal to 1e200,
#             so products overflow to Inf and 0 * Inf makes NaN on the way;
#   "NaN":    as "finite", plus NaN, Inf and -Inf put into the inputs;
#   "NA":     moderate magnitudes (subnormals included), plus NA put in.
# NA and other NaNs never meet in one case.  IEEE 754 does not say which
# operand's payload an operation on two NaNs returns (on x86-64 it is the
# first source operand), compilers swap the operands of + and * freely, and R
# documents that whether NA or NaN comes out of an operation that mixes them
# is platform-dependent.  So when NA meets another NaN, the literal loops and
# the package may legitimately disagree on NA versus NaN, in R's identical()
# and nowhere else.  See also na_case_stays_na().
#
# Sizes start at 0 (or n is given); times lie on a small integer grid, so events, entries
# and grid points tie; qtime is mostly unsorted, often repeated.  ipcw may
# have more rows and columns than are read.
identity_case <- function(kind, n = NULL) {
  pick <- function(x, size = 1) x[sample.int(length(x), size, replace = TRUE)]
  if (is.null(n)) n <- pick(c(0:8, 1:8, 12, 25, 40))
  J <- pick(c(0:6, 1:6, 9, 15))
  # Column counts up to 6 run loops compiled for that size, larger ones the
  # generic loops; both kinds are drawn.
  pZ <- pick(c(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7))
  pW <- pick(c(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7))
  Q <- as.double(pick(0:5, n))
  TT <- Q + pick(c(0, 1, 1, 2, 3, 5), n)
  qtime <- if (runif(1) < 0.3) sort(pick(0:6, J)) else as.double(pick(c(0:6, 2.5), J))

  # Per-subject magnitudes.  With 1e3 the cumulative values B_int reach the
  # hundreds and thousands, where exp() overflows to Inf or underflows to 0;
  # 1e20 to 1e290 make (w W) Z overflow, also where w W alone is moderate;
  # 1e-310 is subnormal.
  if (kind == "NA") {
    scales <- c(1, 1, 1, 1, 1e-3, 30, 1e-310)
    wscales <- c(1, 1, 1, -1, 1e-3)
  } else {
    scales <- c(1, 1, 1, 1, 1e-3, 1e3, 30, 1e20, 1e120, 1e290, 1e-310)
    wscales <- c(1, 1, 1, -1, 1e-3, 1e200, -1e154, 1e-310)
  }
  covariates <- function(p) {
    m <- matrix(rnorm(n * p), n, p)
    if (p > 0 && runif(1) < 0.5) m[, 1] <- 1  # an intercept column
    m * pick(scales, n)
  }
  Z <- covariates(pZ)
  W <- covariates(pW)
  weights <- runif(n, 0.2, 2) * pick(wscales, n)
  ipcw_rows <- n + pick(c(0, 0, 0, 1, n))
  ipcw_cols <- J + pick(c(0, 0, 0, 2))
  ipcw <- matrix(runif(ipcw_rows * ipcw_cols, -0.5, 3), ipcw_rows, ipcw_cols)
  if (length(ipcw) && runif(1) < 0.2) ipcw[sample(length(ipcw), ceiling(length(ipcw) / 3))] <- 0
  tol <- pick(c(0, 0, 0, 0, 1e-12, 1e-3, 5, -1, NaN))

  specials <- switch(kind,
                     finite = c(4.9e-324, -4.9e-324, 1e300),
                     "NaN" = c(NaN, Inf, -Inf, 4.9e-324, 1e300),
                     "NA" = c(NA_real_, 4.9e-324))
  inject <- function(x) {
    if (length(x) && runif(1) < 0.25) {
      idx <- sample.int(length(x), min(length(x), pick(1:2)))
      x[idx] <- pick(specials, length(idx))
    }
    x
  }
  list(TT = inject(TT), Q = inject(Q), qtime = inject(qtime), Z = inject(Z),
       W = inject(W), ipcw = inject(ipcw), weights = inject(weights), tol = tol,
       kind = kind)
}

# In an "NA" case the inputs are moderate, so a NaN other than NA can only
# arise where the recursion itself blows up: a cumulative value B_int large
# enough that exp() overflows or e times a term does (above 600 neither can
# happen with these magnitudes), or a pseudo-inverse so large that Z dB
# overflows.  All of these show in the literal result.  TRUE when that
# result has nothing but NA and values of at most 1e300 in magnitude, with
# B_int at most 600: then no other NaN arose anywhere and NA cannot have met
# one.
na_case_stays_na <- function(res) {
  v <- unlist(res[c("dB", "B", "B_int", "dB_int", "B_numer", "B_denom")], use.names = FALSE)
  v <- v[!(is.na(v) & !is.nan(v))]
  b <- res$B_int[!(is.na(res$B_int) & !is.nan(res$B_int))]
  isTRUE(all(abs(v) <= 1e300)) && isTRUE(all(b <= 600))
}
