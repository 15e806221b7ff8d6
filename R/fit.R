#' Fit the q-bridge function from matrices
#'
#' `qbridge_fit()` is the matrix interface to the estimator. It walks the grid
#' `qtime` backwards; at every grid time `t` it accumulates a weighted
#' `pW` x `pZ` linear system over the subjects at risk, solves it through a
#' guarded pseudo-inverse and updates the cumulative coefficients `B(t)` and
#' each subject's cumulative value. [qbridge()] is the formula interface and
#' calls the same code.
#'
#' @section Risk set and grid: A subject is at risk at grid time `t` when
#'   `Q <= t < TT`: it has entered (its truncation time is at or before `t`)
#'   and its event lies strictly after `t`. This is survival's counting-process
#'   interval `(start, stop]` seen from the truncation side: the left end is
#'   included and the right end is excluded, so a subject whose event time
#'   equals a grid time is not at risk there.
#'
#'   The counting process of the estimator jumps where a truncation time
#'   equals a grid time. On a grid coarser than the distinct truncation times
#'   each subject's entry is therefore counted at the first grid time at or
#'   after its `Q` (binning): the risk set at every grid time is unchanged,
#'   and the entries between two grid times are counted at the later one, so
#'   a coarse grid estimates the same `B` at its times, up to a
#'   discretisation error. A subject that enters and leaves between two grid
#'   times has its entry counted at a grid time where it is no longer at
#'   risk; when follow-up is short compared with the spacing of the grid this
#'   biases `B`. The fit estimates, to first order, how far counting those
#'   entries there moves the survival curve of its events, and a warning of
#'   class `"qbridge_coarse_grid"` says so when that exceeds 0.01 (use a
#'   finer grid). Under `ipcw = "outcome"` a censored subject never leaves
#'   the estimator's risk set, so only events can be in that position.
#'   Subjects whose `Q`
#'   lies after the last grid time have no entry and are never at risk; one
#'   message counts them. `fit$inputs$Q` holds the binned entry times (a
#'   refit from `fit$inputs` reproduces the fit, with `fit$inputs$risk_exit`
#'   as `TT`) and `fit$subjects$entry` the
#'   original ones. `ngrid = K` picks at most `K` grid times at evenly spaced
#'   quantiles of the distinct finite truncation times, always including the
#'   largest.
#'
#'   The recursion runs from the last grid time to the first, so `B` at the
#'   first grid time accumulates the increments over the whole grid, and `B` is
#'   zero after the last grid time. `qtime` must be strictly increasing and
#'   finite.
#'
#' @section Checks: Every argument is checked before the estimator is called;
#'   a refusal is an error of class `"qbridge_error"` that names the argument.
#'   Refused are: missing or infinite values in `TT`, `Q`, `Z`, `W` or
#'   `ipcw` (a subject still event-free has a finite exit, the end of its
#'   follow-up, with status 0); rows with `Q >= TT`, which are not
#'   left-truncated observations; factors, text and date-times as times;
#'   weights that are missing, negative or infinite (0 is allowed), or all 0;
#'   a `tol` that is not a single finite number >= 0; a `qtime` that is not
#'   strictly increasing or not finite, or at none of whose times any subject
#'   is at risk (a grid before every entry or after every exit); an `ipcw`
#'   without exactly one row per subject and one column per grid time; no
#'   subjects, no grid times, or no columns in `Z` or `W`; and a `Z` with
#'   more columns than `W`: with fewer equations than coefficients the
#'   coefficients are not identified, and the estimate would change with the
#'   scale of the columns of `Z`.
#'
#' @section Diagnostics: The estimator writes a console line for every grid
#'   time whose matrix is rank-deficient or whose pseudo-inverse fails, which
#'   can mean hundreds of lines. With `diagnostics = "summary"` (the default)
#'   those lines are captured during the call and stored in `fit$diagnostics`,
#'   and they are summarised in two conditions, both of class
#'   `"qbridge_diagnostics"` so that one handler can catch both:
#'   \itemize{
#'   \item a warning of class `"qbridge_pinv_failed"` when the pseudo-inverse
#'     failed at some grid times. It names them. There the estimator leaves
#'     `B` at zero and restarts its backward recursion from zero, so `B` at a
#'     failed grid time and at every earlier one does not span the later grid:
#'     [coef()][coef.qbridge()], `print()`, [summary()][summary.qbridge()],
#'     [plot()][plot.qbridge()] and [as.data.frame()][as.data.frame.qbridge()]
#'     show `NA` there. `fit$valid` is `TRUE` at the grid positions whose row
#'     of `B` is an estimate. The nine elements of the result stay as the
#'     estimator returned them.
#'   \item a message of class `"qbridge_rank_deficient"` when some grid
#'     matrices were rank-deficient (solved in the least-squares sense),
#'     saying how many and which grid times have fewer subjects at risk than
#'     a full-rank matrix needs.
#'   }
#'   With `"console"` the lines are written to the console unchanged, once the
#'   call returns, no condition is raised for them, and `fit$diagnostics` is
#'   empty. In both modes `fit$failed` holds the positions in `qtime` whose
#'   pseudo-inverse failed.
#'
#'   In both modes the fit's weights are checked too. When `W` spans the
#'   same columns as `Z`, a subject's `q` is the
#'   inverse of its probability of having entered by its exit time, so it
#'   cannot be below 1 in the population; when some subject's estimated `q`
#'   is below 0.9, a warning of class `"qbridge_entry_probability"` (also a
#'   `"qbridge_diagnostics"`) counts the subjects with `q` below 1 and names
#'   the grid times whose increments of `B` pull their `q` down most, with
#'   the subjects at risk and the entries there: often a late grid time with
#'   a handful of subjects. Values just below 1 are common for subjects that
#'   leave after most entries, since the estimate scatters around a true
#'   value near 1, and are not reported. When `W` holds columns that `Z`
#'   does not (proxies, see the section Proxies), `exp(Z'B)` is a bridge and
#'   a single `q` below 1 is legitimate; the warning then fires when the
#'   mean of `exp(Z'B)` over the subjects at risk at some grid time `t`
#'   (with their case and censoring weights), which estimates
#'   `1 / P(Q <= t | T > t) >= 1`, is below 0.9 and below 1 by more than 3
#'   of its standard errors, at up to 50 grid times spread over the grid.
#'
#'   With proxies the fit also checks that `W` is relevant: that `W`'s
#'   proxies predict `Z`'s given the covariates both parts share (the first
#'   stage of instrumental variables, `Z`'s proxies the regressors and
#'   `W`'s the instruments, weighted by the case weights). Its strength is
#'   the F statistic of `W`'s proxy with one proxy a side, the Cragg-Donald
#'   statistic with more; below 10 a warning of class
#'   `"qbridge_weak_proxy"` (also a `"qbridge_diagnostics"`) says the
#'   bridge is mostly noise, and `summary()` prints the figure for every
#'   proxy fit. A strong first stage does not prove the conditions of the
#'   section Proxies.
#'
#' @section Size guard: The result holds four `n` x `J` matrices of doubles
#'   (`dN`, `risk_q`, `dB_int` and the `n` x (`J` + 1) matrix `B_int`), and
#'   `ipcw = "km"` or `"outcome"` builds one more, the censoring weights. As
#'   soon as the grid is known, before the censoring weights are built, their
#'   size is computed; if it exceeds
#'   `getOption("Selvarin.max_result_gb", 4)` gigabytes (2^30 bytes), the fit
#'   stops with the size and a suggestion to use a coarser grid with `ngrid`.
#'   Set the option to `Inf` to switch the guard off. A result of more than
#'   about 1 GB is announced by a message with its size before the call.
#'
#' @param TT Event times, a numeric vector of length `n`.
#' @param Q Truncation (entry) times, a numeric vector of length `n`, each
#'   before its `TT`.
#' @param Z Covariates whose columns index the coefficients: a numeric matrix
#'   or data frame with `n` rows, or a vector for a single column.
#' @param W Covariates whose columns index the estimating equations: a
#'   numeric matrix or data frame with `n` rows, or a vector for a single
#'   column; at least as many columns as `Z`.
#' @param qtime Grid of times, strictly increasing. `NULL` (the default) uses
#'   the sorted distinct finite values of `Q`, or `ngrid` of them.
#' @param weights Subject weights, a numeric vector of length `n`, finite and
#'   not negative, not all 0. `NULL` (the default) gives every subject weight 1.
#' @param ipcw How censoring is treated. `NULL` (the default): no treatment
#'   when no subject is censored (every `TT` is an event time), and with
#'   censored subjects `"latent"` for a fit whose Z and W are proxies, a
#'   refusal otherwise. `"outcome"`, `"km"` or `"latent"` build
#'   the censoring weights from the data with `status`; see the section
#'   Censoring. Or a numeric matrix (or data frame) of your own
#'   inverse-probability-of-censoring weights with one row per subject and
#'   one column per grid time, in the order of `qtime`: element `[i, k]`
#'   weighs subject `i` at grid time `qtime[k]`.
#' @param tol Tolerance of the rank test and the pseudo-inverse, a finite
#'   number >= 0; 0 (the default) selects
#'   `max(dim) * largest singular value * .Machine$double.eps`.
#' @param diagnostics `"summary"` (default) or `"console"`; see the section
#'   Diagnostics.
#' @param ngrid `NULL`, or the largest number of grid times: at most `ngrid`
#'   times at evenly spaced quantiles of the distinct finite truncation times,
#'   the largest among them. Not together with `qtime`.
#' @param keep `"all"` (the default) keeps the estimator's whole result;
#'   `"coef"` makes a lean fit without the four `n` x `J` matrices `dN`,
#'   `risk_q`, `B_int` and `dB_int`, whose size is then of order
#'   `n * (pZ + pW) + J * pZ`. Every method, and [qbridge_boot()], works on a
#'   lean fit.
#' @param status `NULL`, or the censoring indicator of each subject: 1 when
#'   `TT` is its event time, 0 when it is censored there. Needed by
#'   `ipcw = "outcome"` and `ipcw = "km"`, and kept in the fit for
#'   [qbridge_survival()].
#' @param outcome For `ipcw = "outcome"`: `NULL` (the default) for the
#'   columns of `Z` that are not constant, or a numeric matrix of the outcome
#'   model's covariates with one row per subject (no columns for a model
#'   without covariates); see the section Censoring.
#'
#' @section Censoring: A subject censored at `X` (status 0) has an unknown
#'   event time beyond `X`; the estimator alone would take `X` as its event
#'   time. Censored subjects therefore need a decision. With `ipcw = NULL`
#'   and censored subjects (of positive weight), a fit whose Z and W are
#'   proxies of an unmeasured factor (at least one column of Z that W
#'   lacks, and two such columns of Z and W in all) gets `"latent"`, and
#'   `fit$censoring$default` is `TRUE`; any other such fit (Z = W) is
#'   refused, and you choose between `"outcome"` and `"km"`. `print()` and
#'   `summary()` of a censored fit name its treatment and whether the fit
#'   chose it. The three treatments built from the data rest on different
#'   assumptions:
#'
#'   * `ipcw = "outcome"` assumes that Q and T are independent given the
#'     outcome model's covariates, and works with follow-up that ends at a
#'     study's close. A delayed-entry Cox model of the event time,
#'     `survival::coxph(Surv(Q, X, status) ~ outcome, weights = weights)`,
#'     with Breslow's baseline gives each subject's survival function
#'     `S_i(t) = exp(-L0(t) exp(lp_i))`. A censored subject never leaves the
#'     risk set (the estimator gets `TT = Inf` for it), and its weight at grid
#'     time `qtime[k]` is 1 before `X_i` and `S_i(qtime[k]) / S_i(X_i)` from
#'     `X_i` on: its unknown at-risk indicator is replaced by its expectation
#'     given that it was event-free at `X_i`, which keeps every estimating
#'     equation unbiased. Events keep their exit time and weight 1. The
#'     outcome model's covariates are given by `outcome` (a matrix here, a
#'     formula in [qbridge()]), by default the columns of `Z` that are not
#'     constant. The model costs one `coxph()` fit, the weights `O(n J)`.
#'   * `ipcw = "km"` assumes that censoring is independent of T given entry,
#'     and needs follow-up as long as the spread of entry times. Censoring is
#'     measured from entry: `G` is the Kaplan-Meier estimate, with the case
#'     weights, of the survival function of the residual censoring time
#'     `TT - Q` with `1 - status` as its event (what
#'     `survival::survfit(Surv(TT - Q, 1 - status) ~ 1, weights = weights)`
#'     gives), and `G(s-)` its left limit. Element `[i, k]` is
#'     `1 / G((qtime[k] - Q[i])-)` when subject `i` enters or is at risk at
#'     `qtime[k]`. A weight that is used and would be infinite (`G` reached 0)
#'     stops the fit with an error that names the subject and the time.
#'     With `tau`, the longest observed residual follow-up `max(TT - Q)`, a
#'     subject who entered at or before `qtime[k] - tau` has nobody still
#'     followed to stand in for it at `qtime[k]`; where such subjects are
#'     more than 1% (weighted) of those entered by a grid time, the fit warns
#'     with class `"qbridge_censoring_support"` (a `"qbridge_diagnostics"`),
#'     naming `tau`, the largest share and the grid times. This is the usual
#'     case in registries whose follow-up ends at the close of the study; use
#'     `ipcw = "outcome"` there.
#'   * `ipcw = "latent"`, for a fit whose Z and W are proxies of an
#'     unmeasured factor U (they differ; with Z = W it is refused), imputes
#'     the censored subjects as `"outcome"` does, from a latent-factor model
#'     of the event instead of a Cox model in observed covariates. It
#'     assumes that the proxies (the columns of Z or W that the other part
#'     lacks) measure one factor U, each with its own independent Gaussian
#'     error, given the columns both parts share; that the event hazard is
#'     `h0(t) exp(gamma U + gamma_x' x)`, proportional in U with `h0`
#'     constant between quantiles of the event times, and independent of
#'     entry and the proxies given U and the shared covariates x; and that
#'     entry tilts U's law exponentially (a spline in the entry time), as an
#'     entry hazard additive in U does. U's law is free on a grid of
#'     support points. The model is fitted by maximum likelihood given entry
#'     (a quasi-Newton search on an analytic gradient, run until the
#'     gradient per unit weight vanishes), and a censored subject's weight at
#'     `qtime[k]` from `X_i` on is `P(T > qtime[k] | entry, proxies, T >
#'     X_i)`, a mixture over U's posterior. Its cost is that of the
#'     optimisation: `O(n K L)` per iteration (K = 20 support points, L = 8
#'     pieces) over a few hundred iterations (up to 1000): some seconds at
#'     n = 2000 where `"outcome"` takes a fraction of a second, about 10 s
#'     at n = 10,000 and 75 s at n = 100,000 (the whole `qbridge()` call at
#'     400 grid times 23 s and 135 s, with its candidate answers; load 5-7
#'     on two cores), and again in every bootstrap replicate, which refits it
#'     from its own start. A model that does not converge warns with class
#'     `"qbridge_latent_convergence"` (a `"qbridge_diagnostics"`). Its
#'     settings are one internal list; `options(Selvarin.latent_control =
#'     list(maxit = 6000))`, for example, overrides one of them, and a fit
#'     keeps those it used. In simulated registries with 71-87% censored
#'     (bench/README.md, "Censoring in the proximal design"; 400 grid times),
#'     its mean error at n = 2000 over 100 registries was within two
#'     standard errors of the truth at every time in three designs (-0.007
#'     to +0.002, against +0.020 to +0.062 for `"outcome"` with its default
#'     model), and -0.008 to -0.015 in a fourth (two-point factor).
#'
#'     Its weak point is the factor's effect on the hazard, `gamma`, which
#'     the likelihood pins down loosely in small samples, and which the
#'     curve follows closely: in one registry of 800 subjects the profile
#'     log-likelihood stayed within 1.92 of its maximum from about 0.65 to
#'     beyond 1.2 (true 0.8), the fit took 0.97, and the curve lay 0.15-0.18
#'     below the truth at mid times, 0.07-0.08 nearer with `gamma` held at
#'     0.8 (no other start found a higher likelihood, and a Gaussian law of
#'     U did no better). Over 40 registries each of 500 and 1000 subjects
#'     in three designs its mean error stayed within two standard errors of
#'     the truth, but its curve was noisier than `"outcome"`'s (see
#'     bench/README.md): at small n read it with its bootstrap band
#'     (`qbridge_boot()`; the replicates refit the model) and compare it
#'     with the other treatments' curves, which the fit keeps. `summary()`
#'     and `print()` show `gamma` with its standard error from the model's
#'     information (`fit$censoring$model$gamma_se`; 0.17 in that registry).
#'     When the data cannot tell `gamma` from 0 (its 95% interval holds 0,
#'     or the information is singular) the fit warns with class
#'     `"qbridge_latent_weak"` (a `"qbridge_diagnostics"`), giving the
#'     interval; in those designs that happened in no registry of 1000 or
#'     2000 subjects and in 2 of 22 of 500.
#'
#'   When Z and W are proxies of an unmeasured factor that also drives the
#'   event time, Q and T are not independent given the outcome model's
#'   observed covariates, and `"outcome"` is not justified. `"km"` is, but
#'   only with follow-up after entry as long as the spread of entry times,
#'   which a registry that closes does not have. `"latent"` is, if its model
#'   holds. Beyond the follow-up no treatment's curve can be checked by the
#'   data: the fit keeps the curves of the other
#'   treatments, and every answer warns when they disagree there (see the
#'   section Follow-up window of [qbridge_survival()]).
#'
#'   Cells of the weight matrix that multiply a zero in the estimator are set
#'   to 1, and so are the weights of subjects with case weight 0: a weight
#'   that is never used is never refused. `fit$censoring` records the
#'   treatment, an object of class `"censoring"` and of one class per
#'   treatment (`"censoring_none"`, `"censoring_matrix"`, `"censoring_km"`,
#'   `"censoring_outcome"`, `"censoring_latent"`): `method` (`"none"`,
#'   `"matrix"`, `"km"`, `"outcome"` or `"latent"`), `status` and `default`
#'   (`TRUE` when the fit chose the treatment itself, `ipcw = NULL`); for
#'   `"km"` also the jump times `time` and values `surv` of
#'   `G`, `event_weight` (`status / G((TT - Q)-)` for each subject) and
#'   `support` (`tau`, the share at each grid time and the grid times where
#'   it exceeds 1%); for `"outcome"` also `model` (the Cox coefficients
#'   `coef`, each subject's centred linear predictor `lp`, and Breslow's
#'   cumulative baseline hazard `cumhaz` at the event times `time`; with
#'   `strata()` in the `outcome` of [qbridge()], `time` holds the event times
#'   of every stratum, `strata` each subject's stratum and `baselines` the
#'   `time` and `cumhaz` of each stratum), `x` (its covariates, with the
#'   strata as attribute `"strata"`) and `event_weight`; for `"latent"` also
#'   `control` (the model's settings), `model` (its parameters `par`, the
#'   support points `u`, each subject's `posterior` over them, the
#'   baseline's `cuts` and `hazard`, U's effect `gamma` and its standard
#'   error `gamma_se`, the proxies' error
#'   SDs `sd` and `loading`s, optim's `convergence` code and the event
#'   times `time`), `x` (the `proxies` and shared `covariates`) and
#'   `event_weight`. `fit$inputs$ipcw` holds the weight matrix.
#'
#' @return An object of class `"qbridge"`: a list whose first nine elements are
#'   the estimator's result, unchanged and not copied:
#'   \describe{
#'   \item{`dN`}{`n` x `J`: -1 where the (binned) `Q[i] == qtime[k]`, else 0.}
#'   \item{`risk_q`}{`n` x `J`: 1 where `Q[i] <= qtime[k] < TT[i]`, else 0.}
#'   \item{`dB`}{`J` x `pZ` increments of the cumulative coefficients.}
#'   \item{`B`}{(`J` + 1) x `pZ` cumulative coefficients; row `k` belongs to
#'     `qtime[k]`, the last row is the zero start of the recursion.}
#'   \item{`B_int`}{`n` x (`J` + 1) cumulative value of each subject.}
#'   \item{`dB_int`}{`n` x `J` increments of `B_int`.}
#'   \item{`B_numer`, `B_denom`}{the linear system of the first grid time.}
#'   \item{`qtime`}{the grid.}
#'   }
#'   followed by `call`, `coef_names` and `eq_names` (column names of `Z` and
#'   `W`), `diagnostics` (captured console lines), `failed` (positions in
#'   `qtime` whose pseudo-inverse failed), `inputs` (what the estimator was
#'   handed, for refitting: `risk_exit`, the time each subject leaves the
#'   estimator's risk set, which is its exit `TT` but `Inf` for a subject
#'   censored under `ipcw = "outcome"`; `Q`, the binned entries; `Z`, `W`,
#'   `weights`, `ipcw` and `tol`), `boot` (`NULL`
#'   until a bootstrap attaches confidence bands), `subjects` (`entry`, the
#'   truncation times before binning; `exit`, the exit times `TT`; `status` (from the
#'   argument or a `Surv` response) and `cluster` (from [qbridge()]), else
#'   `NULL`), `valid` (`TRUE` at the grid positions
#'   whose row of `B` is an estimate), `n_risk` and `n_entry` (subjects at
#'   risk and entries counted at each grid time), `grid` (`ngrid`;
#'   `n_after`, the number of subjects entering after the last grid time;
#'   `n_between`, the number entering and leaving between two grid times),
#'   `z_terms` (for [qbridge()] fits the terms of the `Z` part, with
#'   attributes `"xlevels"` and `"contrasts"`; else `NULL`) and `keep`
#'   (`"all"`, or `"coef"` for a lean fit, which lacks `dN`, `risk_q`,
#'   `B_int` and `dB_int`), `censoring` (see the section Censoring weights;
#'   `NULL` without `ipcw`) and `q` (each subject's q-bridge value at its
#'   exit time, see [predict.qbridge()]), and `warnings`: the diagnostics the
#'   fit raised (the warnings of class `"qbridge_diagnostics"`, such as
#'   `"qbridge_censoring_support"` and `"qbridge_entry_probability"`), which
#'   `print()` and `summary()` show and every answer built from the fit
#'   raises again. A fit whose `Z` and `W` differ (proxies) also holds
#'   `first_stage`, before `warnings`: the strength of its proxies
#'   (`statistic`, the first-stage F or Cragg-Donald statistic; `n_z` and
#'   `n_w`, the numbers of proxies; `z_names` and `w_names`), which
#'   `summary()` reports; `NULL` when the two parts share every column that
#'   varies. A censored fit under `"outcome"` or `"km"` also holds
#'   `followup`: its follow-up window and the curves of the candidate
#'   answers (see the section Follow-up window of [qbridge_survival()]);
#'   `NULL` otherwise. A fit from [qbridge()] also holds
#'   `covariates`, the variables of the right-hand side of its formula for
#'   the rows it used (the covariates of [qbridge_sample()], and those that
#'   `by` of [qbridge_survival()] reads), and, when its `na.action` dropped
#'   rows, `na.action`.
#'
#' @seealso [qbridge()] for the formula interface; [coef.qbridge()],
#'   [plot.qbridge()], [summary.qbridge()] and [as.data.frame.qbridge()].
#' @examples
#' d <- trunc_sim
#' Z <- cbind("(Intercept)" = 1, a = d$a, z1 = d$z1)
#' W <- cbind("(Intercept)" = 1, a = d$a, w1 = d$w1)
#' fit <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt)
#' fit
#' head(coef(fit))
#'
#' # A coarser grid of at most 80 times; each entry is counted at the first
#' # grid time at or after it
#' fit80 <- qbridge_fit(d$TT, d$Q, Z, W, weights = d$wt, ngrid = 80)
#' head(coef(fit80))
#' @export
qbridge_fit <- function(TT, Q, Z, W, qtime = NULL, weights = NULL, ipcw = NULL,
                        tol = 0, diagnostics = c("summary", "console"),
                        ngrid = NULL, keep = c("all", "coef"), status = NULL,
                        outcome = NULL) {
  diagnostics <- check_choice(diagnostics, c("summary", "console"), "diagnostics")
  keep <- check_choice(keep, c("all", "coef"), "keep")
  keep_fit_warnings(collect_warnings(
    fit_routine(TT = TT, Q = Q, Z = Z, W = W, qtime = qtime, ngrid = ngrid,
                weights = weights, ipcw = ipcw, tol = tol,
                diagnostics = diagnostics, call = match.call(), keep = keep,
                status = status, outcome = outcome)))
}


