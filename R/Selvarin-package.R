#' Selvarin: q-bridge estimation for left-truncated data
#'
#' Estimates the q-bridge function for left-truncated time-to-event data by a
#' backward recursion over a grid of truncation times.
#'
#' Start with [qbridge()], the formula interface, or [qbridge_fit()], the
#' matrix interface; see `vignette("getting-started", package = "Selvarin")`.
#' Fits have [print][print.qbridge()], [summary][summary.qbridge()],
#' [coef][coef.qbridge()], [plot][plot.qbridge()] and
#' [as.data.frame][as.data.frame.qbridge()] methods.
#'
#' The compiled core is reached through two registered routines,
#' `_Selvarin_qbridge` and `_Selvarin_qbridge_IPCW`.
#'
#' @section Options:
#' \describe{
#'   \item{`Selvarin.max_result_gb`}{Largest result, with the censoring
#'     weights of `ipcw = "km"` or `"outcome"`, in gigabytes (2^30 bytes),
#'     that a fit may allocate; 4 by default, `Inf` switches the guard off.}
#'   \item{`Selvarin.sample_support`}{Most event times of the outcome model
#'     on which the weighted sample lays the censored subjects' spread
#'     (`ipcw = "outcome"`); 2000 by default. See [qbridge_sample()].}
#'   \item{`Selvarin.sample_rows`}{Most rows of that spread in a sample kept
#'     subject by subject; by default `max(2e5, 20 n)` for `n` subjects.}
#'   \item{`Selvarin.spread_block`}{Most cells (censored subjects x
#'     times) in one step of the walk that lays that spread, under
#'     `ipcw = "outcome"` and `"latent"`; 2^20 (8 MB a vector). The results
#'     do not depend on it, only the time and the memory of a step.}
#'   \item{`Selvarin.curve_times`}{Most times at which a curve under
#'     `ipcw = "outcome"` is evaluated by default; 2000.}
#'   \item{`Selvarin.survival_band_times`}{Most event times at which the
#'     bootstrap keeps the replicates of the curve of all subjects when the
#'     default curve's times are too many to keep (see
#'     `Selvarin.replay_cells`); 500. Beyond them a curve rebuilds its bands
#'     from the replicates.}
#'   \item{`Selvarin.replay_cells`}{Most values of the replicates' curves
#'     held at once: the bootstrap keeps the curves at the default curve's
#'     times when `R` times their number is at most this, and a curve whose
#'     bands are rebuilt from the replicates is rebuilt in blocks of rows of
#'     at most this many values; 2e7 (160 MB).}
#'   \item{`Selvarin.followup_spread`}{Whether a censored fit keeps the
#'     curves of the other treatments of its censoring, against which every
#'     answer checks the part of its curve beyond the follow-up (see the
#'     section Follow-up window of [qbridge_survival()]). `"proxies"` by
#'     default: only fits whose `Z` and `W` differ keep them. They cost up
#'     to three more fits of the same data; `TRUE` keeps them for every
#'     censored fit, `FALSE` for none (and with them goes the check).}
#' }
#'
#' @keywords internal
#' @useDynLib Selvarin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# Columns that survival::coxph() reads by name from the data frames we hand
# it: the case weights of the outcome model and of the entry test.
utils::globalVariables(c(".weights", "w"))
