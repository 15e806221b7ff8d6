# Censoring through a model of the outcome: ipcw = "outcome", the class
# censoring_outcome (censoring.R).
#
# The estimating equation at each grid time is linear in each subject's
# at-risk indicator 1(T_i > t). For a subject censored at X_i that indicator
# is unknown from X_i on; its expectation given T_i > X_i is
# S_i(t) / S_i(X_i), and putting the expectation in place of the indicator
# keeps the equation unbiased. S_i comes from a delayed-entry Cox model of
# the event time,
#     coxph(Surv(Q, X, status) ~ outcome covariates, weights),
# with Breslow's baseline: S_i(t) = exp(-L0(t) exp(lp_i)). This holds when Q
# and T are independent given the model's covariates; it needs no follow-up
# beyond what the model itself uses, so it holds when follow-up ends at a
# study's close, where ipcw = "km" has no support.
#
# For the estimator a censored subject never leaves the risk set (its exit
# time is Inf); its weight at grid time t is 1 before X_i and
# S_i(t) / S_i(X_i) from X_i on. An event keeps its exit time and weight 1.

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
# cumulative baseline hazard at the model's event times.
outcome_model <- function(entry, exit, status, weights, x) {
  used <- weights > 0
  beta <- outcome_coef(entry[used], exit[used], status[used], weights[used],
                       x[used, , drop = FALSE])
  outcome_model_at(beta, entry, exit, status, weights, x)
}

# The model with coefficients `beta` already fitted: the linear predictor
# and Breslow's baseline. A bootstrap replicate replayed from the
# coefficients it kept rebuilds its model here, without refitting coxph().
outcome_model_at <- function(beta, entry, exit, status, weights, x) {
  lp <- if (length(beta)) drop(x %*% beta) else numeric(length(exit))
  if (length(beta)) lp <- lp - sum(weights * lp) / sum(weights)
  base <- breslow_cumhaz(entry, exit, status, weights, lp)
  list(coef = beta, lp = lp, time = base$time, cumhaz = base$cumhaz)
}

# Coefficients of the delayed-entry Cox model, from survival::coxph() with
# exact time comparisons (as the estimator's own), no coefficient NA: a
# column that the data cannot separate from the others gets 0.
outcome_coef <- function(entry, exit, status, weights, x) {
  if (ncol(x) == 0L) return(numeric())
  if (!requireNamespace("survival", quietly = TRUE)) {
    qbridge_abort("`ipcw = \"outcome\"` fits a Cox model with the survival package; install it.",
                  "ipcw")
  }
  names <- colnames(x)
  # without the rows' names: a bootstrap resample repeats them, and
  # data.frame() would spend a fifth of a replicate making them unique
  dimnames(x) <- list(NULL, paste0("x", seq_len(ncol(x))))
  frame <- data.frame(x, check.names = FALSE)
  frame$.start <- entry
  frame$.stop <- exit
  frame$.status <- status
  model <- tryCatch(
    survival::coxph(
      stats::as.formula(paste("survival::Surv(.start, .stop, .status) ~",
                              paste(colnames(x), collapse = " + "))),
      data = frame, weights = weights,
      control = survival::coxph.control(timefix = FALSE)),
    error = function(e) {
      qbridge_abort(sprintf(paste0(
        "the outcome model of `ipcw = \"outcome\"`, a delayed-entry Cox model ",
        "of the event time, could not be fitted: %s Simplify `outcome` (its ",
        "terms are the covariates of that model)."), conditionMessage(e)),
        "outcome")
    })
  beta <- stats::coef(model)
  beta[is.na(beta)] <- 0
  stats::setNames(as.double(beta), names)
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
# subject of positive weight at the grid times from its exit on. Censored
# subjects sorted by exit, so that those censored by qtime[k] are a prefix;
# written in place one column at a time, with vectors of at most that prefix
# beyond the result.
outcome_weights <- function(model, exit, status, weights, qtime) {
  n <- length(exit)
  J <- length(qtime)
  censored <- which(status == 0 & weights > 0)
  censored <- censored[order(exit[censored])]
  x_sorted <- exit[censored]
  risk <- exp(model$lp[censored])
  at_exit <- cumhaz_at(model, x_sorted)
  at_grid <- cumhaz_at(model, qtime)
  reached <- findInterval(qtime, x_sorted)
  # allocated once the vectors above are made, so that the allocation
  # collects what they left
  ipcw <- matrix(1, n, J)
  collect <- garbage_collector(8 * as.double(n) * J)
  for (k in which(reached > 0L)) {
    m <- seq_len(reached[k])
    # exp(-(L0(t) - L0(X_i)) r_i), with the difference taken the other way
    # round instead of negated: the same doubles, one pass fewer
    ipcw[censored[m], k] <- exp((at_exit[m] - at_grid[k]) * risk[m])
    collect(20 * reached[k])  # this step's vectors, about 20 bytes a subject
  }
  ipcw
}

# --- The treatment's methods (censoring.R) ---------------------------------

# The outcome model's covariates: `x` as given, or the columns of Z that
# are not constant.
censoring_subjects.censoring_outcome <- function(treatment, entry, exit, status,
                                                 ipcw = NULL, x = NULL, Z = NULL) {
  list(entry = entry, exit = exit, status = status,
       x = if (!is.null(Z)) outcome_design(x, Z) else x)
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
  model <- if (is.null(coef)) {
    outcome_model(entry, exit, status, weights, subjects$x)
  } else {
    if (anyNA(coef)) {
      qbridge_abort("the outcome model of this resample was not fitted.", "ipcw")
    }
    outcome_model_at(coef, entry, exit, status, weights, subjects$x)
  }
  censoring <- new_censoring(treatment, list(
    status = status, model = model, x = subjects$x,
    event_weight = as.double(status == 1 & weights > 0)))
  list(censoring = censoring,
       ipcw = if (weight_matrix) outcome_weights(model, exit, status, weights, qtime),
       risk_exit = outcome_exit(exit, status))
}

censoring_horizon.censoring_outcome <- function(censoring) max(censoring$model$time)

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
