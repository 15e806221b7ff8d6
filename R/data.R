#' Simulated left-truncated survival data
#'
#' A data set of 400 subjects simulated under left truncation, bundled to
#' show the package at work. An unmeasured factor `u` raises the hazard and is
#' seen only through two noisy proxies, `z1` and `w1`. Event times are
#' exponential given the binary covariate `a` and `u`; truncation times are
#' uniform on (0, 3) and a subject is observed only when its truncation time
#' lies before its event time. Times are rounded to 0.05 (truncation) and 0.01
#' (event), so the grid of distinct truncation times has ties. The script that
#' generates the data is `data-raw/trunc_sim.R` in the package sources.
#'
#' @format A data frame with 400 rows and 6 columns:
#' \describe{
#'   \item{Q}{truncation (entry) time.}
#'   \item{TT}{event time, greater than `Q`.}
#'   \item{a}{binary covariate (0 or 1), for example a treatment.}
#'   \item{z1}{first proxy of the unmeasured factor; enters `Z`.}
#'   \item{w1}{second proxy of the unmeasured factor; enters `W`.}
#'   \item{wt}{subject weights between 0.5 and 1.5.}
#' }
#' @examples
#' summary(trunc_sim)
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' fit
#' @docType data
#' @name trunc_sim
#' @usage trunc_sim
#' @keywords datasets
NULL
