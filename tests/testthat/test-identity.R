# The loops in src/qbridge_core.cpp are faster than the defining ones (they
# skip terms that are provably +-0, precompute leading products, reorder the
# sums over l), and must still return exactly the same bits.  This test runs
# both estimators and a literal transcription of the defining loops
# (literal/qbridge_literal.cpp, same compiler flags, same pseudo-inverse) on
# many random problems and asks identical() of the whole result list and of
# every line written to the console.  Cases are reproducible from the seed.

plain_args <- function(cs) with(cs, list(TT, Q, qtime, Z, W, weights, tol))
ipcw_args <- function(cs) with(cs, list(TT, Q, qtime, Z, W, ipcw, weights, tol))
package_plain <- function(...) .Call("_Selvarin_qbridge", ..., PACKAGE = "Selvarin")
package_ipcw <- function(...) .Call("_Selvarin_qbridge_IPCW", ..., PACKAGE = "Selvarin")

# What a case exercised, so that the test also fails when the generator stops
# producing something it is meant to cover.
case_features <- function(cs, lit_plain) {
  inputs <- unlist(cs[c("TT", "Q", "qtime", "Z", "W", "ipcw", "weights")], use.names = FALSE)
  n <- length(cs$TT)
  J <- length(cs$qtime)
  overflow <- FALSE
  for (c in seq_len(ncol(cs$W))) for (l in seq_len(ncol(cs$Z))) {
    f <- is.finite(cs$weights) & is.finite(cs$W[, c]) & is.finite(cs$Z[, l])
    overflow <- overflow || any(f & is.infinite((cs$weights * cs$W[, c]) * cs$Z[, l]))
  }
  used_b_int <- lit_plain$value$B_int[, -1, drop = FALSE]
  c("n = 0" = n == 0, "J = 0" = J == 0,
    "pZ = 0" = ncol(cs$Z) == 0, "pW = 0" = ncol(cs$W) == 0,
    "n, J, pZ, pW >= 3" = min(n, J, ncol(cs$Z), ncol(cs$W)) >= 3,
    "pZ, pW in 5:6" = ncol(cs$Z) %in% 5:6 && ncol(cs$W) %in% 5:6 && n > 0 && J > 0,
    "pZ or pW = 7" = max(ncol(cs$Z), ncol(cs$W)) == 7 && n > 0 && J > 0,
    "tied events" = J > 0 && n > 0 && any(colSums(lit_plain$value$dN == -1) >= 2),
    "unsorted qtime" = is.unsorted(cs$qtime, na.rm = TRUE),
    "repeated qtime" = anyDuplicated(cs$qtime) > 0,
    "NA" = any(is.na(inputs) & !is.nan(inputs)),
    "NaN" = any(is.nan(inputs)),
    "+-Inf" = any(is.infinite(inputs)),
    "subnormal" = any(inputs != 0 & abs(inputs) < .Machine$double.xmin, na.rm = TRUE),
    "negative weight" = any(cs$weights < 0, na.rm = TRUE),
    "(w W) Z overflows" = overflow,
    "exp(B_int) overflows" = any(used_b_int > log(.Machine$double.xmax), na.rm = TRUE),
    "pseudo-inverse fails" = any(grepl("Pseudo-inverse failed", lit_plain$console)),
    "ipcw larger than read" = nrow(cs$ipcw) > n || ncol(cs$ipcw) > J)
}

# Runs one case through both estimators and the literal loops.  Returns the
# case (an "NA" case whose recursion made NaNs of its own is rerun with NaN
# for NA; see identity_case()), the literal plain result, whether it was
# rerun, and which routines differ.
compare_case <- function(lit, cs) {
  lit_plain <- with_console(lit$literal_qbridge, plain_args(cs))
  lit_ipcw <- with_console(lit$literal_qbridge_IPCW, ipcw_args(cs))
  rerun <- cs$kind == "NA" && !(na_case_stays_na(lit_plain$value) &&
                                  na_case_stays_na(lit_ipcw$value))
  if (rerun) {
    for (nm in c("TT", "Q", "qtime", "Z", "W", "ipcw", "weights")) cs[[nm]][is.na(cs[[nm]])] <- NaN
    cs$kind <- "NaN"
    lit_plain <- with_console(lit$literal_qbridge, plain_args(cs))
    lit_ipcw <- with_console(lit$literal_qbridge_IPCW, ipcw_args(cs))
  }
  differ <- c(qbridge = !identical(with_console(package_plain, plain_args(cs)), lit_plain),
              qbridge_IPCW = !identical(with_console(package_ipcw, ipcw_args(cs)), lit_ipcw))
  list(cs = cs, lit_plain = lit_plain, rerun = rerun, differ = names(differ)[differ])
}

