# Methods for "qbridge" fits.  The cumulative coefficients at the grid times
# are rows 1..J of B (row J + 1 is the zero start of the backward recursion);
# bootstrap bands, when attached in fit$boot, are J x pZ matrices aligned with
# those rows.  Rows at and before the last failed grid time are not
# estimates (see valid_positions()) and are shown as NA everywhere.

# Rows 1..J of a J-row (or (J + 1)-row) matrix, NA where the fit is not
# valid, named by grid time and coefficient.
masked_rows <- function(x, m) {
  J <- length(x$qtime)
  m <- m[seq_len(J), , drop = FALSE]
  m[!fit_valid(x), ] <- NA
  dimnames(m) <- list(format_times(x$qtime), x$coef_names)
  m
}

grid_B <- function(x) masked_rows(x, x$B)

band_matrix <- function(x, which) masked_rows(x, x$boot[[which]])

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
#'   numbers. At a grid time whose pseudo-inverse failed, and at every earlier
#'   one, the values are `NA`: the recursion restarts from zero below a
#'   failure, so `B` there does not span the later grid. When a bootstrap is attached the matrix also carries attributes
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
#'   `n.risk` (subjects at risk, `Q <= t < TT`), `n.entry` (entries counted at
#'   the grid time), `term` (a factor in the order of the columns of `Z`) and
#'   `estimate` (the cumulative coefficient, `NA` at and before a failed grid
#'   time); with a bootstrap attached also `lower` and `upper`, the band.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' head(as.data.frame(fit))
#' @export
as.data.frame.qbridge <- function(x, row.names = NULL, optional = FALSE, ...) {
  J <- length(x$qtime)
  p <- length(x$coef_names)
  risk <- fit_risk(x)
  out <- data.frame(
    time = rep(as.double(x$qtime), times = p),
    n.risk = rep(risk$n_risk, times = p),
    n.entry = rep(risk$n_entry, times = p),
    term = factor(rep(x$coef_names, each = J), levels = unique(x$coef_names)),
    estimate = as.vector(grid_B(x))
  )
  if (!is.null(x$boot)) {
    out$lower <- as.vector(band_matrix(x, "lower"))
    out$upper <- as.vector(band_matrix(x, "upper"))
  }
  out
}

#' Tidy a q-bridge fit
#'
#' [broom::tidy()] and [broom::glance()] (methods of the generics package)
#' for a fit: its cumulative coefficients as a tidy table, and one row of
#' figures about the fit.
#'
#' @param x A fit from [qbridge()] or [qbridge_fit()].
#' @param ... Not used.
#' @return `tidy()`: one row per grid time and coefficient, with broom's
#'   names: `term` (a factor in the order of the columns of `Z`), `time`,
#'   `estimate` (the cumulative coefficient `B(t)`, `NA` at and before a
#'   failed grid time), and with a bootstrap `std.error` (its bootstrap
#'   standard error), `conf.low` and `conf.high` (its band), `NA` without.
#'   `glance()`: `nobs` (subjects), `grid.times`, `failed.times` (grid
#'   times whose pseudo-inverse failed), `censoring` (the treatment:
#'   `"none"`, `"matrix"`, `"km"` or `"outcome"`), `replicates` and
#'   `replicates.ok` of the bootstrap (`NA` without).
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   head(generics::tidy(fit))
#'   generics::glance(fit)
#' }
#' @name tidy.qbridge
#' @exportS3Method generics::tidy
tidy.qbridge <- function(x, ...) {
  J <- length(x$qtime)
  p <- length(x$coef_names)
  banded <- !is.null(x$boot)
  band <- function(which) if (banded) as.vector(band_matrix(x, which)) else NA_real_
  data.frame(term = factor(rep(x$coef_names, each = J), levels = unique(x$coef_names)),
             time = rep(as.double(x$qtime), times = p),
             estimate = as.vector(grid_B(x)),
             std.error = band("se"), conf.low = band("lower"), conf.high = band("upper"))
}

#' @rdname tidy.qbridge
#' @exportS3Method generics::glance
glance.qbridge <- function(x, ...) {
  k <- fit_counts(x)
  data.frame(nobs = k$n, grid.times = k$J, failed.times = length(x$failed),
             censoring = x$censoring$method %||% "none",
             replicates = if (!is.null(x$boot)) x$boot$R else NA_integer_,
             replicates.ok = if (!is.null(x$boot)) x$boot$R_ok else NA_integer_)
}

