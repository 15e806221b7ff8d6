# The fit object: its one constructor, new_qbridge(), the rule of which
# rows of B are estimates, and the accessors through which everything that
# reads a fit (its methods, its weights' diagnostics, the sample, the
# bootstrap) reads it. qbridge_fit() and qbridge() make fits through
# fit_routine() (R/fit.R).

# The one constructor of a fit: the estimator's `result` (its nine elements,
# unchanged and not copied), then what the package records about it (see
# the section Value of qbridge_fit()): the call, the names of the columns of
# Z and W, the console lines kept, the failed grid positions and the rule
# of which rows of B are estimates, the estimator's inputs, the subjects,
# the numbers at risk and entering at each grid time, the grid's notes, the
# terms of the Z part, the lean flag, the censoring and each subject's q at
# its exit (`exit_row`, the row of B there). A lean fit drops its n x J
# matrices here. `formula_parts` (na.action and covariates of a fit from
# qbridge()) come last; a NULL one is left out.
new_qbridge <- function(result, call, Z, W, diagnostics, failed, inputs, subjects,
                        counts, grid, z_terms, keep, censoring, exit_row,
                        formula_parts = NULL) {
  fit <- c(result,
           list(call = call,
                coef_names = as.character(colnames(Z)),
                eq_names = as.character(colnames(W)),
                diagnostics = diagnostics,
                failed = failed,
                inputs = inputs,
                boot = NULL,
                subjects = subjects,
                valid = valid_positions(length(result$qtime), failed),
                n_risk = counts$n_risk,
                n_entry = counts$n_entry,
                grid = grid,
                z_terms = z_terms,
                keep = keep,
                censoring = censoring))
  class(fit) <- "qbridge"
  fit$q <- subject_q(fit, exit_row)
  if (keep == "coef") fit[lean_dropped] <- NULL
  for (name in names(formula_parts)) fit[[name]] <- formula_parts[[name]]
  fit
}

# The fit of `made` (collect_warnings() of the fit) with the diagnostics it
# raised, the warnings of class "qbridge_diagnostics", in `warnings`: every
# answer built from the fit raises them again (R/answer.R), and print() and
# summary() show them.
keep_fit_warnings <- function(made) {
  fit <- made$value
  fit$warnings <- made$warnings
  fit
}

# The n x J matrices that a lean fit (keep = "coef") drops once the numbers
# at risk and entries have been counted; no method needs them.
lean_dropped <- c("dN", "risk_q", "B_int", "dB_int")

# The failure rule. Grid positions whose row of B is an estimate: where the
# pseudo-inverse fails, the routine leaves that row at zero and restarts the
# recursion from zero below it, so that row and every earlier one miss the
# increments of the later grid.
valid_positions <- function(J, failed) {
  seq_len(J) > if (length(failed)) max(failed) else 0L
}

# The failure rule in words: the one description of a fit's failures, from
# which the fit's warning, print() and summary(), and the refusal of a
# curve without masses start. "" without failures.
describe_failures <- function(failed, qtime) {
  J <- length(qtime)
  if (length(failed) == 0L) return("")
  if (length(failed) == J) {
    return(sprintf(paste0(
      "the pseudo-inverse failed at every grid time (%d of %d), so nothing was ",
      "estimated and every coefficient is NA"), J, J))
  }
  last <- max(failed)
  sprintf(paste0(
    "the pseudo-inverse failed at %d of %d grid times (%s). There the estimator ",
    "leaves B at 0 and restarts its backward recursion from zero, so B at %s ",
    "and at every earlier grid time (%d of %d) is not estimated"),
    length(failed), J, name_times(qtime[failed]), format(qtime[last], digits = 6), last, J)
}

# The same, as the first sentence of a text.
describe_failures_sentence <- function(failed, qtime) {
  text <- describe_failures(failed, qtime)
  if (!nzchar(text)) return("")
  paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L), ".")
}

# TRUE at the grid positions whose row of B is an estimate.
fit_valid <- function(fit) fit$valid

# TRUE for the rows 1..J+1 of B that are estimates (row J + 1, the zero
# start, always is).
fit_valid_rows <- function(fit) c(fit_valid(fit), TRUE)

# The fit's records, read the same way everywhere.
fit_exit <- function(fit) fit$subjects$exit
fit_entry <- function(fit) fit$subjects$entry
fit_status <- function(fit) fit$subjects$status
fit_risk <- function(fit) list(n_risk = fit$n_risk, n_entry = fit$n_entry)

# Each subject's q at its exit time, one per subject used in the fit, in the
# fit's order and without names: what the package's own computations use.
# fitted() adds the row names and, under na.exclude, the excluded rows.
fit_q <- function(fit) fit[["q"]]

# q_i = exp(Z_i^T B+(X_i)) for the subjects of the fit, NA where the row of
# B is not an estimate: O(n pZ + n log J). `rows` are the rows of B at the
# exit times, if the caller has them.
subject_q <- function(fit, rows = grid_position(fit_exit(fit), fit$qtime)) {
  Z <- fit$inputs$Z
  q <- exp(unname(rowSums(Z * fit$B[rows, , drop = FALSE])))
  valid <- fit_valid_rows(fit)
  if (!all(valid)) q[!valid[rows]] <- NA_real_
  q
}