# The failures of a run, the first five with the case itself.
describe_failures <- function(failures) {
  paste(utils::head(failures, 5), collapse = "\n")
}
case_failures <- function(r, cmp, so_far) {
  vapply(cmp$differ, function(routine) {
    if (so_far >= 5) return(paste0("case ", r, ", ", routine))
    paste0("case ", r, ", ", routine, ":\n",
           paste(utils::capture.output(str(cmp$cs)), collapse = "\n"))
  }, character(1), USE.NAMES = FALSE)
}

test_that("both estimators return the literal loops' results bit for bit", {
  skip_on_cran()  # compiles C++ at test time and runs for about a minute
  lit <- compile_literal()
  withr::local_seed(20261216)
  # Under valgrind or the sanitizers every call is many times slower; a
  # smaller draw from the same generator still reaches every fast path.
  n_cases <- if (nzchar(Sys.getenv("SELVARIN_SANITIZER"))) 600 else 10500
  min_cover <- max(2, round(30 * n_cases / 10500))
  kinds <- rep_len(c("finite", "NaN", "NA"), n_cases)
  failures <- character()
  features <- vector("list", n_cases)
  na_to_nan <- 0L
  for (r in seq_len(n_cases)) {
    cmp <- compare_case(lit, identity_case(kinds[r]))
    failures <- c(failures, case_failures(r, cmp, length(failures)))
    na_to_nan <- na_to_nan + cmp$rerun
    features[[r]] <- case_features(cmp$cs, cmp$lit_plain)
  }

  expect(length(failures) == 0,
         sprintf("%d of %d results differ from the literal loops (seed 20261216); first:\n%s",
                 length(failures), 2 * n_cases, describe_failures(failures)))

  covered <- colSums(do.call(rbind, features))
  for (f in names(covered)) {
    expect(covered[[f]] >= min_cover, sprintf("only %d cases with '%s'", covered[[f]], f))
  }
  # Most "NA" cases must stay NA cases, or NA would hardly be covered.
  expect_lt(na_to_nan, n_cases / 3 / 4)
})

test_that("long runs of subjects keep every bit", {
  # The random problems above have at most 40 subjects.  These have
  # thousands, with every remainder of the subjects taken four at a time,
  # long lists of subjects whose terms are formed, and non-finite values at
  # random positions, so also far into the lists.
  skip_on_cran()
  lit <- compile_literal()
  withr::local_seed(20261217)
  sizes <- c(1023, 1024, 1025, 1026, 2048, 2049, 3001)
  if (nzchar(Sys.getenv("SELVARIN_SANITIZER"))) sizes <- c(1025, 2049)
  cases <- expand.grid(n = sizes, kind = c("finite", "NaN", "NA"), stringsAsFactors = FALSE)
  failures <- character()
  multi_index <- 0L
  for (r in seq_len(nrow(cases))) {
    cs <- identity_case(cases$kind[r], n = cases$n[r])
    cmp <- compare_case(lit, cs)
    failures <- c(failures, case_failures(r, cmp, length(failures)))
    multi_index <- multi_index + (length(cs$qtime) >= 2 && ncol(cs$W) >= 1)
  }
  expect(length(failures) == 0,
         sprintf("%d of %d results differ from the literal loops (seed 20261217); first:\n%s",
                 length(failures), 2 * nrow(cases), describe_failures(failures)))
  # Sums restart at every grid index; most cases must have several.
  expect_gte(multi_index, nrow(cases) / 2)
})
