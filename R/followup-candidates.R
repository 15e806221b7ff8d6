# The candidate answers of a censored fit, fitted once when the fit is made
# (fit_routine(), R/fit.R): the window t*, the curves of the other
# treatments of its censoring at up to `followup_curve_times` event times,
# and the test of the terms by which the wide outcome model differs from
# the default one. What they are and how every answer reads them: the head
# of R/followup-window.R.

followup_curve_times <- 100L

# The window: the earliest entry, the longest residual follow-up and t*,
# from the subjects of positive weight.
followup_window <- function(entry, exit, weights) {
  used <- weights > 0
  first <- min(entry[used])
  longest <- max((exit - entry)[used])
  list(start = first + longest, first_entry = first, longest = longest)
}

# Whether a censored fit keeps its candidates: options(Selvarin.followup_spread),
# "proxies" by default (only fits whose Z and W differ, where no treatment of
# censoring is sound beyond the window), TRUE for every censored fit, FALSE
# for none; checked before a fit is made. The candidates cost up to three
# more fits, which a user refitting by the thousand under covariate-induced
# truncation, where the default outcome model is sound, should not pay.
followup_option <- function(Z, W, same = same_design(Z, W)) {
  keep <- getOption("Selvarin.followup_spread", "proxies")
  if (identical(keep, "proxies")) return(!same)
  if (!is.logical(keep) || length(keep) != 1L || is.na(keep)) {
    qbridge_abort(paste0("option Selvarin.followup_spread must be \"proxies\" (keep the ",
                         "candidate answers of a censored fit whose Z and W differ), TRUE ",
                         "(of every censored fit) or FALSE (of none)."),
                  "Selvarin.followup_spread")
  }
  keep
}

# The candidates' curves for a fit made by fit_routine(): NULL unless the
# fit is censored (some subject of positive weight has status 0) under
# "outcome", "km" or "latent".
# `refit(ipcw, outcome)` makes a lean fit of the same data and grid with
# another treatment. Each candidate's warnings and messages are its own and
# are not raised; a candidate that fails is left out, its reason kept.
followup_candidates <- function(fit, refit) {
  censoring <- fit$censoring
  status <- censoring$status
  weights <- fit$inputs$weights
  if (!inherits(censoring, c("censoring_outcome", "censoring_km", "censoring_latent")) ||
      !any(status == 0 & weights > 0)) {
    return(NULL)
  }
  entry <- fit_entry(fit)
  exit <- fit_exit(fit)
  window <- followup_window(entry, exit, weights)
  times <- followup_times(exit[status == 1 & weights > 0])
  Z <- fit$inputs$Z
  W <- fit$inputs$W
  vz <- varying_columns(Z)
  vw <- varying_columns(W)
  # a column of W that Z holds too (by name, or by value under other names)
  # adds nothing
  in_z <- shared_columns(vw, vz)
  if (!is.null(colnames(vw))) in_z <- in_z | colnames(vw) %in% colnames(vz)
  vw <- vw[, !in_z, drop = FALSE]
  wide <- cbind(vz, vw, entry = entry)
  alternatives <- list(
    list(label = followup_model_label("outcome", colnames(vz)), ipcw = "outcome",
         outcome = NULL),
    list(label = followup_model_label("outcome", colnames(wide)), ipcw = "outcome",
         outcome = wide),
    list(label = "km", ipcw = "km", outcome = NULL))
  own <- followup_own_alternative(censoring, vz)
  own_label <- if (inherits(censoring, "censoring_latent")) {
    "latent"
  } else if (is.null(own)) {
    followup_model_label("outcome", colnames(censoring$x))
  } else {
    alternatives[[own]]$label
  }
  # A curve is exact at the times asked whatever the support of the
  # censored subjects' spread (q is constant between grid times), so the
  # candidates lay it on the fewest event times: under "outcome" its cost
  # grows with the support.
  old <- options(Selvarin.sample_support = 1L)
  on.exit(options(old), add = TRUE)
  own_curve <- without_conditions(followup_sample_curve(fit, times))
  curves <- list(own_curve$surv)
  labels <- own_label
  excluded <- character()
  for (k in setdiff(seq_along(alternatives), own)) {
    alternative <- alternatives[[k]]
    made <- tryCatch(without_conditions(refit(alternative$ipcw, alternative$outcome)),
                     error = function(e) conditionMessage(e))
    if (is.character(made)) {
      excluded[[alternative$label]] <- "could not be fitted"
      next
    }
    if (length(made$censoring$support$times)) {
      excluded[[alternative$label]] <- "not supported by the follow-up"
      next
    }
    curve <- tryCatch(without_conditions(followup_sample_curve(made, times))$surv,
                      error = function(e) NULL)
    if (is.null(curve) || all(is.na(curve))) {
      excluded[[alternative$label]] <- "no curve"
      next
    }
    # km's weights stand for every entry time only up to t*: beyond it, a
    # candidate that is not the fit's own says nothing
    if (identical(alternative$ipcw, "km")) curve[times > window$start] <- NA_real_
    curves[[length(curves) + 1L]] <- curve
    labels <- c(labels, alternative$label)
  }
  curves <- do.call(cbind, curves)
  colnames(curves) <- labels
  extra <- setdiff(colnames(wide), colnames(vz))
  terms_p <- tryCatch(followup_terms_p(entry, exit, status, weights, wide, extra),
                      error = function(e) NA_real_)
  c(window, list(times = times, curves = curves, excluded = excluded,
                 ess = own_curve$ess,
                 terms = extra, terms_p = terms_p,
                 own_km = inherits(censoring, "censoring_km")))
}

