# Censoring, decided once per fit, built by one builder.
#
# A fit treats censoring in one of five ways, described once in the
# section Censoring of ?qbridge_fit (R/fit.R). Each is a class, a subclass
# of "censoring": censoring_none (no censored subject), censoring_matrix
# (the user's weights), censoring_km (R/censoring-km.R),
# censoring_outcome (R/censoring-outcome.R) and censoring_latent
# (R/censoring-latent.R).
# The `ipcw` argument is read once, by decide_censoring(), which gives the
# treatment: an empty object of its class. build_censoring() builds the
# treatment's censoring for a set of subjects: the fit's, a bootstrap
# replicate's resample (refit), or a resample replayed from what a
# replicate kept (no n x J matrix). Everything after that dispatches on the
# class of the censoring it built; nothing compares the method's name. The
# censoring object keeps `method` (its name, for users) and `status`, and
# what its treatment estimated.

# A treatment: the empty object of the class of `method`, with the settings
# of its model when it has some (`control`). The one place where a
# method's name becomes a class.
censoring_treatment <- function(method, control = NULL) {
  parts <- list(method = method)
  parts$control <- control
  structure(parts, class = c(paste0("censoring_", method), "censoring"))
}

# The treatment of a built censoring: the empty object of its class, with
# the settings its model was built with.
treatment_of <- function(censoring) {
  parts <- list(method = censoring$method)
  parts$control <- censoring$control
  parts$default <- censoring$default
  structure(parts, class = class(censoring))
}

# A built censoring of the class of `treatment`, with `parts` after
# `method`, then `default`: TRUE when the fit chose the treatment itself
# (`ipcw` NULL).
new_censoring <- function(treatment, parts) {
  structure(c(list(method = treatment$method), parts,
              list(default = isTRUE(treatment$default))), class = class(treatment))
}

# The names that `ipcw` may give: the treatments built from the data.
censoring_methods <- c("km", "outcome", "latent")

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
  "follow-up as long as the spread of entry times. With proxies (Z and W ",
  "differ), `ipcw = \"latent\"` models the event through the factor the ",
  "proxies measure.")

# The `ipcw` argument: NULL, a method name, or a matrix (checked later).
check_ipcw_choice <- function(ipcw) {
  if (!is.character(ipcw)) return(ipcw)
  if (length(ipcw) != 1L || !(ipcw %in% censoring_methods)) {
    qbridge_abort(paste0("`ipcw` must be NULL, \"outcome\", \"km\", \"latent\" or a numeric ",
                         "matrix of censoring weights; not \"",
                         paste(ipcw, collapse = "\", \""), "\"."), "ipcw")
  }
  ipcw
}

# Censored subjects need a decision: the estimator alone takes every exit as
# an event time. A fit whose proxies the latent-factor model can use gets
# that model by default (default_censoring()); this is the refusal of the
# others, where Z and W share their columns.
refuse_undecided_censoring <- function(status, weights) {
  censored <- sum(status == 0 & weights > 0)
  if (censored == 0) return(invisible())
  qbridge_abort(sprintf(paste0(
    "%d of %d subjects are censored, and the estimator would take their exit ",
    "times as event times; choose how to treat censoring with `ipcw`. %s ",
    "Or give your own censoring weights as an `ipcw` matrix."),
    censored, length(status), censoring_choices_text), "ipcw")
}

# The treatment a fit gets when `ipcw` is NULL: "latent" when some subject
# of positive weight is censored and Z and W hold proxies that the
# latent-factor model can use (latent_columns()); NULL otherwise, which
# decide_censoring() refuses when a subject is censored. Read before the
# size guard, which counts the weight matrix that "latent" builds.
default_censoring <- function(ipcw, status, weights, Z, W) {
  if (!is.null(ipcw) || is.null(status)) return(NULL)
  status <- check_status(status, length(weights))
  if (!any(status == 0 & weights > 0) || is.null(latent_columns(Z, W))) return(NULL)
  "latent"
}

