# Small helpers used across the package.

# `x`, or `y` when `x` is NULL (base R has this only from 4.4.0 on).
`%||%` <- function(x, y) if (is.null(x)) y else x