# The common path of both interfaces: checks of every argument, the grid and
# the binned entries, the censoring, the size guard, the routine call with
# its console lines, and the fitted object (new_qbridge()). `status`,
# `cluster`, `z_terms` and `formula_parts` come from the formula interface
# and are only stored.
fit_routine <- function(TT, Q, Z, W, qtime, weights, ipcw, tol, diagnostics,
                        call, ngrid = NULL, status = NULL, cluster = NULL,
                        z_terms = NULL, keep = "all", outcome = NULL,
                        formula_parts = NULL, candidates = TRUE) {
  times <- check_times(TT, Q)
  TT <- times$TT
  entry <- times$Q
  n <- length(TT)
  Z <- check_design(Z, "Z", n)
  W <- check_design(W, "W", n)
  check_identified(Z, W, "Z")
  weights <- check_weights(weights, n)
  tol <- check_tol(tol)
  check_entry_before_exit(TT, entry)
  # whether Z and W span the same columns, read twice below
  same <- same_design(Z, W)
  candidates <- candidates && followup_option(Z, W, same)

  qtime <- resolve_grid(entry, qtime, ngrid)
  J <- length(qtime)
  position <- grid_position(entry, qtime)
  exit_position <- grid_position(TT, qtime)
  Q <- bin_entries(entry, qtime, position)
  counts <- risk_counts(position, TT, qtime, exit_position)
  check_grid_at_risk(counts$n_risk, qtime, entry, TT)
  # The size is known once the grid is: a fit too large is refused before
  # its censoring weights, an n x J matrix of their own, are built.
  check_result_size(n = n, J = J, pZ = ncol(Z), pW = ncol(W),
                    censoring_weights = is.character(check_ipcw_choice(ipcw)) ||
                      !is.null(default_censoring(ipcw, status, weights, Z, W)))
  # Censoring is decided here, once, on the final grid, from the truncation
  # times before binning (R/censoring.R). Under ipcw = "outcome" a censored
  # subject never leaves the estimator's risk set, so the times at which the
  # subjects leave it differ from the observed exits.
  decided <- decide_censoring(ipcw, status, entry = entry, exit = TT,
                              weights = weights, Z = Z, outcome = outcome, W = W)
  built <- build_censoring(decided$treatment, decided$subjects, weights = weights,
                           qtime = qtime, entry_grid = Q)
  censoring <- diagnose_censoring(built$censoring, decided$subjects, weights, qtime)
  ipcw <- checked_weights(built$censoring, built$ipcw, n, J)
  status <- censoring$status
  risk_exit <- built$risk_exit
  # Every entry on the grid is counted at some grid time; the rest lie after it.
  n_after <- n - sum(counts$n_entry)
  note_after_grid(n_after, qtime)
  n_between <- count_between(entry, risk_exit, Q)

  run <- capture_console(
    call_estimator(risk_exit, Q, qtime, Z, W, weights, ipcw, tol)
  )
  lines <- run$lines
  console <- read_console(lines)
  failed <- console$failed
  if (diagnostics == "console") {
    if (length(lines)) cat(lines, sep = "\n", file = stderr())
    kept <- character()
  } else {
    kept <- lines
    signal_diagnostics(console, qtime, counts$n_risk, min(ncol(Z), ncol(W)))
  }

  fit <- new_qbridge(
    run$value, call = call, Z = Z, W = W, diagnostics = kept, failed = failed,
    inputs = list(risk_exit = risk_exit, Q = Q, Z = Z, W = W, weights = weights,
                  ipcw = ipcw, tol = tol),
    subjects = list(entry = entry, exit = TT, status = status, cluster = cluster),
    counts = counts,
    grid = list(ngrid = if (!is.null(ngrid)) as.integer(ngrid),
                n_after = n_after, n_between = n_between),
    z_terms = z_terms, keep = keep, censoring = censoring, exit_row = exit_position,
    formula_parts = formula_parts)
  warn_coarse_grid(fit)
  warn_entry_probability(fit, same)
  if (!same) fit$first_stage <- warn_weak_proxy(Z, W, weights)
  # A censored fit keeps the curves of the other treatments of its censoring,
  # lean fits of the same data and grid, against which every answer checks
  # the part of its curve beyond the follow-up (R/followup-window.R).
  if (candidates) {
    fit$followup <- followup_candidates(fit, refit = function(method, x) {
      fit_routine(TT = TT, Q = entry, Z = Z, W = W, qtime = qtime, weights = weights,
                  ipcw = method, tol = tol, diagnostics = "summary", call = call,
                  status = status, keep = "coef", outcome = x, candidates = FALSE)
    })
  }
  fit
}