# Rounding noise (1e-16 beside values near 1) printed as zero, column by
# column so that a column of small coefficients keeps its digits.
zap_columns <- function(m) {
  m[] <- apply(m, 2L, zapsmall, digits = getOption("digits"))
  m
}

# "est [lower, upper]" cells for printing a coefficient table with its band.
band_cells <- function(est, lower, upper, digits) {
  f <- function(v) formatC(v, digits = digits, format = "g")
  out <- matrix(ifelse(is.na(est), "NA", sprintf("%s [%s, %s]", f(est), f(lower), f(upper))),
                nrow(est), ncol(est), dimnames = dimnames(est))
  out
}

fit_counts <- function(x) {
  list(n = length(fit_exit(x)), J = length(x$qtime),
       pZ = ncol(x$B), pW = length(x$B_numer))
}

fit_title <- function(x) {
  if (is.null(x$inputs$ipcw)) "q-bridge fit" else "Censoring-weighted q-bridge fit"
}

describe_failed <- function(x) {
  if (length(x$qtime) == 0L) return("The grid is empty: no coefficients were estimated.")
  if (length(x$failed) == 0L) return("Pseudo-inverse succeeded at every grid time.")
  describe_failures_sentence(x$failed, x$qtime)
}

# What the fit assumes that its data do not support, and the other
# diagnostics it raised (fit$warnings), one paragraph each: the censoring's
# treatment (censoring_used()) and own account (describe_censoring()), then
# the first sentence of every other warning but the failures of the
# pseudo-inverse, which describe_failed() gives; and that every answer
# built from the fit raises them again.
fit_warning_lines <- function(x) {
  described <- c("qbridge_censoring_support", "qbridge_pinv_failed")
  others <- Filter(function(w) !inherits(w, described), x$warnings)
  first_sentence <- function(text) {
    sub("^(q-bridge fit: )?(.*?[.])( [A-Z`(].*)?$", "\\2", text, perl = TRUE)
  }
  n <- length(x$warnings)
  c(censoring_used(x$censoring, x$inputs$weights), describe_censoring(x$censoring),
    describe_followup(x$followup, isTRUE(followup_spread(x)$disagree)),
    vapply(others, function(w) {
      sprintf("The fit warned (%s): %s", class(w)[1L], first_sentence(conditionMessage(w)))
    }, character(1)),
    if (n) sprintf(paste0("Every answer built from this fit raises its %s again ",
                          "(fit$warnings)."),
                   if (n == 1L) "warning" else sprintf("%d warnings", n)))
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
  notes <- c(describe_failed(x), fit_warning_lines(x))
  cat(strwrap(notes, exdent = 2L), sep = "\n")
  if (length(x$diagnostics)) {
    cat(sprintf("Estimator console: %d line%s kept in $diagnostics.\n",
                length(x$diagnostics), if (length(x$diagnostics) == 1L) "" else "s"))
  }
  if (k$J == 0L || k$pZ == 0L) return(invisible(x))
  rows <- shown_rows(k$J, times)
  B <- zap_columns(grid_B(x)[rows, , drop = FALSE])
  n_risk <- fit_risk(x)$n_risk[rows]
  cat(sprintf("\nCumulative coefficients B(t) at %d of %d grid times",
              length(rows), k$J))
  if (is.null(x$boot)) {
    cat(":\n")
    print(cbind(n.risk = n_risk, B), digits = digits)
  } else {
    cat(sprintf(",\nwith %s:\n", band_label(x$boot)))
    cells <- band_cells(B, band_matrix(x, "lower")[rows, , drop = FALSE],
                        band_matrix(x, "upper")[rows, , drop = FALSE], digits)
    print(cbind(n.risk = n_risk, cells), quote = FALSE, right = TRUE)
  }
  invisible(x)
}

# Default times of summary(): the quartiles of the grid times (type 1, so
# they are grid times), leaving out the first grid time, where risk sets
# are smallest, unless the grid has only that one.
default_summary_times <- function(qtime) {
  if (length(qtime) <= 1L) return(qtime)
  unique(stats::quantile(qtime[-1L], c(0, 0.25, 0.5, 0.75, 1), type = 1, names = FALSE))
}

