# From the replicates to the bands: which values of each replicate are
# estimates, the stacking of every statistic into an array, the pointwise
# limits and standard errors, and a short account of the console output.

# Stacks each statistic of the replicates into an array whose last dimension
# runs over the replicates, with what a failure leaves of a replicate blanked
# (boot_blank(), with the payload's `sample_statistics`). A replicate that failed at every grid position is counted
# in `n_failed`; `n_partial` counts the others that failed somewhere.
# `n_used` counts, for each statistic, the replicates that keep a value of it
# somewhere after blanking: the replicates its bands rest on. `n_ok` is that
# count for B (a replicate that failed only at the last grid position keeps
# none). `n_unfit` counts the replicates that were not refitted (boot_refit()
# gives B as NA when the censoring weights cannot be rebuilt from the
# resample) and wrote no failure.
boot_stack <- function(reps, J, sample_statistics = character()) {
  R <- length(reps)
  n_failed <- 0L
  n_partial <- 0L
  failed <- logical(R)
  # only replicates that wrote console lines can have failed
  for (r in which(lengths(lapply(reps, `[[`, "console")) > 0L)) {
    k <- read_console(reps[[r]]$console)$failed
    if (length(k) == 0L) next
    failed[r] <- TRUE
    if (length(unique(k)) >= J) n_failed <- n_failed + 1L else n_partial <- n_partial + 1L
    reps[[r]]$stats <- boot_blank(reps[[r]]$stats, k, sample_statistics)
  }
  names_of <- names(reps[[1L]]$stats)
  arrays <- lapply(stats::setNames(nm = names_of), function(name) {
    first <- reps[[1L]]$stats[[name]]
    values <- lapply(reps, function(x) x$stats[[name]])
    array(as.double(unlist(values, use.names = FALSE)), c(dim(first), R))
  })
  has_value <- lapply(arrays, function(a) colSums(!is.na(matrix(a, ncol = R))) > 0L)
  n_used <- vapply(has_value, sum, integer(1))
  list(arrays = arrays, n_failed = n_failed, n_partial = n_partial,
       n_unfit = sum(!failed & !has_value$B),
       n_ok = n_used[["B"]], n_used = n_used)
}

# Pointwise bands of one statistic from its stacked replicates (a J x p x R
# array) and the fit's estimate (J x p, NA where the fit has none). Cells
# with fewer than two replicate values, and cells where the fit has no
# estimate, get NA limits and NA standard errors. The percentile limits are
# those of stats::quantile(type = 7) on each cell's values, computed for all
# cells at once: the per-call cost of quantile() over the cells would
# otherwise be a sizeable part of a short bootstrap. The arithmetic is
# quantile()'s, operation for operation, so the limits are the same numbers.
boot_bands <- function(arr, est, level, type) {
  J <- dim(arr)[1L]
  p <- dim(arr)[2L]
  R <- dim(arr)[3L]
  cells <- J * p
  alpha <- (1 - level) / 2
  # one column per cell (cells in the column-major order of a J x p
  # matrix), the replicates down the column
  v <- t(matrix(arr, cells, R))
  n <- colSums(!is.na(v))
  ok <- which(n >= 2L & !is.na(as.vector(est)))
  se <- rep(NA_real_, cells)
  for (c in ok) {
    x <- v[, c]
    se[c] <- stats::sd(x[!is.na(x)])
  }
  se <- matrix(se, J, p)
  if (type == "percentile") {
    # each column sorted, its missing values last
    s <- matrix(v[order(col(v), v, na.last = TRUE)], R, cells)
    limit <- function(prob) {
      q <- rep(NA_real_, cells)
      index <- 1 + (n[ok] - 1) * prob
      lo <- floor(index)
      hi <- ceiling(index)
      qs <- s[cbind(lo, ok)]
      xhi <- s[cbind(hi, ok)]
      i <- which(index > lo & xhi != qs)
      h <- (index - lo)[i]
      qs[i] <- (1 - h) * qs[i] + h * xhi[i]
      q[ok] <- qs
      matrix(q, J, p)
    }
    lower <- limit(alpha)
    upper <- limit(1 - alpha)
  } else {
    z <- stats::qnorm(1 - alpha)
    lower <- est - z * se
    upper <- est + z * se
  }
  list(lower = lower, upper = upper, se = se)
}

# Cells where both the estimate and its band exist and the band does not
# hold the estimate. Percentile limits are quantiles of the replicates, not
# built around the estimate, so where the bootstrap distribution is skewed
# or shifted against the estimate they can miss it; such cells are reported,
# not moved.
boot_outside <- function(bands, est) {
  out <- est < bands$lower | est > bands$upper
  out[is.na(out)] <- FALSE
  out
}

# A short account of the module's console output over all replicates: one
# line per kind of message (grid positions folded together), with the number
# of lines and of replicates that wrote it, after the failure counts.
# `labels` name the statistics of the weighted sample in words, by slot.
boot_diagnostics <- function(reps, stacked, used, labels = character()) {
  R <- length(reps)
  out <- character()
  if (stacked$n_failed > 0L) {
    out <- c(out, sprintf(
      "%d of %d replicates failed at every grid time; their B is left out of the bands.",
      stacked$n_failed, R))
  }
  if (stacked$n_partial > 0L) {
    out <- c(out, sprintf(paste(
      "%d of %d replicates failed at some grid times; their values of B there and",
      "at all earlier grid positions are left out of the bands."),
      stacked$n_partial, R))
  }
  if (stacked$n_failed + stacked$n_partial > 0L && length(labels)) {
    out <- c(out, paste(
      "A failed replicate's value of", paste(labels, collapse = " and "),
      "is left out of the bands when one of its events exits at or before its",
      "last failed grid time, and kept otherwise (its q at the exits does not",
      "depend on B there)."))
  }
  if (stacked$n_unfit > 0L) {
    out <- c(out, sprintf(paste(
      "%d of %d replicates were not refitted: the censoring weights could not be",
      "rebuilt from their resample (an infinite weight, or no censored subject)."),
      stacked$n_unfit, R))
  }
  if (any(used < R)) out <- c(out, boot_used_text(used, R, labels))
  consoles <- lapply(reps, `[[`, "console")
  if (all(lengths(consoles) == 0L)) return(out)
  kinds <- lapply(consoles, function(x) read_console(x)$kinds)
  lines <- unlist(kinds, use.names = FALSE)
  # Most frequent first, ties in order of first appearance (no dependence on
  # the collation of the locale).
  keys <- unique(lines)
  n_lines <- tabulate(match(lines, keys), length(keys))
  n_reps <- tabulate(match(unlist(lapply(kinds, unique), use.names = FALSE),
                           keys), length(keys))
  shown <- utils::head(order(-n_lines, seq_along(keys)), 5L)
  out <- c(out, sprintf("\"%s\": %d line(s) in %d of %d replicates",
                        keys[shown], n_lines[shown], n_reps[shown], R))
  if (length(keys) > length(shown)) {
    out <- c(out, sprintf("... and %d other kind(s) of console line",
                          length(keys) - length(shown)))
  }
  out
}

# How many replicates the bands rest on; `used` is boot_stack()'s `n_used`
# for the statistics with bands (B, and the statistics of the sample, named
# in words by `labels`).
boot_used_text <- function(used, R, labels = character()) {
  others <- intersect(names(labels), names(used))
  sprintf(paste0("The bands rest on %d of the %d replicates for B (at each grid ",
                 "time, on those with a value there)%s."),
          used[["B"]], R,
          paste0(sprintf(" and on %d for %s", used[others], labels[others]), collapse = ""))
}
