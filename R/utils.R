# Small helpers used across the package: the foundation, which uses no
# other file.

# `x`, or `y` when `x` is NULL (base R has this only from 4.4.0 on).
`%||%` <- function(x, y) if (is.null(x)) y else x

# "qtime = 0.1, 0.2, 0.35" with at most `max` times named.
name_times <- function(times, max = 10L) {
  shown <- format(times[seq_len(min(length(times), max))], digits = 6)
  more <- length(times) - length(shown)
  paste0("qtime = ", paste(trimws(shown), collapse = ", "),
         if (more > 0) sprintf(" and %d more", more) else "")
}

# Times as text, trimmed, 6 significant digits.
format_times <- function(t) if (length(t)) trimws(format(t, digits = 6)) else character()

# Rows a print() shows of `J`: about `k` spread evenly over them, the first
# and the last among them.
shown_rows <- function(J, k) unique(round(seq(1, J, length.out = min(J, k))))

# "from 180 of 200 replicates", the count the title of an answer's bands
# gives.
replicates_text <- function(used, R) sprintf("from %d of %d replicates", used, R)

# `code` evaluated with the random number generator seeded with `seed`
# (nothing done when it is NULL); the caller's generator state is restored.
with_seed <- function(seed, code) {
  if (!is.null(seed)) {
    old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit({
      if (is.null(old)) {
        rm(".Random.seed", envir = globalenv())
      } else {
        assign(".Random.seed", old, envir = globalenv())
      }
    })
    set.seed(seed)
  }
  code
}

# The columns of `A` that some column of `B` equals (the covariates the two
# parts share, the intercept among them), as a logical vector.
shared_columns <- function(A, B) {
  vapply(seq_len(ncol(A)), function(j) {
    any(vapply(seq_len(ncol(B)), function(k) identical(A[, j], B[, k]), TRUE))
  }, TRUE)
}

# The columns of `M` that are not constant among its rows (an intercept and
# a covariate that one value takes throughout are dropped).
varying_columns <- function(M) {
  M[, vapply(seq_len(ncol(M)), function(j) any(M[, j] != M[1L, j]), TRUE), drop = FALSE]
}