# S(t) at `times` (sorted, distinct) of the weighted sample of a fit, all
# subjects from time 0, and the sample's effective size: the values
# qbridge_survival() gives there, read from the sample itself.
followup_sample_curve <- function(fit, times) {
  inputs <- fit_curve_inputs(fit)
  unit <- rep(1L, length(inputs$exit))
  support <- sample_support(inputs, unit = unit, times = times)
  rows <- sample_rows(inputs, support$points, unit = unit, sum_units = TRUE)
  list(surv = stratum_surv(stratum_samples(rows, 1L)[[1L]], times),
       ess = mass_summary(rows$subject_mass)$ess)
}

# The p-value of the Wald test that the `extra` columns of `x` have no
# effect in the delayed-entry Cox model of the event time on all columns of
# `x`: whether the wide outcome model differs from the default one by more
# than its noise. Columns the data cannot separate (NA coefficients) are
# left out; with none left the two models are one, p = 1.
followup_terms_p <- function(entry, exit, status, weights, x, extra) {
  positions <- match(extra, colnames(x))
  data <- data.frame(start = entry, stop = exit, event = status, w = weights)
  colnames(x) <- paste0("x", seq_len(ncol(x)))
  data$x <- x
  f <- stats::as.formula("Surv(start, stop, event) ~ x")
  environment(f) <- asNamespace("survival")
  model <- suppressWarnings(survival::coxph(f, data = data, weights = w,
                                            control = survival::coxph.control(timefix = FALSE)))
  beta <- stats::coef(model)
  at <- positions[!is.na(beta[positions])]
  if (!length(at)) return(1)
  V <- stats::vcov(model)[names(beta)[at], names(beta)[at], drop = FALSE]
  stat <- drop(crossprod(beta[at], solve(V, beta[at])))
  stats::pchisq(stat, df = length(at), lower.tail = FALSE)
}

# Which of the candidate treatments the fit itself is: the km
# treatment, or the outcome model of the varying columns of Z; NULL for
# another outcome model or the latent-factor treatment.
followup_own_alternative <- function(censoring, vz) {
  if (inherits(censoring, "censoring_km")) return(3L)
  if (inherits(censoring, "censoring_latent")) return(NULL)
  x <- censoring$x
  if (is.null(attr(x, "strata")) && ncol(x) == ncol(vz) && all(x == vz)) 1L else NULL
}

followup_model_label <- function(method, columns) {
  sprintf("%s ~ %s", method, if (length(columns)) paste(columns, collapse = " + ") else "1")
}

# Up to `followup_curve_times` of the distinct event times, at evenly
# spaced quantiles, the first and last among them.
followup_times <- function(event_times) {
  times <- sorted_distinct(event_times)
  if (length(times) <= followup_curve_times) return(times)
  times[unique(round(seq(1, length(times), length.out = followup_curve_times)))]
}

# `expr` with its warnings and messages kept to itself.
without_conditions <- function(expr) {
  withCallingHandlers(expr,
                      warning = function(w) invokeRestart("muffleWarning"),
                      message = function(m) invokeRestart("muffleMessage"))
}
