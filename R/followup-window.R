# The follow-up window of a censored fit and the spread of the candidate
# answers beyond it.
#
# What the estimator's equations need. At grid time s the equations are
# sums, over the subjects who entered by s, of terms in each subject's
# at-risk indicator 1(T_i > s). A subject who entered at Q_i is followed for
# D_i after entry (its residual follow-up: in a registry, up to the study's
# close), so its indicator at s is seen only when s < Q_i + D_i or its event
# came before s. With tau the longest residual follow-up seen, max(X - Q), no
# subject who entered at Q is seen at risk after Q + tau. Up to
#     t* = min(Q) + tau
# every entry time has subjects still followed, and the at-risk status of
# the subjects entered by s can be estimated from those (a weight
# 1 / P(D > s - Q) has support). Beyond t* the earliest entrants are seen
# by nobody: their at-risk status there comes from the censoring treatment's
# model alone ("outcome": a Cox model of T; "km": weights that have no
# support there), and no data can check it. So beyond t* the curve rests on
# that model.
#
# The window is a necessary condition, not a sufficient one: B+ at t
# accumulates the increments of every grid time after t (the recursion runs
# backwards from the last grid time), so a model that fills the late
# indicators wrongly moves the curve before t* too. The candidates' spread
# is therefore kept at every time; the warning looks beyond t*, where no
# data stand behind any of them.
#
# The candidates are the answers the package has for a censored fit: the
# fit's own curve; ipcw = "outcome" with the default model (the columns of Z
# that vary); ipcw = "outcome" with the varying columns of Z and W and the
# entry time; and ipcw = "km" where its weights have support (no
# "qbridge_censoring_support"), up to t* only: beyond it no weight stands
# for the earliest entrants, which is what t* means. They are fitted once, when the fit is made
# (followup_candidates()), and kept as curves at up to
# `followup_curve_times` event times. Every answer (R/answer.R) compares
# them beyond t* with their noise (followup_spread()) and warns, class
# "qbridge_beyond_followup", when they are further apart than
# `followup_noise_multiple` times it at some time and the terms by which the
# wide outcome model differs from the default one have an effect (Wald test
# in the delayed-entry Cox model, p < 0.05; not asked when the fit is km's
# own): with those terms at 0 the two models are one, and their curves
# differ by the noise of the coefficients alone.
#
# The noise: the bootstrap standard error of the fit's curve when the fit
# carries the bands of its curve (qbridge_boot(); at a time in whose
# interval between event times it kept none, that of the last time it kept
# before); otherwise
# the binomial standard error sqrt(S (1 - S) / ess), with ess the effective
# sample size of the fit's weighted sample and S held within [0.05, 0.95].
# The cheap figure leaves out the noise of the bridge and of the outcome
# model, so it is smaller than the curve's own standard error; the
# candidates come from the same data, so their differences are less noisy
# than either curve, and it is the yardstick of those differences.

# The candidates themselves are fitted when the fit is made
# (R/followup-candidates.R); this file reads them for every answer.

followup_noise_multiple <- 2

# The candidates' curves at `times`: each the value at the last of its
# times at or before, 1 before the first; a matrix, times x candidates.
followup_curves_at <- function(followup, times) {
  row <- findInterval(times, followup$times)
  curves <- rbind(1, followup$curves)
  curves[row + 1L, , drop = FALSE]
}

