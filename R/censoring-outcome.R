# Censoring through a model of the outcome: ipcw = "outcome", the class
# censoring_outcome (censoring.R). What the treatment assumes, the model
# and the weights it gives are described once, in the section Censoring of
# ?qbridge_fit (R/fit.R). For the estimator a censored subject never leaves
# the risk set: its exit time there is Inf.

# The covariates of the outcome model of ipcw = "outcome": the matrix given,
# or by default the columns of Z that are not constant (the model has its own
# baseline, so an intercept adds nothing).
outcome_design <- function(outcome, Z) {
  if (is.null(outcome)) {
    varies <- vapply(seq_len(ncol(Z)), function(j) {
      z <- Z[, j]
      length(z) > 0L && any(z != z[1L])
    }, logical(1))
    return(Z[, varies, drop = FALSE])
  }
  check_design_columns(outcome, "outcome", nrow(Z))
}

# A covariate matrix of the outcome model as given by the user: numeric, one
# row per subject, no missing value; zero columns (an intercept-only model)
# are allowed.
check_design_columns <- function(x, arg, n) {
  if (is.matrix(x) && ncol(x) == 0L && nrow(x) == n) {
    storage.mode(x) <- "double"
    return(x)
  }
  check_design(x, arg, n)
}

# The fitted outcome model: the coefficients (named), the linear predictor of
# every subject (centred, which changes nothing in S_i), and Breslow's
# cumulative baseline hazard at the model's event times; with `strata` (a
# factor, from strata() in `outcome`), a baseline for each stratum
# (outcome_model_at()). `dropped` names the columns to which coxph() gave
# no coefficient.
outcome_model <- function(entry, exit, status, weights, x, strata = NULL) {
  used <- weights > 0
  beta <- outcome_coef(entry[used], exit[used], status[used], weights[used],
                       x[used, , drop = FALSE], strata[used])
  model <- outcome_model_at(beta, entry, exit, status, weights, x, strata)
  model$dropped <- attr(beta, "dropped")
  model
}

# The model with coefficients `beta` already fitted: the linear predictor
# and Breslow's baseline. A bootstrap replicate replayed from the
# coefficients it kept rebuilds its model here, without refitting coxph().
# With `strata`, `time` holds the event times of all strata, `strata` each
# subject's stratum (its code) and `baselines` the baseline of each stratum
# (time, cumhaz), each from the subjects of its stratum alone.
outcome_model_at <- function(beta, entry, exit, status, weights, x, strata = NULL) {
  beta <- stats::setNames(as.double(beta), names(beta))
  lp <- if (length(beta)) drop(x %*% beta) else numeric(length(exit))
  if (length(beta)) lp <- lp - sum(weights * lp) / sum(weights)
  if (is.null(strata)) {
    base <- breslow_cumhaz(entry, exit, status, weights, lp)
    return(list(coef = beta, lp = lp, time = base$time, cumhaz = base$cumhaz))
  }
  code <- as.integer(strata)
  baselines <- lapply(seq_along(levels(strata)), function(g) {
    m <- which(code == g)
    breslow_cumhaz(entry[m], exit[m], status[m], weights[m], lp[m])
  })
  list(coef = beta, lp = lp,
       time = sorted_distinct(unlist(lapply(baselines, `[[`, "time"))), cumhaz = NULL,
       strata = code, baselines = baselines)
}

# The subjects `members` (positions) by baseline: one group with the model
# itself, or one per stratum with the stratum's baseline as the model's
# time and cumhaz; what every function of one baseline reads. Strata
# without members are left out.
outcome_groups <- function(model, members) {
  if (is.null(model$strata)) return(list(list(model = model, members = members)))
  code <- model$strata[members]
  groups <- lapply(seq_along(model$baselines), function(g) {
    base <- model$baselines[[g]]
    list(model = list(coef = model$coef, lp = model$lp, time = base$time,
                      cumhaz = base$cumhaz),
         members = members[code == g])
  })
  groups[lengths(lapply(groups, `[[`, "members")) > 0L]
}

