# Small helpers used across the package.

# `x`, or `y` when `x` is NULL (base R has this only from 4.4.0 on).
`%||%` <- function(x, y) if (is.null(x)) y else x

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