# The spread of the candidates at their times, its noise, and whether they
# disagree beyond the window: a list with `start`, `times`, `low`, `high`,
# `noise`, `noise_kind` ("bootstrap" or "binomial"), `ess`, `exceeds` (the
# number of times beyond the window where the spread is more than
# `followup_noise_multiple` times the noise), `compared` (the number of
# times compared), `worst`, the outcome models' extra `terms` and the
# p-value of their Wald test `terms_p`, and `disagree` (exceeds > 0 and
# followup_terms_matter()). `worst` is the
# position of the largest spread among the times that exceed, or, when
# none does, the one whose spread is largest against its noise; NA when
# nothing is compared. NULL without candidates.
followup_spread <- function(fit) {
  followup <- fit$followup
  if (is.null(followup)) return(NULL)
  curves <- followup$curves
  own <- curves[, 1L]
  low <- row_range(curves, min)
  high <- row_range(curves, max)
  noise <- followup_noise(fit, followup$times, own)
  beyond <- compared_times(followup, own)
  gap <- (high - low)[beyond]
  ratio <- gap / noise$se[beyond]
  comparable <- ncol(curves) > 1L & is.finite(ratio)
  exceed <- comparable & gap > followup_noise_multiple * noise$se[beyond]
  worst <- if (any(exceed)) {
    beyond[exceed][which.max(gap[exceed])]
  } else if (any(comparable)) {
    beyond[comparable][which.max(ratio[comparable])]
  } else {
    NA_integer_
  }
  list(start = followup$start, first_entry = followup$first_entry,
       longest = followup$longest, times = followup$times, low = low, high = high,
       labels = colnames(curves), excluded = followup$excluded,
       noise = noise$se, noise_kind = noise$kind, ess = noise$ess,
       exceeds = sum(exceed), compared = sum(comparable), worst = worst,
       terms = followup$terms, terms_p = followup$terms_p,
       disagree = any(exceed) && followup_terms_matter(followup))
}

# Whether a spread beyond the noise is a disagreement: the outcome models
# differ by terms (the columns of W that Z lacks, and the entry time) whose
# coefficients the data tell from 0 (Wald p < `followup_terms_level`), or
# the fit is the km treatment's own. With those terms at 0 the wide model is
# the default one, and its curve differs from the default's only by the
# noise of their coefficients, which the binomial figure leaves out. To
# first order the two curves' difference is linear in those coefficients,
# D(t) = g(t)' beta, so D(t) over its standard error from them is the Wald
# z of beta whatever t: the test is that comparison, made once.
followup_terms_level <- 0.05

followup_terms_matter <- function(followup) {
  isTRUE(followup$own_km) || is.na(followup$terms_p) ||
    followup$terms_p < followup_terms_level
}

# The positions of the candidates' times that are compared: beyond the
# window, where the fit's own curve `own` is known, and before the last
# event time, where a curve under "km" falls to 0 while one under "outcome"
# keeps the mass that its model puts beyond as censored: two conventions of
# the tail, not a disagreement about it.
compared_times <- function(followup, own) {
  times <- followup$times
  which(times > followup$start & times < max(times) & !is.na(own))
}

# The noise of the fit's curve `surv` at `times`: the standard error of the
# bands qbridge_boot() kept, when it kept the curve's; otherwise the
# binomial one with the weighted sample's effective size.
followup_noise <- function(fit, times, surv) {
  boot <- fit$boot
  rows <- if (!is.null(boot)) kept_band_rows(boot, fit, times)
  if (!is.null(rows)) {
    # a time whose interval the bootstrap kept no curve in takes the
    # standard error of the last kept time before it
    band <- boot$bands$survival
    missing <- is.na(rows)
    rows[missing] <- findInterval(times[missing], band$time)
    se <- survival_band_columns(band, rows, surv)$std.err
    return(list(se = se, kind = "bootstrap", ess = NA_real_))
  }
  ess <- fit$followup$ess
  s <- pmin(pmax(surv, 0.05), 0.95)
  list(se = sqrt(s * (1 - s) / ess), kind = "binomial", ess = ess)
}

# The warning of an answer built from a fit whose candidates disagree
# beyond its window (class "qbridge_beyond_followup"): the time from which
# the curve rests on the model, the largest disagreement and the noise it is
# compared with.
warn_beyond_followup <- function(fit) {
  spread <- followup_spread(fit)
  if (is.null(spread) || !spread$disagree) return(invisible(spread))
  k <- spread$worst
  qbridge_warn(sprintf(paste0(
    "beyond t = %s (the earliest entry %s plus the longest follow-up after ",
    "entry %s) nobody who entered first is still followed, so the curve there ",
    "rests on the censoring model, and the candidate answers disagree: they are ",
    "further apart than %s times their noise at %d of the %d times compared ",
    "beyond it, most at t = %s, where they range from %s to %s, %s apart, with ",
    "noise %s (%s)%s. Candidates: %s.%s Report the curve up to t = %s, and beyond it ",
    "the range of the candidates (columns spread.low and spread.high of ",
    "qbridge_survival()); a longer follow-up after entry is what would settle it."),
    fmt_num(spread$start), fmt_num(spread$first_entry), fmt_num(spread$longest),
    format(followup_noise_multiple), spread$exceeds, spread$compared,
    fmt_num(spread$times[k]), fmt_num(spread$low[k]), fmt_num(spread$high[k]),
    fmt_num(spread$high[k] - spread$low[k]),
    fmt_num(spread$noise[k]), followup_noise_text(spread), followup_terms_text(spread),
    paste(spread$labels, collapse = "; "), followup_excluded_text(spread$excluded),
    fmt_num(spread$start)),
    class = "qbridge_beyond_followup", arg = "ipcw", diagnostics = TRUE)
}

