# Methods for "qbridge" fits.  The cumulative coefficients at the grid times
# are rows 1..J of B (row J + 1 is the zero start of the backward recursion);
# bootstrap bands, when attached in fit$boot, are J x pZ matrices aligned with
# those rows.

grid_B <- function(x) {
  B <- x$B[seq_len(length(x$qtime)), , drop = FALSE]
  dimnames(B) <- list(format_times(x$qtime), x$coef_names)
  B
}

format_times <- function(t) if (length(t)) trimws(format(t, digits = 6)) else character()

band_matrix <- function(x, which) {
  m <- x$boot[[which]]
  dimnames(m) <- list(format_times(x$qtime), x$coef_names)
  m
}

band_label <- function(boot) {
  sprintf("%s%% %s bands from %d of %d bootstrap replicates",
          format(100 * boot$level), boot$type, boot$R_ok, boot$R)
}

#' Cumulative coefficients of a q-bridge fit
#'
#' @param object A fit from [qbridge()] or [qbridge_fit()].
#' @param ... Not used.
#' @return A `J` x `pZ` matrix of the cumulative coefficients `B(t)` at the
#'   grid times, one column per column of `Z` (named after it) and one row per
#'   grid time (named after it); attribute `"time"` holds the grid times as
#'   numbers. When a bootstrap is attached the matrix also carries attributes
#'   `"lower"`, `"upper"` and `"se"` (matrices of the same shape: the band and
#'   the bootstrap standard errors), `"level"` and `"type"`.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' B <- coef(fit)
#' head(B)
#' attr(B, "time")[1:3]
#' @export
coef.qbridge <- function(object, ...) {
  B <- grid_B(object)
  attr(B, "time") <- object$qtime
  if (!is.null(object$boot)) {
    attr(B, "lower") <- band_matrix(object, "lower")
    attr(B, "upper") <- band_matrix(object, "upper")
    attr(B, "se") <- band_matrix(object, "se")
    attr(B, "level") <- object$boot$level
    attr(B, "type") <- object$boot$type
  }
  B
}

#' Long-format table of a q-bridge fit
#'
#' @param x A fit from [qbridge()] or [qbridge_fit()].
#' @param row.names,optional Not used; part of the generic.
#' @param ... Not used.
#' @return A data frame with one row per grid time and coefficient: `time`,
#'   `term` (a factor in the order of the columns of `Z`) and `estimate` (the
#'   cumulative coefficient); with a bootstrap attached also `lower` and
#'   `upper`, the band.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' head(as.data.frame(fit))
#' @export
as.data.frame.qbridge <- function(x, row.names = NULL, optional = FALSE, ...) {
  J <- length(x$qtime)
  p <- length(x$coef_names)
  out <- data.frame(
    time = rep(as.double(x$qtime), times = p),
    term = factor(rep(x$coef_names, each = J), levels = unique(x$coef_names)),
    estimate = as.vector(x$B[seq_len(J), , drop = FALSE])
  )
  if (!is.null(x$boot)) {
    out$lower <- as.vector(x$boot$lower)
    out$upper <- as.vector(x$boot$upper)
  }
  out
}

# Rounding noise (1e-16 beside values near 1) printed as zero, column by
# column so that a column of small coefficients keeps its digits.
zap_columns <- function(m) {
  m[] <- apply(m, 2L, zapsmall, digits = getOption("digits"))
  m
}

# Rows shown by print(): about `k` grid positions spread evenly over the grid.
shown_rows <- function(J, k) unique(round(seq(1, J, length.out = min(J, k))))

# "est [lower, upper]" cells for printing a coefficient table with its band.
band_cells <- function(est, lower, upper, digits) {
  f <- function(v) formatC(v, digits = digits, format = "g")
  out <- matrix(sprintf("%s [%s, %s]", f(est), f(lower), f(upper)),
                nrow(est), ncol(est), dimnames = dimnames(est))
  out
}

fit_counts <- function(x) {
  list(n = length(x$inputs$TT), J = length(x$qtime),
       pZ = ncol(x$B), pW = length(x$B_numer))
}

fit_title <- function(x) {
  if (is.null(x$inputs$ipcw)) "q-bridge fit" else "Censoring-weighted q-bridge fit"
}

describe_failed <- function(x) {
  if (length(x$qtime) == 0L) {
    "The grid is empty: no coefficients were estimated."
  } else if (length(x$failed)) {
    sprintf("Pseudo-inverse failed at %d grid time%s (%s); increments there are zero.",
            length(x$failed), if (length(x$failed) == 1L) "" else "s",
            name_times(x$qtime[x$failed]))
  } else {
    "Pseudo-inverse succeeded at every grid time."
  }
}