# Bytes of the result: dN, risk_q and dB_int (n x J), B_int (n x (J + 1)),
# dB (J x pZ), B ((J + 1) x pZ), B_numer (pW) and B_denom (pW x pZ).  The
# grid itself is the caller's object and costs nothing new.  Computed in
# doubles: n * J overflows integers on exactly the problems this guards.
result_bytes <- function(n, J, pZ, pW) {
  n <- as.double(n); J <- as.double(J); pZ <- as.double(pZ); pW <- as.double(pW)
  8 * (3 * n * J + n * (J + 1) + J * pZ + (J + 1) * pZ + pW + pW * pZ)
}

# Results above the limit are refused before anything is allocated;
# results above about 1 GB are announced, with their size, before the call.
# With `censoring_weights`, the n x J matrix of censoring weights that
# ipcw = "km" or "outcome" builds (and the fit keeps in its inputs) counts
# too.
check_result_size <- function(n, J, pZ, pW, censoring_weights = FALSE) {
  limit <- getOption("Selvarin.max_result_gb", 4)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
    qbridge_abort(paste0("option Selvarin.max_result_gb must be a single positive number ",
                         "(gigabytes; Inf switches the size guard off)."),
                  "Selvarin.max_result_gb")
  }
  weight_bytes <- function(J) if (censoring_weights) 8 * as.double(n) * J else 0
  bytes <- function(J) result_bytes(n, J, pZ, pW) + weight_bytes(J)
  gb <- bytes(J) / 2^30
  what <- if (censoring_weights) "the result and its censoring weights" else "the result"
  shape <- sprintf("%s subjects x %s grid times%s", format(n, big.mark = ","),
                   format(J, big.mark = ","), if (censoring_weights) {
                     sprintf("; %s GB of it censoring weights",
                             format(signif(weight_bytes(J) / 2^30, 3)))
                   } else "")
  if (gb > limit) {
    qbridge_abort(sprintf(paste0(
      "%s would take %s GB (%s), more than ",
      "the limit of %s GB in option Selvarin.max_result_gb. Use a coarser grid ",
      "with `ngrid`, for example ngrid = %s (entries between grid times are ",
      "counted at the next grid time, so a coarse grid estimates the same B); ",
      "or raise the limit with options(Selvarin.max_result_gb = ...)."),
      what, format(signif(gb, 3)), shape, format(limit),
      format(grid_within(bytes, limit * 2^30, 200))), "qtime")
  }
  if (gb > 1) {
    qbridge_inform(sprintf(paste0("q-bridge fit: %s will take about %s GB (%s); ",
                                  "`ngrid` makes it smaller."),
                           what, format(signif(gb, 3)), shape),
                   class = "qbridge_large_result", arg = "ngrid")
  }
  invisible(gb)
}

