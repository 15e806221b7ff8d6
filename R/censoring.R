# Censoring, decided once per fit.
#
# A fit treats censoring in one of four ways, its `method`:
#   "none"     every exit is an event (no censored subject);
#   "matrix"   censoring weights given by the user as an n x J matrix;
#   "km"       weights 1 / G((t - Q)-) from the Kaplan-Meier estimate G of the
#              residual censoring time (R/ipcw-km.R);
#   "outcome"  a censored subject's unknown at-risk indicator replaced by its
#              expectation under a delayed-entry Cox model of the event time
#              (R/ipcw-outcome.R).
# build_censoring() makes the choice and builds what it needs, once, on the
# final grid. What it returns is read by the fit (the weight matrix and the
# exit times handed to the estimator), by the survival curve (each event's
# weight, and for "outcome" the model that spreads the censored subjects'
# mass) and by the bootstrap (which rebuilds the same value from each
# resample with rebuild_censoring()).

censoring_methods <- c("km", "outcome")

# `status` as handed to qbridge_fit(): NULL, or 0/1 (logical or numeric) of
# one value per subject, returned as doubles.
check_status <- function(status, n) {
  if (is.null(status)) return(NULL)
  if (is.logical(status)) status <- as.double(status)
  if (!is.numeric(status) || is.object(status) || length(status) != n ||
      anyNA(status) || !all(status %in% c(0, 1))) {
    qbridge_abort(paste0("`status` must hold 0 (censored) or 1 (event) for each of the ",
                         n, " subjects, with no NA."), "status")
  }
  as.double(status)
}

# What the two data-driven treatments assume, in one line each; the refusal
# of a censored response without `ipcw` and the help pages say the same.
censoring_choices_text <- paste0(
  "`ipcw = \"outcome\"` assumes Q and T are independent given the outcome ",
  "model's covariates, and works with follow-up that ends at a study's close; ",
  "`ipcw = \"km\"` assumes censoring is independent of T given entry, and needs ",
  "follow-up as long as the spread of entry times.")

# The `ipcw` argument: NULL, a method name, or a matrix (checked later).
check_ipcw_choice <- function(ipcw) {
  if (!is.character(ipcw)) return(ipcw)
  if (length(ipcw) != 1L || !(ipcw %in% censoring_methods)) {
    qbridge_abort(paste0("`ipcw` must be NULL, \"outcome\", \"km\" or a numeric ",
                         "matrix of censoring weights; not \"",
                         paste(ipcw, collapse = "\", \""), "\"."), "ipcw")
  }
  ipcw
}

# Censored subjects need a decision: the estimator alone takes every exit as
# an event time.
refuse_undecided_censoring <- function(status, weights) {
  censored <- sum(status == 0 & weights > 0)
  if (censored == 0) return(invisible())
  qbridge_abort(sprintf(paste0(
    "%d of %d subjects are censored, and the estimator would take their exit ",
    "times as event times; choose how to treat censoring with `ipcw`. %s ",
    "Or give your own censoring weights as an `ipcw` matrix."),
    censored, length(status), censoring_choices_text), "ipcw")
}

# The one step of a fit that concerns censoring, called once the final grid
# is known. `entry` is the truncation time before binning, `entry_grid` the
# one handed to the estimator; `outcome` the covariate matrix of the outcome
# model (for "outcome"). Returns the stored value and, apart from it, the
# weight matrix and the exit times that the estimator gets.
build_censoring <- function(ipcw, status, entry, exit, weights, qtime,
                            entry_grid = entry, outcome = NULL) {
  n <- length(exit)
  status <- check_status(status, n)
  ipcw <- check_ipcw_choice(ipcw)
  if (is.null(ipcw)) {
    if (!is.null(status)) refuse_undecided_censoring(status, weights)
    return(list(value = list(method = "none", status = status),
                ipcw = NULL, exit = exit))
  }
  if (!is.character(ipcw)) {
    return(list(value = list(method = "matrix", status = status),
                ipcw = ipcw, exit = exit))
  }
  check_censored_sample(ipcw, status, weights)
  built <- rebuild_censoring(ipcw, entry = entry, exit = exit, status = status,
                             weights = weights, qtime = qtime,
                             entry_grid = entry_grid, outcome = outcome)
  if (identical(ipcw, "km")) {
    built$value$support <- censoring_support(entry, exit, weights, qtime)
    warn_censoring_support(built$value$support)
  }
  built
}

