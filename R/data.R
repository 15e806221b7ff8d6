#' Simulated left-truncated survival data: entry driven by a factor seen
#' only through two proxies
#'
#' A data set of 2000 subjects simulated under left truncation, bundled to
#' show what the package is for. An unmeasured factor `u` delays entry and
#' raises the hazard of the event, so the subjects at high risk are seen
#' less often; `u` is seen only through two noisy proxies, `z1` and `w1`.
#' The delayed-entry Kaplan-Meier curve, which assumes entry independent of
#' the event time, is too high, and so is a fit that takes one proxy for the
#' factor itself (`~ a + z1 | a + z1`); the fit with the two proxies in the
#' two parts (`~ a + z1 | a + w1`) corrects it (table below). There is no
#' censoring. The script that generates the data is `data-raw/trunc_sim.R`
#' in the package sources.
#'
#' @section Data-generating model:
#' In the population, the factor `u` is uniform on (0, 2) and the covariate
#' `a` is 0 or 1 with probability 1/2 each, independent of `u`.
#' * The proxies are `z1 = u + e1` and `w1 = u + e2`, with `e1` and `e2`
#'   normal with mean 0 and standard deviation 0.5, independent of each
#'   other and of everything else.
#' * The event time `T` has the constant hazard `0.2 exp(0.8 u + 0.5 a)`.
#' * The entry time `Q`, independent of `T` and of the proxies given `u` and
#'   `a`, lies between 0 and 10: `P(Q <= s | u, a) = exp(-(10 - s) (0.1 +
#'   0.15 u + 0.05 a))` for `0 <= s <= 10`, the rest of its mass at `Q = 0`.
#'   Counted back from 10, entry has the hazard `0.1 + 0.15 u + 0.05 a`;
#'   the larger `u`, the later the entry.
#' * A subject is in the data only when `Q < T`.
#'
#' These satisfy the conditions of the section Proxies of [qbridge()], with
#' the bridge `exp(b0(s) + b_a(s) a + b_z(s) z1)` known in closed form:
#' `b_z(s) = 0.15 (10 - s)`, `b_a(s) = 0.05 (10 - s)` and
#' `b0(s) = 0.1 (10 - s) - b_z(s)^2 0.5^2 / 2`.
#' Entry times are floored to a multiple of 0.05 (so the grid of distinct
#' truncation times, 189 of them, has ties) and event times raised to the
#' next 0.01; the proxies are rounded to 3 digits. In the data 57% entered
#' at time 0 and the others up to 9.95 after it (median 0, 90% quantile
#' 5.25).
#'
#' @section True survival curve:
#' `S(t) = P(T > t)` in the whole population, the curve of the fit with the
#' two proxies, of the fit that takes `z1` for the factor, and the
#' delayed-entry Kaplan-Meier curve (`survival::Surv(Q, TT, event)`), all
#' with the weights `wt`:
#'
#' \tabular{rrrrr}{
#'   time \tab true `S(t)` \tab `~ a + z1 | a + w1` \tab `~ a + z1 | a + z1` \tab delayed-entry KM \cr
#'   0.5 \tab 0.731 \tab 0.758 \tab 0.792 \tab 0.808 \cr
#'   1   \tab 0.548 \tab 0.601 \tab 0.648 \tab 0.673 \cr
#'   2   \tab 0.327 \tab 0.354 \tab 0.420 \tab 0.453 \cr
#'   3   \tab 0.207 \tab 0.227 \tab 0.282 \tab 0.309 \cr
#'   5   \tab 0.093 \tab 0.107 \tab 0.140 \tab 0.157 \cr
#' }
#'
#' The fit with the two proxies is noisy: over 100 simulated data sets of
#' this design (n = 2000) its error has a standard deviation of 0.02 to 0.05
#' at these times and a mean within 0.003 of 0; the Kaplan-Meier curve's
#' error is +0.07 to +0.13 and the `~ a + z1 | a + z1` fit's about two
#' thirds of it.
#'
#' @format A data frame with 2000 rows and 6 columns:
#' \describe{
#'   \item{Q}{truncation (entry) time.}
#'   \item{TT}{event time, greater than `Q`.}
#'   \item{a}{observed binary covariate (0 or 1), for example a treatment.}
#'   \item{z1}{first proxy of the unmeasured factor; enters `Z`.}
#'   \item{w1}{second proxy of the unmeasured factor; enters `W`.}
#'   \item{wt}{subject weights between 0.5 and 1.5, drawn independently of
#'     everything else.}
#' }
#' @seealso [registry_sim], a simulated registry whose entry depends on
#'   measured covariates, with censoring at the study's close. The section
#'   Proxies of [qbridge()] for the conditions under which the proxies
#'   identify the curve.
#' @examples
#' summary(trunc_sim)
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' fit
#'
#' # The true survival curve of the event time in the whole population
#' true_surv <- function(t) {
#'   sapply(t, function(s) {
#'     mean(sapply(c(0, 0.5), function(g) {
#'       integrate(function(u) exp(-0.2 * exp(0.8 * u + g) * s) / 2, 0, 2)$value
#'     }))
#'   })
#' }
#' times <- c(0.5, 1, 2, 3, 5)
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   km <- survival::survfit(survival::Surv(Q, TT, rep(1, nrow(trunc_sim))) ~ 1,
#'                           data = trunc_sim, weights = wt)
#'   data.frame(time = times, truth = true_surv(times),
#'              proxies = qbridge_survival(fit, times = times)$surv,
#'              delayed_entry_km = summary(km, times = times)$surv)
#' }
#' @docType data
#' @name trunc_sim
#' @usage trunc_sim
#' @keywords datasets
NULL

#' Simulated registry: entry that depends on the covariates, follow-up that
#' ends at the study's close
#'
#' A simulated disease registry of 1500 subjects, with the two features that
#' make registry data hard: subjects are seen only if they were still alive
#' when the registry recruited them (left truncation), and their follow-up
#' ends at the study's close, so it is short after entry while entry times
#' spread widely. Time is in years since diagnosis. The covariates that raise
#' the hazard of the event also delay entry, so the subjects at high risk are
#' seen less often than the subjects at low risk, and the Kaplan-Meier curve
#' with delayed entry, which assumes entry independent of the event time, is
#' too high. The true survival curve of the event time in the whole
#' population is known (table below): the data are for checking that a
#' truncation-corrected curve recovers it. The script that generates the data
#' is `data-raw/registry_sim.R` in the package sources.
#'
#' @section Data-generating model:
#' In the population, `z` is 0 or 1 with probability 1/2 each and `x` is
#' uniform on (0, 1).
#' * The event time `T` has the constant hazard `0.3 exp(0.7 z + x)`: a Cox
#'   model in `z` and `x` with an exponential baseline.
#' * The entry time `Q`, independent of `T` given `z` and `x`, lies between 0
#'   and 10 years: `P(Q <= s | z, x) = exp(-(10 - s) (0.2 + 0.1 z + 0.2 x))`
#'   for `0 <= s <= 10`, the rest of its mass at `Q = 0` (subjects recruited
#'   at diagnosis). Counted back from 10 years, entry has the hazard
#'   `0.2 + 0.1 z + 0.2 x`, additive in `(1, z, x)`; the larger `z` and `x`,
#'   the later the entry.
#' * A subject is in the registry only when `Q < T`.
#' * The registry recruits evenly over two years and follows everyone until
#'   the study's close: the follow-up after entry `C` is uniform on (0, 2),
#'   independent of everything else. The exit time is `TT = min(T, Q + C)`.
#'
#' In the data, 64.7% of the subjects are censored; 47% entered at
#' diagnosis and the others up to 10 years after it (median 2.7, 90%
#' quantile 7.4), while no one is followed for more than 2 years after
#' entry. The selection shows in the covariates: `z = 1` for 22% of the
#' subjects (half of the population) and the mean of `x` is 0.32 (0.5).
#'
#' @section True survival curve:
#' `S(t) = P(T > t)` in the whole population, with the Kaplan-Meier curves
#' of the data with delayed entry (`survival::Surv(Q, TT, status)`) and
#' ignoring entry (`survival::Surv(TT, status)`):
#'
#' \tabular{rrrr}{
#'   years \tab true `S(t)` \tab delayed-entry KM \tab KM ignoring entry \cr
#'   0.5 \tab 0.688 \tab 0.765 \tab 0.888 \cr
#'   1   \tab 0.487 \tab 0.635 \tab 0.828 \cr
#'   2   \tab 0.260 \tab 0.390 \tab 0.727 \cr
#'   3   \tab 0.148 \tab 0.241 \tab 0.669 \cr
#'   5   \tab 0.055 \tab 0.072 \tab 0.518 \cr
#' }
#'
#' The true curve is `S(t) = (1/2) sum over g = 0, 0.7 of
#' integral_0^1 exp(-0.3 exp(g + x) t) dx` (see the examples).
#'
#' Censoring weights estimated from the follow-up after entry
#' (`ipcw = "km"` in [qbridge()]) need every subject to have some chance of
#' being followed as long as it lives after entry. Here no one is followed
#' for more than 2 years after entry, so such weights cannot stand in for
#' the subjects still alive then: a fit with `ipcw = "km"` warns (class
#' `"qbridge_censoring_support"`) and gives a curve far too low (`S(1)`
#' 0.226). `ipcw = "outcome"` fills in the censored subjects from a
#' delayed-entry Cox model of the event time, which holds here, and gives
#' 0.616, 0.452, 0.214, 0.114 and 0.028 at the times of the table; over
#' simulated registries of this design its error is centred on 0 (at
#' 20,000 subjects it is within 0.01 of the truth).
#'
#' @format A data frame with 1500 rows and 5 columns:
#' \describe{
#'   \item{Q}{entry (truncation) time, years since diagnosis; 0 for subjects
#'     recruited at diagnosis.}
#'   \item{TT}{exit time, years since diagnosis: the event, or the study's
#'     close; greater than `Q`, and at most 2 years after it.}
#'   \item{status}{1 if `TT` is the event time, 0 if censored at the study's
#'     close.}
#'   \item{z}{binary covariate (0 or 1) that raises the hazard and delays
#'     entry.}
#'   \item{x}{continuous covariate in (0, 1) that raises the hazard and
#'     delays entry.}
#' }
#' @seealso [trunc_sim], the other simulated data set, with entry driven by
#'   a factor seen only through two proxies, and no censoring.
#' @examples
#' head(registry_sim)
#' mean(registry_sim$status == 0)            # share censored
#' summary(registry_sim$TT - registry_sim$Q)  # follow-up after entry
#'
#' # The true survival curve of the event time in the whole population
#' true_surv <- function(t) {
#'   sapply(t, function(s) {
#'     mean(sapply(c(0, 0.7), function(g) {
#'       integrate(function(x) exp(-0.3 * exp(g + x) * s), 0, 1)$value
#'     }))
#'   })
#' }
#' times <- c(0.5, 1, 2, 3, 5)
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   km <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = registry_sim)
#'   data.frame(time = times, truth = true_surv(times),
#'              delayed_entry_km = summary(km, times = times)$surv)
#' }
#' @docType data
#' @name registry_sim
#' @usage registry_sim
#' @keywords datasets
NULL