fmt_num <- function(x) format(signif(x, 3), trim = TRUE)

followup_noise_text <- function(spread) {
  if (identical(spread$noise_kind, "bootstrap")) {
    "the bootstrap standard error of the fit's curve"
  } else {
    sprintf(paste0("the binomial standard error of the fit's curve with its ",
                   "weighted sample's effective size %s"), format(round(spread$ess)))
  }
}

followup_terms_text <- function(spread) {
  if (is.na(spread$terms_p) || !length(spread$terms)) return("")
  sprintf(", and the outcome model's terms %s, which the wide candidate adds, have an effect (Wald p = %s)",
          paste(spread$terms, collapse = ", "), format.pval(spread$terms_p, digits = 2, eps = 1e-4))
}

followup_excluded_text <- function(excluded) {
  if (!length(excluded)) return("")
  paste0(" Left out: ", paste(sprintf("%s (%s)", names(excluded), excluded),
                              collapse = "; "), ".")
}

# The line print() and summary() give about the window of `followup` (the
# fit's candidates): where the curve rests on the model, and how far apart
# the candidates are beyond it; `disagree`, whether that is more than their
# noise (followup_spread(), or the warning an answer raised).
describe_followup <- function(followup, disagree) {
  if (is.null(followup)) return(character())
  head <- sprintf(paste0(
    "Follow-up window: up to t = %s (earliest entry %s + longest follow-up after ",
    "entry %s) every entry time has subjects still followed; beyond it the curve ",
    "rests on the censoring model."),
    fmt_num(followup$start), fmt_num(followup$first_entry), fmt_num(followup$longest))
  curves <- followup$curves
  labels <- colnames(curves)
  beyond <- compared_times(followup, curves[, 1L])
  if (length(labels) < 2L) return(paste0(head, " No other candidate answer could be computed."))
  if (!length(beyond)) return(paste0(head, " No event time before the last lies beyond it."))
  gap <- (row_range(curves, max) - row_range(curves, min))[beyond]
  k <- beyond[which.max(gap)]
  paste0(head, sprintf(paste0(
    " Beyond it the %d candidate answers (%s) are up to %s apart (at t = %s): %s."),
    length(labels), paste(labels, collapse = "; "), fmt_num(max(gap)),
    fmt_num(followup$times[k]),
    if (disagree) "more than twice their noise (the warning qbridge_beyond_followup gives the figures)"
    else "within twice their noise"))
}

# The curve's columns of the window (`followup`, the fit's candidates), at its rows `times` where the fit's own
# curve is `surv`: `identified` (the time is within the window) and the
# candidates' range `spread.low`, `spread.high`, the fit's own curve taken
# at the row's time exactly, the others at the last of their times at or
# before it.
followup_columns <- function(followup, times, surv) {
  curves <- followup_curves_at(followup, times)
  curves[, 1L] <- surv
  data.frame(identified = times <= followup$start,
             spread.low = row_range(curves, min), spread.high = row_range(curves, max))
}

# min or max of each row of the candidates' curves, NA where none has one.
row_range <- function(curves, f) {
  apply(curves, 1L, function(r) if (all(is.na(r))) NA_real_ else f(r, na.rm = TRUE))
}

# The window's columns as print() shows them: the candidates' range in one
# column, `candidates`, to 3 decimals, with `+` after the rows beyond the
# window.
followup_shown <- function(shown) {
  if (is.null(shown$spread.low)) return(shown)
  range <- sprintf("%.3f-%.3f", shown$spread.low, shown$spread.high)
  shown$candidates <- paste0(range, ifelse(shown$identified, " ", "+"))
  shown$identified <- shown$spread.low <- shown$spread.high <- NULL
  shown
}