#' Print a q-bridge fit
#'
#' Shows the call, the sizes, the grid times whose pseudo-inverse failed, and
#' the cumulative coefficients at a few grid times spread over the grid (with
#' the bootstrap band in brackets when one is attached).
#'
#' @param x A fit from [qbridge()] or [qbridge_fit()].
#' @param digits Significant digits.
#' @param times How many grid times to show.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @export
print.qbridge <- function(x, digits = max(3L, getOption("digits") - 3L),
                          times = 6L, ...) {
  k <- fit_counts(x)
  cat(fit_title(x), "\n\n", sep = "")
  if (!is.null(x$call)) {
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  }
  cat(sprintf("%d subjects, %d grid times%s, %d coefficients (Z), %d equations (W)\n",
              k$n, k$J,
              if (k$J) sprintf(" from %s to %s", format(min(x$qtime), digits = 6),
                               format(max(x$qtime), digits = 6)) else "",
              k$pZ, k$pW))
  if (!is.null(x$na.action)) cat(stats::naprint(x$na.action), "\n", sep = "")
  cat(describe_failed(x), "\n", sep = "")
  if (length(x$diagnostics)) {
    cat(sprintf("Estimator console: %d line%s kept in $diagnostics.\n",
                length(x$diagnostics), if (length(x$diagnostics) == 1L) "" else "s"))
  }
  if (k$J == 0L || k$pZ == 0L) return(invisible(x))
  rows <- shown_rows(k$J, times)
  B <- zap_columns(grid_B(x)[rows, , drop = FALSE])
  cat(sprintf("\nCumulative coefficients B(t) at %d of %d grid times",
              length(rows), k$J))
  if (is.null(x$boot)) {
    cat(":\n")
    print(B, digits = digits)
  } else {
    cat(sprintf(",\nwith %s:\n", band_label(x$boot)))
    print(band_cells(B, x$boot$lower[rows, , drop = FALSE],
                     x$boot$upper[rows, , drop = FALSE], digits),
          quote = FALSE, right = TRUE)
  }
  invisible(x)
}

#' Summarise a q-bridge fit
#'
#' @param object A fit from [qbridge()] or [qbridge_fit()].
#' @param ... Not used.
#' @return An object of class `"summary.qbridge"` holding the call, the sizes,
#'   the grid, the number of subjects at risk and of truncation times per grid
#'   time, the failed grid times, counts of the estimator's console lines,
#'   and `coefficients`: for every column of `Z` the cumulative coefficient
#'   over the whole grid (`B` at the first grid time) and, with a bootstrap
#'   attached, its bootstrap standard error and band.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' summary(fit)
#' @export
summary.qbridge <- function(object, ...) {
  k <- fit_counts(object)
  J <- k$J
  coefs <- matrix(if (J) object$B[1L, ] else rep(NA_real_, k$pZ), ncol = 1L,
                  dimnames = list(object$coef_names, "Estimate"))
  if (!is.null(object$boot) && J) {
    b <- object$boot
    coefs <- cbind(coefs, "Std. Error" = b$se[1L, ], lower = b$lower[1L, ],
                   upper = b$upper[1L, ])
  }
  at_risk <- if (J) colSums(object$risk_q) else numeric()
  entries <- if (J) -colSums(object$dN) else numeric()
  lines <- object$diagnostics
  structure(list(
    call = object$call, title = fit_title(object), counts = k,
    qtime = object$qtime, at_risk = at_risk, entries = entries,
    failed = object$failed, failed_text = describe_failed(object),
    n_rank_deficient = sum(grepl("rank-deficient", lines, fixed = TRUE)),
    n_console = length(lines), na.action = object$na.action,
    coefficients = coefs,
    boot = if (!is.null(object$boot)) band_label(object$boot),
    boot_diagnostics = object$boot$diagnostics
  ), class = "summary.qbridge")
}