# The fit's one decision about censoring: the treatment that the `ipcw`
# argument names, and the data of the subjects it is built from
# (censoring_subjects()). With `ipcw` NULL, a censored proxy fit gets
# "latent" (default_censoring()), and the treatment records that it was
# the default; any other censored subject without a treatment is refused
# here. The latent-factor treatment takes the settings of its model now
# (latent_factor_control()), and keeps them for the bootstrap.
decide_censoring <- function(ipcw, status, entry, exit, weights, Z, outcome = NULL,
                             W = NULL) {
  n <- length(exit)
  status <- check_status(status, n)
  ipcw <- check_ipcw_choice(ipcw)
  by_default <- default_censoring(ipcw, status, weights, Z, if (is.null(W)) Z else W)
  if (!is.null(by_default)) ipcw <- by_default
  method <- if (is.null(ipcw)) "none" else if (is.character(ipcw)) ipcw else "matrix"
  treatment <- censoring_treatment(method,
                                   control = if (method == "latent") latent_factor_control())
  treatment$default <- !is.null(by_default)
  if (is.null(ipcw) && !is.null(status)) refuse_undecided_censoring(status, weights)
  list(treatment = treatment,
       subjects = censoring_subjects(treatment, entry, exit, status,
                                     ipcw = if (!is.character(ipcw)) ipcw,
                                     x = outcome, Z = Z, W = W))
}

# What the treatment is built from, one element per subject (rows of a
# matrix): entry (before binning), exit and status, and the given weight
# matrix (none, matrix), the outcome model's covariates (outcome) or the
# proxies and shared covariates (latent). `x` is what the treatment kept
# of them (a bootstrap passes the fit's); without it they come from `Z`
# (and `W`). A bootstrap ships these to its workers and takes their rows
# (censoring_rows()).
censoring_subjects <- function(treatment, entry, exit, status, ipcw = NULL, x = NULL,
                               Z = NULL, W = NULL) {
  UseMethod("censoring_subjects")
}

censoring_subjects.censoring <- function(treatment, entry, exit, status, ipcw = NULL,
                                         x = NULL, Z = NULL, W = NULL) {
  list(entry = entry, exit = exit, status = status, ipcw = ipcw)
}

# The rows `idx` of the subjects' data.
censoring_rows <- function(subjects, idx) {
  lapply(subjects, function(v) {
    if (is.null(v)) NULL else if (is.matrix(v)) v[idx, , drop = FALSE] else v[idx]
  })
}

# The one builder of a censoring: for the `subjects` (censoring_subjects(),
# or its rows for a resample) with case weights `weights`, on the grid
# `qtime`, where the estimator gets the binned entries `entry_grid`.
# Returns list(censoring, ipcw, risk_exit): the censoring object, the
# weight matrix the estimator gets (NULL for none) and the times at which
# each subject leaves the estimator's risk set (its exit, or Inf for a
# subject whose mass a model spreads beyond it). With `coef`, the outcome
# model's coefficients are taken as given, not fitted; with
# `weight_matrix = FALSE` the n x J matrix is not built (ipcw NULL): what a
# replay of a bootstrap replicate needs. A treatment that the subjects
# cannot support is refused with a "qbridge_error".
build_censoring <- function(treatment, subjects, weights, qtime,
                            entry_grid = subjects$entry, coef = NULL,
                            weight_matrix = TRUE) {
  UseMethod("build_censoring")
}

# none and matrix: the weights given (if any), the exits as they are.
build_censoring.censoring <- function(treatment, subjects, weights, qtime,
                                      entry_grid = subjects$entry, coef = NULL,
                                      weight_matrix = TRUE) {
  list(censoring = new_censoring(treatment, list(status = subjects$status)),
       ipcw = if (weight_matrix) subjects$ipcw, risk_exit = subjects$exit)
}