# Coefficients of the delayed-entry Cox model, Efron's ties, with exact
# time comparisons (as the estimator's own), stratified by `strata` when
# given: the fitter survival::coxph() calls for counting-process data,
# survival::agreg.fit(), on the design coxph() would build, so the
# coefficients are coxph()'s to the bit without its model frame and
# concordance (a third of the outcome model's time). A column that the data
# cannot separate from the others has no coefficient (NA in coxph()); it is
# fitted without, that is with 0, and named in attribute "dropped".
outcome_coef <- function(entry, exit, status, weights, x, strata = NULL) {
  if (ncol(x) == 0L) return(numeric())
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_abort("`ipcw = \"outcome\"` fits a Cox model with the survival package; install it.",
                  "ipcw")
  }
  names <- colnames(x)
  fitted <- tryCatch(outcome_cox_fit(entry, exit, status, weights, x, strata),
    error = function(e) {
      qbridge_abort(sprintf(paste0(
        "the outcome model of `ipcw = \"outcome\"`, a delayed-entry Cox model ",
        "of the event time, could not be fitted: %s Simplify `outcome` (its ",
        "terms are the covariates of that model)."), conditionMessage(e)),
        "outcome")
    })
  beta <- fitted$coefficients
  dropped <- names[is.na(beta)]
  beta[is.na(beta)] <- 0
  structure(stats::setNames(as.double(beta), names), dropped = dropped)
}

# survival::agreg.fit() as coxph(Surv(entry, exit, status) ~ x +
# strata(strata), weights, ties = "efron", timefix = FALSE) calls it: the
# response without row names (a bootstrap resample repeats them), no
# offset, no initial values, coxph()'s default `nocenter` (columns of -1, 0
# and 1 are not centred), and the strata as integer codes in the order of
# their levels. coxph()'s refusals of such data are kept.
outcome_cox_fit <- function(entry, exit, status, weights, x, strata = NULL) {
  if (length(exit) == 0L) stop("No (non-missing) observations")
  if (!all(is.finite(x))) stop("data contains an infinite predictor")
  if (any(!is.finite(weights))) stop("weights must be finite")
  if (any(weights <= 0)) stop("Invalid weights, must be >0")
  dimnames(x) <- NULL
  y <- cbind(start = as.double(entry), stop = as.double(exit), status = as.double(status))
  class(y) <- "Surv"
  attr(y, "type") <- "counting"
  istrat <- if (is.null(strata)) NULL else as.integer(factor(strata))
  fit <- survival::agreg.fit(x, y, istrat, offset = rep(0, length(exit)), init = NULL,
                             control = survival::coxph.control(timefix = FALSE),
                             weights = as.double(weights), method = "efron",
                             rownames = NULL, nocenter = c(-1, 0, 1))
  if (is.character(fit)) stop(fit)
  fit
}

# Every stratum of the outcome model needs an event of positive weight: its
# baseline is estimated from its own subjects alone.
check_outcome_strata <- function(strata, status, weights) {
  if (is.null(strata)) return(invisible())
  events <- tabulate(as.integer(strata)[status == 1 & weights > 0], nlevels(strata))
  present <- tabulate(as.integer(strata)[weights > 0], nlevels(strata)) > 0L
  empty <- which(present & events == 0L)
  if (length(empty)) {
    qbridge_abort(sprintf(paste0(
      "stratum %s of the outcome model has no event, so its baseline hazard, ",
      "estimated from its own subjects, is 0 and its censored subjects' future ",
      "cannot be told; merge it with another stratum in strata() of `outcome`."),
      levels(strata)[empty[1L]]), "outcome")
  }
  invisible()
}

# The outcome model's covariates as the fit keeps them: with its strata as
# the attribute "strata", where censoring_subjects() finds them.
outcome_covariates <- function(x, strata) {
  attr(x, "strata") <- strata
  x
}

# Breslow's cumulative baseline hazard with delayed entry and case weights:
# at each distinct event time u, the weighted events at u over the weighted
# sum of exp(lp) of the subjects at risk there, Q < u <= X (survival's
# counting-process interval). Risk sets come from two sorted cumulative sums,
# O(n log n).
breslow_cumhaz <- function(entry, exit, status, weights, lp) {
  event <- status == 1 & weights > 0
  time <- sorted_distinct(exit[event])
  deaths <- tabulate_weights(match(exit[event], time), weights[event], length(time))
  risk <- weights * exp(lp)
  by_entry <- order(entry)
  by_exit <- order(exit)
  entered <- c(0, cumsum(risk[by_entry]))[findInterval(time, entry[by_entry],
                                                       left.open = TRUE) + 1L]
  left <- c(0, cumsum(risk[by_exit]))[findInterval(time, exit[by_exit],
                                                   left.open = TRUE) + 1L]
  list(time = time, cumhaz = cumsum(deaths / (entered - left)))
}

tabulate_weights <- function(bin, w, nbins) {
  out <- numeric(nbins)
  sums <- rowsum(w, bin, reorder = TRUE)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}