#' @rdname summary.qbridge
#' @param x A `"summary.qbridge"` object.
#' @param digits Significant digits.
#' @export
print.summary.qbridge <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  k <- x$counts
  cat(x$title, "\n\n", sep = "")
  if (!is.null(x$call)) {
    cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  }
  cat(sprintf("Subjects: %d   Coefficients (Z): %d   Equations (W): %d\n",
              k$n, k$pZ, k$pW))
  if (!is.null(x$na.action)) cat(stats::naprint(x$na.action), "\n", sep = "")
  if (k$J) {
    cat(sprintf("Grid: %d times from %s to %s\n", k$J,
                format(min(x$qtime), digits = 6), format(max(x$qtime), digits = 6)))
    q <- stats::quantile(x$at_risk, c(0, 0.5, 1), names = FALSE, type = 1)
    cat(sprintf("Subjects at risk per grid time: min %s, median %s, max %s\n",
                format(q[1]), format(q[2]), format(q[3])))
    cat(sprintf("Grid times with truncation times on them: %d of %d\n",
                sum(x$entries != 0), k$J))
  } else {
    cat("Grid: empty\n")
  }
  cat(x$failed_text, "\n", sep = "")
  if (x$n_console) {
    cat(sprintf("Estimator console: %d line%s (%d rank-deficient matri%s); see $diagnostics of the fit.\n",
                x$n_console, if (x$n_console == 1L) "" else "s", x$n_rank_deficient,
                if (x$n_rank_deficient == 1L) "x" else "ces"))
  }
  if (k$J && k$pZ) {
    cat("\nCumulative coefficients over the whole grid, B at t = ",
        format(x$qtime[1L], digits = 6), ":\n", sep = "")
    if (!is.null(x$boot)) cat("(", x$boot, ")\n", sep = "")
    print(zap_columns(x$coefficients), digits = digits)
  }
  if (length(x$boot_diagnostics)) {
    cat("\nBootstrap diagnostics:\n")
    cat(paste0("  ", x$boot_diagnostics), sep = "\n")
  }
  invisible(x)
}

#' Plot the cumulative coefficients of a q-bridge fit
#'
#' Draws each cumulative coefficient `B(t)` as a step function of the grid
#' time, one panel per coefficient, in base graphics. `B` at grid time
#' `qtime[k]` holds on the interval from the previous grid time (excluded) to
#' `qtime[k]` (included), because the recursion accumulates backwards from
#' the last grid time. When a bootstrap is attached its band is drawn as
#' dashed steps.
#'
#' @param x A fit from [qbridge()] or [qbridge_fit()].
#' @param terms Coefficients to plot, by name or position; all by default.
#' @param bands Draw the bootstrap band when one is attached.
#' @param mfrow Panel layout; by default up to three panels side by side, and a
#'   grid for more.
#' @param xlab,ylab Axis labels.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' plot(fit)
#' plot(fit, terms = "a")
#' @export
plot.qbridge <- function(x, terms = NULL, bands = TRUE, mfrow = NULL,
                         xlab = "Truncation time t", ylab = "Cumulative coefficient B(t)",
                         ...) {
  J <- length(x$qtime)
  if (J == 0L) stop("the fit has an empty grid; there is nothing to plot.", call. = FALSE)
  if (is.null(terms)) terms <- seq_along(x$coef_names)
  if (is.character(terms)) {
    bad <- setdiff(terms, x$coef_names)
    if (length(bad)) {
      stop(sprintf("unknown term(s) %s; the fit has %s.",
                   paste0("'", bad, "'", collapse = ", "),
                   paste0("'", x$coef_names, "'", collapse = ", ")), call. = FALSE)
    }
    terms <- match(terms, x$coef_names)
  } else if (!is.numeric(terms) || anyNA(terms) ||
             any(terms < 1 | terms > length(x$coef_names))) {
    stop(sprintf("`terms` must name coefficients or give positions from 1 to %d.",
                 length(x$coef_names)), call. = FALSE)
  }
  if (length(terms) == 0L) stop("no coefficients to plot.", call. = FALSE)
  show_bands <- bands && !is.null(x$boot)
  if (is.null(mfrow)) mfrow <- rev(grDevices::n2mfrow(length(terms)))  # side by side first
  old <- graphics::par(mfrow = mfrow)
  on.exit(graphics::par(old))
  t <- x$qtime
  for (j in terms) {
    est <- x$B[seq_len(J), j]
    ylim <- if (show_bands) {
      range(est, x$boot$lower[, j], x$boot$upper[, j], 0, finite = TRUE)
    } else {
      range(est, 0, finite = TRUE)
    }
    graphics::plot(t, est, type = "S", xlab = xlab, ylab = ylab, ylim = ylim,
                   main = x$coef_names[j], ...)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    if (show_bands) {
      graphics::lines(t, x$boot$lower[, j], type = "S", lty = 2)
      graphics::lines(t, x$boot$upper[, j], type = "S", lty = 2)
    }
  }
  invisible(x)
}