# A data-driven treatment needs the censoring indicator, some censored
# subjects (for "km", whose G would be 1 throughout) and some events.
check_censored_sample <- function(method, status, weights) {
  if (is.null(status)) {
    qbridge_abort(sprintf(paste0(
      "`ipcw = \"%s\"` needs the censoring indicator: give `status` (0 censored, ",
      "1 event), or use a Surv(Q, X, status) response with qbridge()."), method),
      "status")
  }
  used <- weights > 0
  if (!any(status[used] == 1)) {
    qbridge_abort(sprintf(paste0(
      "every subject of positive weight is censored, so there is no event to ",
      "estimate anything from; `ipcw = \"%s\"` needs events (status = 1)."), method),
      "status")
  }
  if (identical(method, "km") && all(status[used] == 1)) {
    qbridge_abort(paste0("`ipcw = \"km\"` needs censored subjects, but every `status` ",
                         "is 1 (event); leave `ipcw` out for the plain estimator."),
                  "ipcw")
  }
  invisible()
}

# The treatment `method` built from (a resample of) the data, with no
# diagnostics: the fit and every bootstrap replicate call this. Returns
# list(value, ipcw, exit) as build_censoring() does.
rebuild_censoring <- function(method, entry, exit, status, weights, qtime,
                              entry_grid = entry, outcome = NULL) {
  if (identical(method, "km")) {
    built <- censoring_weights_km(entry, exit, status, weights, qtime, entry_grid)
    value <- c(built$censoring, list(status = status))
    return(list(value = value, ipcw = built$ipcw, exit = exit))
  }
  model <- outcome_model(entry, exit, status, weights, outcome)
  list(value = list(method = "outcome", status = status, model = model,
                    x = outcome,
                    event_weight = as.double(status == 1 & weights > 0)),
       ipcw = outcome_weights(model, exit, status, weights, qtime),
       exit = outcome_exit(exit, status))
}

# d_i, the weight of each subject's own event in the survival curve: the
# censoring weight of its exit for "km", 1 for an event otherwise, 0 for a
# censored subject (whose mass, under "outcome", is spread separately).
event_weights <- function(censoring, n) {
  if (!is.null(censoring$event_weight)) return(censoring$event_weight)
  status <- censoring$status
  if (is.null(status)) rep(1, n) else as.double(status == 1)
}

# --- Can the data support ipcw = "km"? ---------------------------------------
#
# 1/G((t - Q)-) stands in for a censored subject only if someone is still
# followed t - Q after entry. With tau the longest observed residual
# follow-up, max(X - Q), a subject that entered at or before t - tau has no
# one to represent it at t. The share of such subjects among those entered
# by t (weighted), at every grid time, says where the weights have no
# support.

support_share_limit <- 0.01

censoring_support <- function(entry, exit, weights, qtime) {
  used <- weights > 0
  tau <- max((exit - entry)[used])
  ord <- order(entry[used])
  q_sorted <- entry[used][ord]
  cum_w <- c(0, cumsum(weights[used][ord]))
  entered <- cum_w[findInterval(qtime, q_sorted) + 1L]
  early <- cum_w[findInterval(qtime - tau, q_sorted) + 1L]
  share <- ifelse(entered > 0, early / entered, 0)
  list(tau = tau, share = share,
       times = qtime[share > support_share_limit])
}

warn_censoring_support <- function(support) {
  if (length(support$times) == 0L) return(invisible())
  worst <- which.max(support$share)
  qbridge_warn(sprintf(paste0(
    "`ipcw = \"km\"` is not supported by these data: the longest residual ",
    "follow-up (exit - entry) is %s, so subjects who entered more than %s ",
    "before a grid time have no one still followed to represent them there. ",
    "They are more than %s%% of those entered at %d grid %s (%s), up to %s%%. ",
    "The censoring weights are then too small and the curve too low. Use ",
    "`ipcw = \"outcome\"`, which works with follow-up that ends at a study's ",
    "close (it assumes Q and T are independent given the outcome model's ",
    "covariates)."),
    format(support$tau, digits = 4), format(support$tau, digits = 4),
    format(100 * support_share_limit), length(support$times),
    plural(length(support$times), "time"), name_times(support$times, 5L),
    format(round(100 * support$share[worst], 1), nsmall = 1)),
    class = "qbridge_censoring_support", arg = "ipcw", diagnostics = TRUE)
}

# What the fit keeps: `censoring`, the subjects' status (unless the fit
# already records its subjects) and each subject's q at its exit time.
# `exit_row` is the row of B at each subject's exit time (b_plus_row()).
attach_censoring <- function(fit, value, entry, exit, exit_row) {
  fit["censoring"] <- list(value)
  if (is.null(fit$subjects)) {
    fit$subjects <- list(entry = entry, exit = exit, status = value$status,
                         cluster = NULL)
  }
  fit$q <- subject_q(fit, exit_row)
  fit
}

# The censoring method of a fit, "none" for fits that record none.
censoring_method <- function(fit) {
  method <- fit$censoring$method
  if (is.null(method)) "none" else method
}