# The number of grid times to suggest: `preferred`, or fewer when that many
# would still pass the limit (`bytes` gives the size of J grid times), at
# least 2.
grid_within <- function(bytes, limit_bytes, preferred) {
  if (bytes(preferred) <= limit_bytes) return(preferred)
  per_time <- bytes(2) - bytes(1)
  max(2, floor((limit_bytes - bytes(0)) / per_time))
}

# The console lines of a fit (read_console()) as two conditions: a warning of class
# "qbridge_pinv_failed" naming the failed grid times, and a message of class
# "qbridge_rank_deficient" summarising the rank-deficient grid matrices and
# where the risk sets were too small for full rank. Both inherit
# "qbridge_diagnostics".
signal_diagnostics <- function(console, qtime, n_risk, rank_needed) {
  failed <- console$failed
  n_rank <- console$n_rank
  if (length(failed)) {
    qbridge_warn(describe_failure(failed, qtime), class = "qbridge_pinv_failed",
                 diagnostics = TRUE)
  }
  if (n_rank) {
    small <- which(n_risk < rank_needed)
    where <- if (length(small)) {
      sprintf(paste0(" %d of these grid times %s fewer than %d subjects at risk (%s), ",
                     "too few for a matrix of full rank; a grid that starts later, or ",
                     "a coarser one (`ngrid`), avoids them."),
              length(small), plural(length(small), "has", "have"), rank_needed,
              name_times(qtime[small]))
    } else {
      ""
    }
    others <- n_rank - length(small)
    if (others > 0) {
      where <- paste0(where, if (length(small)) {
        sprintf(paste0(" At the other %d, columns of Z or W are collinear among ",
                       "the subjects at risk, or their weights are zero."), others)
      } else {
        paste0(" Columns of Z or W are collinear among the subjects at risk ",
               "there, or their weights are zero.")
      })
    }
    qbridge_inform(sprintf(paste0(
      "q-bridge fit: the grid matrix was rank-deficient at %d of %d grid times; ",
      "the pseudo-inverse solved it in the least-squares sense.%s ",
      "The estimator's console lines are in $diagnostics of the fit."),
      n_rank, length(qtime), where),
      class = "qbridge_rank_deficient", diagnostics = TRUE)
  }
  invisible()
}

describe_failure <- function(failed, qtime) {
  paste0("q-bridge fit: ", describe_failures(failed, qtime), ". ",
         if (length(failed) == length(qtime)) paste0(
           "Look for weights, censoring weights or covariates so large that their ",
           "products overflow; the estimator's console lines are in $diagnostics ",
           "of the fit.")
         else paste0(
           "coef(), print(), summary(), plot() and as.data.frame() show NA there. ",
           "The console lines are in $diagnostics of the fit."))
}