# The weight matrix the estimator gets, checked (check_ipcw()) unless the
# treatment's builder makes it finite and >= 0 by construction.
checked_weights <- function(censoring, ipcw, n, J) {
  UseMethod("checked_weights")
}

checked_weights.censoring <- function(censoring, ipcw, n, J) check_ipcw(ipcw, n, J)

# A data-driven treatment needs the censoring indicator and some events of
# positive weight; the km treatment needs censored subjects too
# (censoring-km.R).
check_censored_sample <- function(method, status, weights) {
  if (is.null(status)) {
    qbridge_abort(sprintf(paste0(
      "`ipcw = \"%s\"` needs the censoring indicator: give `status` (0 censored, ",
      "1 event), or use a Surv(Q, X, status) response with qbridge()."), method),
      "status")
  }
  if (!any(status[weights > 0] == 1)) {
    qbridge_abort(sprintf(paste0(
      "every subject of positive weight is censored, so there is no event to ",
      "estimate anything from; `ipcw = \"%s\"` needs events (status = 1)."), method),
      "status")
  }
  invisible()
}

# What the fit reports about its censoring once it is built: the km
# treatment's support (R/censoring-km.R); nothing for the others.
diagnose_censoring <- function(censoring, subjects, weights, qtime) {
  UseMethod("diagnose_censoring")
}

diagnose_censoring.censoring <- function(censoring, subjects, weights, qtime) censoring

# Whether the weighted sample of the fit can be built: each event's own
# censoring weight must be known, which a user's matrix does not give.
censoring_has_sample <- function(censoring) UseMethod("censoring_has_sample")

censoring_has_sample.censoring <- function(censoring) TRUE

censoring_has_sample.censoring_matrix <- function(censoring) FALSE

# The time up to which the sample's curve is estimated: Inf but under
# "outcome", whose censored mass beyond the model's last event time sits
# there.
censoring_horizon <- function(censoring) UseMethod("censoring_horizon")

censoring_horizon.censoring <- function(censoring) Inf

# What print() and summary() of a fit say about the censoring, beyond its
# name: lines of text, none when there is nothing to say.
describe_censoring <- function(censoring) UseMethod("describe_censoring")

describe_censoring.censoring <- function(censoring) character()

# The treatment of a fit with censored subjects, and whether the fit chose
# it itself: the line print() and summary() start their account with;
# none without censored subjects.
censoring_used <- function(censoring, weights) {
  status <- censoring$status
  if (is.null(censoring) || is.null(status)) return(character())
  censored <- sum(status == 0 & weights > 0)
  if (censored == 0) return(character())
  how <- if (censoring$method == "matrix") "the `ipcw` matrix given" else
    sprintf("ipcw = \"%s\"", censoring$method)
  sprintf("Censoring: %d of %d subjects censored, treated by %s%s.", censored,
          sum(weights > 0), how,
          if (isTRUE(censoring$default)) {
            paste0(", the default for a censored fit whose Z and W are proxies ",
                   "(ipcw = \"outcome\" or \"km\" choose another treatment)")
          } else "")
}

# How a printed curve names the treatment.
censoring_label <- function(censoring) UseMethod("censoring_label")

censoring_label.censoring <- function(censoring) ""

# What a bootstrap replicate keeps of its censoring for a later replay
# (R/boot-replay.R): the outcome model's coefficients; nothing for the
# others. `censoring` is NULL when the replicate's could not be built.
censoring_kept <- function(treatment, censoring, subjects) UseMethod("censoring_kept")

censoring_kept.censoring <- function(treatment, censoring, subjects) list()

# d_i, the weight of each subject's own event in the survival curve: the
# censoring weight of its exit for "km", 1 for an event otherwise, 0 for a
# censored subject (whose mass, under "outcome", is spread separately).
event_weights <- function(censoring, n) {
  if (!is.null(censoring$event_weight)) return(censoring$event_weight)
  status <- censoring$status
  if (is.null(status)) rep(1, n) else as.double(status == 1)
}