# L0(s): the cumulative baseline hazard at s, jumps at or before s included.
cumhaz_at <- function(model, s) {
  c(0, model$cumhaz)[findInterval(s, model$time) + 1L]
}

# The exit times handed to the estimator: a censored subject never leaves
# the risk set.
outcome_exit <- function(exit, status) {
  exit[status == 0] <- Inf
  exit
}

# The n x J weight matrix: 1, except S_i(qtime[k]) / S_i(X_i) for a censored
# subject of positive weight at the grid times from its exit on. For each
# baseline (outcome_groups()), censored subjects sorted by exit, so that
# those censored by qtime[k] are a prefix; written in place one column at a
# time, with vectors of at most that prefix beyond the result.
outcome_weights <- function(model, exit, status, weights, qtime) {
  n <- length(exit)
  J <- length(qtime)
  ipcw <- matrix(1, n, J)
  collect <- garbage_collector(8 * as.double(n) * J)
  for (group in outcome_groups(model, which(status == 0 & weights > 0))) {
    base <- group$model
    censored <- group$members[order(exit[group$members])]
    x_sorted <- exit[censored]
    risk <- exp(model$lp[censored])
    at_exit <- cumhaz_at(base, x_sorted)
    at_grid <- cumhaz_at(base, qtime)
    reached <- findInterval(qtime, x_sorted)
    for (k in which(reached > 0L)) {
      m <- seq_len(reached[k])
      # exp(-(L0(t) - L0(X_i)) r_i), with the difference taken the other way
      # round instead of negated: the same doubles, one pass fewer
      ipcw[censored[m], k] <- exp((at_exit[m] - at_grid[k]) * risk[m])
      collect(20 * reached[k])  # this step's vectors, about 20 bytes a subject
    }
  }
  ipcw
}

# --- The treatment's methods (censoring.R) ---------------------------------

# The outcome model's covariates: `x` as given, or the columns of Z that
# are not constant.
censoring_subjects.censoring_outcome <- function(treatment, entry, exit, status,
                                                 ipcw = NULL, x = NULL, Z = NULL, W = NULL) {
  strata <- attr(x, "strata")
  if (!is.null(Z)) x <- outcome_design(x, Z)
  attr(x, "strata") <- NULL
  list(entry = entry, exit = exit, status = status, x = x, strata = strata)
}

# The outcome model, fitted to the subjects or, with `coef` (what a
# bootstrap replicate kept), rebuilt at those coefficients; with
# `weight_matrix` the n x J matrix. A censored subject never leaves the
# estimator's risk set.
build_censoring.censoring_outcome <- function(treatment, subjects, weights, qtime,
                                              entry_grid = subjects$entry, coef = NULL,
                                              weight_matrix = TRUE) {
  entry <- subjects$entry
  exit <- subjects$exit
  status <- subjects$status
  check_censored_sample("outcome", status, weights)
  strata <- subjects$strata
  check_outcome_strata(strata, status, weights)
  model <- if (is.null(coef)) {
    outcome_model(entry, exit, status, weights, subjects$x, strata)
  } else {
    if (anyNA(coef)) {
      qbridge_abort("the outcome model of this resample was not fitted.", "ipcw")
    }
    outcome_model_at(coef, entry, exit, status, weights, subjects$x, strata)
  }
  censoring <- new_censoring(treatment, list(
    status = status, model = model, x = outcome_covariates(subjects$x, strata),
    event_weight = as.double(status == 1 & weights > 0)))
  list(censoring = censoring,
       ipcw = if (weight_matrix) outcome_weights(model, exit, status, weights, qtime),
       risk_exit = outcome_exit(exit, status))
}

censoring_horizon.censoring_outcome <- function(censoring) max(censoring$model$time)

# The fit says which columns of the outcome model coxph() dropped: one of
# its diagnostics, since every answer rests on that model.
diagnose_censoring.censoring_outcome <- function(censoring, subjects, weights, qtime) {
  warn_dropped_columns(censoring$model$dropped,
                       "the outcome model of `ipcw = \"outcome\"`", "outcome",
                       diagnostics = TRUE)
  censoring
}

censoring_label.censoring_outcome <- function(censoring) {
  ", censored subjects spread by the outcome model"
}

# A replicate keeps its model's coefficients (NA when it has none), so that
# its sample can be rebuilt without refitting coxph().
censoring_kept.censoring_outcome <- function(treatment, censoring, subjects) {
  p <- ncol(subjects$x)
  coef <- censoring$model$coef
  if (is.null(coef)) coef <- rep(NA_real_, p)
  list(censoring_coef = matrix(as.double(coef), p, 1L))
}