# B(s) for any times s: the cumulative coefficient over the grid times at or
# after s, row m(s) + 1 of B with m(s) the number of grid times before s, so
# B is 0 after the last grid time. NA where that row is not valid.
B_at <- function(x, times, m) {
  J <- length(x$qtime)
  row <- grid_position(times, x$qtime)
  valid <- c(fit_valid(x), TRUE)
  out <- m[pmin(row, nrow(m)), , drop = FALSE]
  if (nrow(m) == J) out[row > J, ] <- 0
  out[!valid[row], ] <- NA
  out
}

#' Summarise a q-bridge fit
#'
#' Gives, in the style of [survival::summary.survfit()], the cumulative
#' coefficients at a few times with the number of subjects at risk, and with
#' an attached bootstrap their standard errors and bands.
#'
#' `B(s)` at a time `s` between grid times is the value at the next grid time
#' (the recursion accumulates backwards), and 0 after the last grid time. The
#' number at risk shown is that of the same grid time (`Q <= t < TT`). Values
#' at and before a failed grid time are `NA`.
#'
#' @param object A fit from [qbridge()] or [qbridge_fit()].
#' @param times Times at which to report `B`. By default the quartiles of the
#'   grid times after the first (the first grid time has the smallest risk
#'   sets).
#' @param ... Not used.
#' @return An object of class `"summary.qbridge"` holding the call, the sizes,
#'   the grid, the number of subjects at risk and of entries per grid time
#'   (`at_risk`, `entries`), the failed grid times, counts of the estimator's
#'   console lines, and `table`: a data frame with one row per time and
#'   coefficient, columns `time`, `n.risk`, `term`, `estimate` and, with a
#'   bootstrap attached, `std.err`, `lower` and `upper`; and, for a fit
#'   with covariates or censoring, `entry_test`: [qbridge_entry_test()],
#'   whether the event time depends on entry given the covariates, whose
#'   meaning for the fit is printed.
#' @examples
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' summary(fit)
#' summary(fit, times = c(0.5, 1, 2))
#' @export
summary.qbridge <- function(object, times = NULL, ...) {
  k <- fit_counts(object)
  J <- k$J
  if (is.null(times)) {
    times <- default_summary_times(object$qtime)
  } else if (!is.numeric(times) || anyNA(times)) {
    qbridge_abort("`times` must be a numeric vector without missing values.", "times")
  } else {
    times <- sort(as.double(times))
  }
  risk <- fit_risk(object)
  table <- NULL
  if (J && k$pZ && length(times)) {
    row <- grid_position(times, object$qtime)
    n_risk <- c(risk$n_risk, 0L)[row]
    p <- k$pZ
    table <- data.frame(
      time = rep(times, times = p),
      n.risk = rep(n_risk, times = p),
      term = factor(rep(object$coef_names, each = length(times)),
                    levels = unique(object$coef_names)),
      estimate = as.vector(B_at(object, times, object$B))
    )
    if (!is.null(object$boot)) {
      b <- object$boot
      table$std.err <- as.vector(B_at(object, times, b$se))
      table$lower <- as.vector(B_at(object, times, b$lower))
      table$upper <- as.vector(B_at(object, times, b$upper))
    }
  }
  lines <- object$diagnostics
  structure(list(
    call = object$call, title = fit_title(object), counts = k,
    qtime = object$qtime, at_risk = risk$n_risk, entries = risk$n_entry,
    failed = object$failed, failed_text = describe_failed(object),
    n_rank_deficient = read_console(lines)$n_rank,
    n_console = length(lines), na.action = object$na.action,
    n_after = object$grid$n_after,
    table = table,
    boot = if (!is.null(object$boot)) band_label(object$boot),
    boot_diagnostics = object$boot$diagnostics,
    warning_lines = fit_warning_lines(object),
    entry_test = entry_test_for_summary(object),
    first_stage = first_stage_for_summary(object$first_stage)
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
    cat(sprintf("Grid times with entries counted at them: %d of %d\n",
                sum(x$entries != 0), k$J))
    if (!is.null(x$n_after) && x$n_after > 0) {
      cat(sprintf("Subjects entering after the last grid time (never at risk): %d\n",
                  x$n_after))
    }
  } else {
    cat("Grid: empty\n")
  }
  cat(strwrap(c(x$failed_text, x$warning_lines), exdent = 2L), sep = "\n")
  if (x$n_console) {
    cat(sprintf("Estimator console: %d line%s (%d rank-deficient matri%s); see $diagnostics of the fit.\n",
                x$n_console, if (x$n_console == 1L) "" else "s", x$n_rank_deficient,
                if (x$n_rank_deficient == 1L) "x" else "ces"))
  }
  print_entry_test(x$entry_test)
  if (!is.null(x$first_stage)) {
    cat("\nStrength of the proxies:\n")
    cat(strwrap(x$first_stage, indent = 2, exdent = 2), sep = "\n")
  }
  if (!is.null(x$table)) {
    cat("\nCumulative coefficients B(t):\n")
    if (!is.null(x$boot)) cat("(", x$boot, ")\n", sep = "")
    for (term in levels(x$table$term)) {
      rows <- x$table[x$table$term == term, , drop = FALSE]
      rows$term <- NULL
      cat("\n                term=", term, "\n", sep = "")
      num <- vapply(rows, is.double, logical(1)) & names(rows) != "time"
      rows[num] <- lapply(rows[num], zapsmall, digits = getOption("digits"))
      print(rows, row.names = FALSE, digits = digits)
    }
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
#' dashed steps. Nothing is drawn at and before a failed grid time, where `B`
#' is not an estimate. A rug marks the grid times, and the number of subjects
#' at risk is written above the panel at the axis ticks.
#'
#' @param x A fit from [qbridge()] or [qbridge_fit()].
#' @param terms Coefficients to plot, by name or position; all by default.
#' @param bands Draw the bootstrap band when one is attached.
#' @param risk Mark the grid times with a rug and write the number at risk
#'   above each panel.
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
plot.qbridge <- function(x, terms = NULL, bands = TRUE, risk = TRUE, mfrow = NULL,
                         xlab = "Truncation time t", ylab = "Cumulative coefficient B(t)",
                         ...) {
  J <- length(x$qtime)
  if (J == 0L) qbridge_abort("the fit has an empty grid; there is nothing to plot.", "x")
  if (is.null(terms)) terms <- seq_along(x$coef_names)
  if (is.character(terms)) {
    bad <- setdiff(terms, x$coef_names)
    if (length(bad)) {
      qbridge_abort(sprintf("`terms` names unknown coefficients %s; the fit has %s.",
                            paste0("'", bad, "'", collapse = ", "),
                            paste0("'", x$coef_names, "'", collapse = ", ")), "terms")
    }
    terms <- match(terms, x$coef_names)
  } else if (!is.numeric(terms) || anyNA(terms) ||
             any(terms < 1 | terms > length(x$coef_names))) {
    qbridge_abort(sprintf("`terms` must name coefficients or give positions from 1 to %d.",
                          length(x$coef_names)), "terms")
  }
  if (length(terms) == 0L) qbridge_abort("no coefficients to plot.", "x")
  show_bands <- bands && !is.null(x$boot)
  if (is.null(mfrow)) mfrow <- rev(grDevices::n2mfrow(length(terms)))  # side by side first
  old <- graphics::par(mfrow = mfrow)
  on.exit(graphics::par(old))
  t <- x$qtime
  B <- grid_B(x)
  if (show_bands) {
    lower <- band_matrix(x, "lower")
    upper <- band_matrix(x, "upper")
  }
  for (j in terms) {
    est <- B[, j]
    ylim <- if (show_bands) {
      range(est, lower[, j], upper[, j], 0, finite = TRUE)
    } else {
      range(est, 0, finite = TRUE)
    }
    graphics::plot(t, est, type = "S", xlab = xlab, ylab = ylab, ylim = ylim,
                   main = x$coef_names[j], ...)
    graphics::abline(h = 0, lty = 3, col = "grey50")
    if (show_bands) {
      graphics::lines(t, lower[, j], type = "S", lty = 2)
      graphics::lines(t, upper[, j], type = "S", lty = 2)
    }
    if (risk) draw_risk(x)
  }
  invisible(x)
}

# The grid times as a rug, and the number at risk at the axis ticks inside
# the grid, in small type above the panel.
draw_risk <- function(x) {
  t <- x$qtime
  graphics::rug(t, ticksize = 0.02, col = "grey40")
  ticks <- graphics::axTicks(1L)
  ticks <- ticks[ticks >= min(t) & ticks <= max(t)]
  if (length(ticks) == 0L) return(invisible())
  n_risk <- c(fit_risk(x)$n_risk, 0L)[grid_position(ticks, t)]
  graphics::mtext(format(n_risk), side = 3L, at = ticks, line = 0.1,
                  cex = 0.65, col = "grey30")
  invisible()
}
