#' Survival curve of the event time from a q-bridge fit
#'
#' In a left-truncated sample a subject is seen only when its truncation time
#' came before its event time, so the events seen are a biased sample of the
#' population. Weighting each subject by its q-bridge value (see
#' [predict.qbridge()]), the inverse of its probability of having entered,
#' undoes that selection. The fit defines a weighted sample of event times
#' that stands for the whole population, free of truncation and censoring,
#' and the curve is its survival function:
#'
#' `S(t) = sum_i w_i m_i(t) / sum_i w_i m_i(-Inf)`,
#'
#' with `w_i` the case weight and `m_i(t)` the mass of subject `i` beyond
#' `t`:
#'
#' * for an event at `X_i`, `m_i(t) = d_i q_i(X_i) 1(X_i > t)`, with `d_i`
#'   the event's censoring weight: `1 / G((X_i - Q_i)-)` for a fit with
#'   `ipcw = "km"`, 1 otherwise;
#' * for a subject censored at `X_i` in a fit with `ipcw = "outcome"`, its
#'   conditional distribution beyond `X_i` under the outcome model, weighted
#'   by `q`: `m_i(t) = [sum_{u_j > X_i} q_i(u_j) 1(u_j > t) (S_i(u_j-) -
#'   S_i(u_j)) + S_i(u_last)] / S_i(X_i)`, where `u_j` are the outcome
#'   model's event times, `u_last` the last of them and
#'   `q_i(u) = exp(Z_i' B+(u))`. Its mass beyond `u_last` stays there, as
#'   censored (the curve does not reach 0 when that mass is positive);
#' * for a censored subject of a fit with `ipcw = "km"`, 0: the events'
#'   weights `d_i` stand in for it.
#'
#' The estimate is the survival function of the event time in the population
#' the truncated sample came from, under quasi-independence of the
#' truncation and event times given the covariates of `Z`, and the
#' assumption of the censoring treatment (see the section Censoring of
#' [qbridge_fit()]). It is the survival function of the weighted sample of
#' [qbridge_sample()]. Without censoring and with `"km"` it costs
#' `O(n pZ + n log n)` beyond the fit. With `"outcome"` it costs
#' `O(n_c (J + m))` for `n_c` censored subjects, `J` grid times and `m`
#' support points of the sample (its times and at most
#' `getOption("Selvarin.sample_support", 2000)` event times): `q` is
#' constant between grid times, so the curve is exact at every time of the
#' curve without visiting every event time. By default such a curve is
#' evaluated at the distinct event times, or, when there are more than
#' `getOption("Selvarin.curve_times", 2000)`, at that many of them at evenly
#' spaced quantiles; `times` gives it anywhere else.
#'
#' @section Follow-up window:
#' A subject is followed for a while after entry: in a registry, until the
#' study's close. At every grid time `s` the estimator's equations need the
#' at-risk status `1(T > s)` of each subject who entered by `s`, and a
#' subject who entered at `Q` is seen at risk at most until `Q + tau`, with
#' `tau` the longest follow-up after entry, `max(TT - Q)`. Up to
#' `t* = min(Q) + tau` every entry time has subjects still followed; beyond
#' `t*` the earliest entrants are seen by nobody, so their at-risk status
#' there comes from the censoring treatment's model alone (the outcome
#' model's Cox model under `ipcw = "outcome"`; under `"km"`, weights that
#' have no support there), and no data can check it. Since `B` at a time
#' accumulates the increments of every later grid time, a model that fills
#' those late indicators wrongly moves the curve before `t*` too: within
#' `t*` is necessary, not sufficient.
#'
#' So a censored fit with proxies (`ipcw = "outcome"` or `"km"` with some
#' subject censored, and `Z` and `W` that differ) keeps, when it is made,
#' the curves of the candidate answers the
#' package has: its own; `ipcw = "outcome"` with the default model (the
#' columns of `Z` that vary); `ipcw = "outcome"` with the varying columns of
#' `Z` and `W` and the entry time; and `ipcw = "km"` where its weights have
#' support (no `"qbridge_censoring_support"`), up to `t*` only, since beyond
#' it no weight stands for the earliest entrants (unless `"km"` is the
#' fit's own treatment). They cost up to three more
#' fits of the same data and grid. `options(Selvarin.followup_spread = TRUE)`
#' keeps them for censored fits with `Z` = `W` too, where the default
#' outcome model is sound under covariate-induced truncation and the check
#' is a cross-check; `FALSE` leaves them out. Every answer built from the fit compares them
#' beyond `t*`, at up to 100 of the event times before the last, and warns
#' (class `"qbridge_beyond_followup"`, a `"qbridge_diagnostics"`) when at
#' some time they are further apart than twice their noise and the terms by
#' which the wide outcome model differs from the default one (the columns
#' of `W` that `Z` lacks, and the entry time) have an effect: their Wald
#' test in the delayed-entry Cox model gives p < 0.05 (not asked when the
#' fit's own treatment is `"km"`). With those terms at 0 the two models are
#' one, and their curves differ only by the noise of the coefficients,
#' which the figure below leaves out. The warning names `t*`, the largest
#' disagreement, the noise and the test. The noise is the bootstrap standard
#' error of the fit's curve when the fit carries the bands of its curve
#' ([qbridge_boot()]); otherwise the binomial standard error
#' `sqrt(S (1 - S) / ess)`, with `ess` the effective sample size of the
#' weighted sample and `S` held within `[0.05, 0.95]`. That figure leaves
#' out the noise of the bridge and of the outcome model, so it is smaller
#' than the curve's own standard error; since the candidates come from the
#' same data, their differences are less noisy than either curve, and it is
#' their yardstick.
#'
#' The curve of all subjects then has three more columns: `identified`
#' (`TRUE` up to `t*`), and `spread.low` and `spread.high`, the range of the
#' candidates at the time (the fit's own curve at the time itself, the
#' others at the last of their kept times at or before it). `print()` shows
#' the range in one column, `candidates`, marked `+` beyond `t*`, and a line
#' on the window; so do `print()` and `summary()` of the fit. Where the
#' warning fires, report the curve up to `t*` and the candidates' range
#' beyond it. With proxies of a factor that also drives the event (the
#' section Proxies of [qbridge()]) none of the candidates is justified
#' beyond the follow-up: in the simulator's proximal registries (follow-up
#' after entry at most 2 years, entries over 10) the default outcome model
#' errs by +0.02 to +0.06 and `"km"` has no support; the vignette
#' `"proxies"` gives the figures.
#'
#' @section Groups and conditional curves:
#' With `by`, one curve per stratum, in the rows of the column `strata`: the
#' survival function of the weighted sample of that stratum's subjects.
#' Every subject keeps the weights `q` of the one fit; the strata only say
#' whose mass makes each curve. The truncation model of the fit should hold
#' the variables that truncation depends on; the `by` variable need not be
#' among them. By default each curve is given at its own event times; under
#' `ipcw = "outcome"`, whose censored subjects are spread over the event
#' times of all subjects, at those of all subjects.
#'
#' With `start = t0`, `S(t) / S(t0)` for `t >= t0`: the curve among those
#' event-free at `t0`, with `n.event` and `cum.event` counting the events
#' after `t0`. Its attributes and print count, as [survival::survfit()]
#' with `start.time` does, those followed past `t0` (`"records"`) and those
#' at risk at `t0`, entered by then (`"n"`); its effective sample size is
#' that of the mass beyond `t0`.
#'
#' @section Doubly robust curve:
#' With `method = "dr"`, each subject contributes
#' `U_s = nu_s(T) q(T) + a_s(Q) - sum_{Q <= g_k < T} a_s(g_k) lambda_k`,
#' with `nu_s(t) = 1(t > s)`, the reverse-time hazard of entry
#' `lambda_k = 1 - q(g_{k+1}) / q(g_k)` at the grid times where it is at
#' risk, and `a_s(v) = P(s < T <= v | z) / {S(v | z) P(Q < v | z)}`; and
#' `S(s) = sum w U_s / sum w U_1`. The first term is the weighted sample's
#' own; the rest has mean zero when the truncation model
#' `P(Q < t | z) = exp(-z'B+(t))` is right, and cancels the first term's bias
#' when the event model `S(t | z)` is right. So, without censoring, the
#' curve is consistent when either model is right. The event model is a
#' delayed-entry Cox model of the event time: the fit's outcome model under
#' `ipcw = "outcome"`, else one fitted on the columns of `Z` that vary
#' (`attr(, "event_model")` holds its coefficients). It needs a fit whose
#' equations' covariates `W` are its `Z`, and refuses others: with proxies
#' `exp(Z'B)` is no model of the entry probability.
#'
#' With censoring (`ipcw = "outcome"`), a censored subject's term is its
#' expectation under the outcome model given its event-free follow-up. The
#' curve is then consistent when the outcome model is right, whatever the
#' truncation model; when only the truncation model is right, the censored
#' subjects' terms are biased by the outcome model's error, as the weights'
#' own curve is under `"outcome"` (the bridge itself is fitted with that
#' fill). What is left is protection against a wrong truncation model.
#'
#' The influence function's `std.err` takes in the estimation of both
#' models, fitted from the same subjects. `B` is fitted by a recursion over
#' the grid whose linearisation gives each subject's influence on every row
#' of `B`, and the curve's derivative in `B` carries it to the curve. The
#' event model, a delayed-entry Cox model, moves with each subject through
#' its coefficients (score and information over delayed-entry risk sets)
#' and Breslow's baseline; the curve's derivatives in them carry that to the
#' curve, through the terms the model fills in and, under `ipcw =
#' "outcome"`, through the censoring weights it gives the bridge. Without
#' censoring and with the truncation model right the event model's part
#' vanishes to first order; under censoring it does not, even when both
#' models are right. An event model given from outside is held. In
#' `bench/dr-se.R` (n = 1000, S(1), 100 sets) the mean `std.err` is 0.97,
#' 0.94 and 0.93 of the curve's spread with the bridge fitted and the event
#' model right, wrong and known, or wrong and fitted (0.96, 0.88 and 0.77
#' with the bridge held), its 95% intervals covering 0.92-0.93 of the time;
#' with both models fitted and right it is 0.96 of the spread without
#' censoring (coverage 0.92) and 0.90 under registry censoring (coverage
#' 0.93; 0.69 and 0.82 with the event model held).
#'
#' Spread. Given the event time and `z`, the augmentation has mean zero
#' under a right truncation model and so is uncorrelated with the first
#' term: with both models right the curve spreads more than the weighted
#' sample's would with the true entry probabilities. It spreads as the
#' weights do with a saturated truncation model, and more than the weights
#' with a restricted one such as the bridge's additive model (1.1-1.3
#' times at n = 1000-5000 in `bench/dr-study.R`). That is the price of the
#' protection against a wrong truncation model.
#'
#' Where it is not reliable. The terms grow as `1 / {S(v | z) P(Q < v | z)}`.
#' Where subjects can enter late with a high hazard (a registry whose
#' entries span many times the event times' scale, as `registry_sim`), the
#' estimating functions keep their mean but most of their variance lies in
#' subjects too rare to be drawn: on `registry_sim`'s design one subject in
#' 1,300 carries 89% of it, and the curve's standard error is about 0.9 at
#' n = 1,500 even with both models known (0.036 at 10^6). The curve is then
#' far off, and its `std.err` says so only by chance. A warning of class
#' `"qbridge_dr_heavy_tail"` says so when the mean square of the
#' augmentation that the two models imply is more than 4 times what the
#' sample shows, or when one subject holds more than 10% of the terms'
#' sizes (then also of class `"qbridge_mass_concentration"`, naming it);
#' use the weights' curve there.
#'
#' Without bootstrap replicates, `lower` and `upper` are the 95% limits
#' from the influence function's `std.err`, formed on the log(-log) scale
#' as the weights' curve forms its normal bands, so that they stay within
#' `[0, 1]` (where the curve itself steps outside (0, 1), `surv -/+ 1.96
#' std.err` cut to `[0, 1]`). The curve need not be monotone, nor stay within
#' `[0, 1]` in small samples. The curve costs one pass over the grid,
#' `O(n pZ J)`, plus `O(n)` a time; its `std.err` costs `O(n pZ J)` a time
#' more (passes over the subjects with products of `n x J pZ` matrices, and
#' for the event model of `n x J`), the bridge's pieces of which are kept
#' between a fit's answers when they fit in `Selvarin.replay_cells` values.
#' Beyond `getOption("Selvarin.dr_se_work", 2e9)` multiply-adds in all, the
#' models' part is computed at as many rows as that allows (at least 20,
#' evenly spread, with the first and the last), and between them the ratio
#' of `std.err` to the standard error with both models held is
#' interpolated linearly in time (within 4% of the exact one, median 0.2%,
#' with 20 of 700 rows on `bench/dr-study.R`'s censored design at n =
#' 1,500 and 200 grid times). Give `times`, or fit on a
#' coarser grid (`ngrid`), to have it exact at every row.
#'
#' A fit that carries bootstrap replicates ([qbridge_boot()]) gives the
#' curve bootstrap bands instead: every replicate's curve is recomputed with
#' its own truncation model (the `B` it kept) and its own event model,
#' refitted to its resample (under `ipcw = "outcome"`, the outcome model at
#' the coefficients the replicate fitted), so the bands hold the estimation
#' of both models, as the influence function does. `std.err` is
#' then the replicates' standard deviation; percentile limits are cut to
#' `[0, 1]` (a replicate's curve can step outside it where its terms are
#' uneven), normal ones formed as above. This costs `R` times the curve, in
#' blocks of rows as for the weights' curve, under the [future::plan()] in
#' effect. [median()] and [quantile()] of the curve are read at its rows,
#' with the band where its limits fall to `1 - p` (`NA`, with a warning of
#' class `"qbridge_quantile_rows"`, for a curve at `times` you named, between
#' which its fall is unknown); [qbridge_rmst()] with
#' `method = "dr"` gives its restricted means.
#'
#' @section Bootstrap bands:
#' When the fit carries bootstrap bands for the survival curve (from
#' [qbridge_boot()]), the result has the columns `std.err` (the bootstrap
#' standard error of `S(t)`), `lower` and `upper` too.
#'
#' Every curve gets its bands from the replicates that the fit carries:
#' each replicate's weighted sample is rebuilt from the coefficients it kept
#' and its resample, drawn again from its seed, with no refit, and its curves
#' recomputed at every row. This costs about `R` times the curve itself and
#' runs under the [future::plan()] in effect, like the bootstrap, with
#' `identical()` bands under every plan. A curve of many rows is rebuilt in
#' blocks of rows, so that the replicates' values held at once stay within
#' `getOption("Selvarin.replay_cells", 2e7)`; each block costs the `R`
#' rebuilds again. The bands of the quantiles
#' ([quantile.qbridge_survival()]) are read off the curve's bands.
#'
#' A curve of all subjects from time 0 has a faster path: the bootstrap
#' itself keeps the replicates' curves at the times of the default curve
#' (unless `R` times their number exceeds
#' `getOption("Selvarin.replay_cells", 2e7)`; then at
#' `getOption("Selvarin.survival_band_times", 500)` of the event times
#' spread evenly over the quantiles), and at the times given to
#' `qbridge_boot(times = )`. Every curve, the fit's and each replicate's, can
#' only jump at the fit's event times, so the band at a time is the band at
#' any kept time since the last event time; before the first event time the
#' curve is 1 with the band `[1, 1]`. When those kept curves give the band
#' at every row, the curve reads them and rebuilds nothing. Name the times
#' you will report in `qbridge_boot(times = )` to take this path on a fit
#' with many event times.
#'
#' A pointwise band that rests on few events can cover the true curve far
#' less often than its level says (the vignette "From the q-bridge to the
#' survival curve" gives figures). `print()` marks with `*` the times with
#' fewer than 5 events at or before them, or after them.
#'
#' @param fit A fit from [qbridge()] or [qbridge_fit()]: without censoring,
#'   or with `ipcw = "outcome"` or `ipcw = "km"`.
#' @param times Times at which to evaluate the curve; `NULL` (the default)
#'   for the distinct event times (of each stratum, after `start`; of all
#'   subjects, and at most `Selvarin.curve_times` of them, with
#'   `ipcw = "outcome"`).
#' @param by `NULL` for one curve of all subjects, or the groups to compare:
#'   a one-sided formula such as `~ sex` or `~ sex + stage`, or the name of
#'   a variable, such as `"sex"`. Its variables are taken from the fit
#'   (the variables of its formula) or from `data`.
#' @param start `NULL`, or a time `t0`: the curve `S(t) / S(t0)` among those
#'   event-free at `t0`.
#' @param data `NULL`, or the data frame the fit was made from, for
#'   variables of `by` that the fit's formula does not hold (rows matched by
#'   row name).
#' @param method `"weights"` (the default): the survival function of the
#'   weighted sample, as above. `"dr"`: the doubly robust curve (see the
#'   section Doubly robust curve), for fits whose `W` is `Z`.
#' @return A data frame of class `"qbridge_survival"`, one row per time
#'   (sorted, each once; by stratum with `by`), with the columns that
#'   [survival::summary.survfit()] gives under the same names and meanings:
#'   `time`, `n.risk` (the subjects at risk just before the time,
#'   `Q < t <= X`, taken at the first exit at or after it, as survfit
#'   takes it), `n.event` (the events since the previous row; for the
#'   first, since the start of follow-up, or after `start`), `surv`, with
#'   bands `std.err` (the bootstrap standard error of `surv`), `lower` and
#'   `upper`, and with `by` the factor `strata`; and the package's own
#'   `cum.event`, the events at or before the time (after `start`), and,
#'   for the curve of all subjects of a censored fit, `identified`,
#'   `spread.low` and `spread.high` (see the section Follow-up window). Under
#'   case weights `n.risk`, `n.event`, `cum.event` and `"n_events"` are sums
#'   of the weights, as `survfit(weights = )` gives them; without, counts of
#'   subjects. Attributes (one value per
#'   stratum, named by it): `"n"` the subjects (with `start`, those at risk
#'   at `t0`, weighted as survfit's `n.start`), `"records"` with `start`
#'   the subjects followed past it,
#'   `"n_events"` the events (after `start`), `"ess"` the effective sample
#'   size of the weighted sample, `(sum m)^2 / sum m^2` over the subjects'
#'   masses `m` (beyond `start`), and `"max_share"` the largest share of the
#'   mass held by one subject. When one subject
#'   holds more than 10% of the mass, the curve rests largely on it, and a
#'   warning of class `"qbridge_mass_concentration"` names it, one for each
#'   such stratum. The fit's own diagnostics (`fit$warnings`, for example
#'   `"qbridge_censoring_support"`) are raised again, once per call.
#'   Attribute `"diagnostics"` keeps the warnings of both kinds that the call
#'   raised; [quantile()] and [median()] raise them again and keep them.
#'   `"followup"` holds the fit's candidates (`start`, that is `t*`; `times`
#'   and `curves`, one column per candidate, the fit's own first;
#'   `excluded`, the candidates left out and why). The
#'   curve keeps its weighted sample (summed within strata) for [summary()],
#'   [quantile()] and [median()].
#' @seealso [print.qbridge_survival()] for print, summary, plot and the
#'   tidiers; [quantile.qbridge_survival()]; [qbridge_rmst()];
#'   [qbridge_sample()]; [predict.qbridge()].
#' @examples
#' # Without censoring
#' fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
#' qbridge_survival(fit, times = c(1, 2, 5))
#' 
#' # Channing House: ages (in months) at entry and exit, 62% censored
#' if (requireNamespace("survival", quietly = TRUE) &&
#'     requireNamespace("boot", quietly = TRUE)) {
#'   ch <- subset(boot::channing, exit > entry)
#'   fit <- qbridge(survival::Surv(entry, exit, cens) ~ sex | sex, data = ch,
#'                  ipcw = "outcome")
#'   s <- qbridge_survival(fit)
#'   print(s)
#'   plot(s, km = fit, xlab = "Age (months)")
#' }
#'
#' # Curves by group, and among those event-free at 2 years
#' fit <- qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x,
#'                data = registry_sim, ipcw = "outcome", ngrid = 50)
#' qbridge_survival(fit, times = c(1, 3, 5), by = ~ z)
#' qbridge_survival(fit, times = c(3, 5), start = 2)
#' @export
qbridge_survival <- function(fit, times = NULL, by = NULL, start = NULL, data = NULL,
                             method = c("weights", "dr")) {
  check_qbridge_fit(fit)
  check_curve_times(times)
  start <- check_start(start)
  method <- check_choice(method, c("weights", "dr"), "method")
  if (method == "dr") return(survival_dr_answer(fit, times, by, start, data))
  a <- answer_start(fit, "qbridge_survival()", by, data)
  code <- a$code
  n_strata <- a$n_strata
  labels <- a$labels
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  event <- if (is.null(status)) rep(TRUE, a$n) else status == 1
  entry <- fit_entry(fit)
  asked <- !is.null(times)
  shared <- curve_default_times(fit$censoring, exit[event], start)
  held <- lapply(seq_len(n_strata), function(g) {
    if (asked) return(sorted_distinct(as.double(times)))
    curve_default_times(fit$censoring, exit[event & code == g], start, shared)
  })
  check_times_after_start(held, start)

  a <- answer_rows(a, times = c(unlist(held), start))
  samples <- stratum_samples(a$rows, n_strata)
  check_strata_mass(samples, labels)
  check_start_mass(samples, start, labels)
  recipe <- curve_recipe(held, start, code, n_strata, a$support$points)
  surv <- curve_surv(samples, held, start)
  # a conditional curve rests on the mass beyond t0 alone
  a <- answer_diagnose(a, "the survival curve",
                       mass = mass_beyond(a$inputs, a$rows$subject_mass, start))

  weights <- case_weights(fit)
  counts <- curve_counts(entry, exit, event, code, n_strata, weights)
  out <- do.call(rbind, lapply(seq_len(n_strata), function(g) {
    data.frame(time = held[[g]], curve_counts_at(counts[[g]], held[[g]], start),
               surv = surv[seq_along(held[[g]]) + sum(lengths(held)[seq_len(g - 1L)])])
  }))
  rownames(out) <- NULL

  # Bands: a curve of all subjects from time 0 reads those qbridge_boot()
  # kept when it kept one in the interval of every row (its fast path);
  # every other curve is recomputed from the replicates the fit carries.
  boot <- fit$boot
  kept <- if (is.null(labels) && is.null(start)) kept_band_rows(boot, fit, out$time)
  bands <- NULL
  if (!is.null(kept) && !anyNA(kept[!is.na(out$surv)])) {
    out <- cbind(out, survival_band_columns(boot$bands$survival, kept, out$surv))
    bands <- list(type = boot$type, R = boot$R, R_used = boot$R_used[["survival"]])
  } else if (!is.null(boot$replicates)) {
    replay <- curve_replay(fit, held, start, code, n_strata, a$support$points, surv)
    out <- cbind(out, curve_band_columns(replay, out$surv))
    bands <- list(type = boot$type, R = boot$R, R_used = replay$R_used)
  }
  if (!is.null(labels)) out$strata <- factor(rep(labels, lengths(held)), levels = labels)
  # the window and the candidates' range, for the curve of all subjects
  followup <- if (is.null(labels) && is.null(start)) fit$followup
  if (!is.null(followup)) out <- cbind(out, followup_columns(followup, out$time, out$surv))

  # with `start`, those followed past t0 (`records`, subjects) and those at
  # risk at t0, entered by then and followed past it (`n`, weighted under
  # case weights), as survfit(start.time =) counts them
  after_start <- if (is.null(start)) rep(TRUE, a$n) else exit > start
  at_start <- if (is.null(start)) after_start else after_start & entry <= start
  per_stratum <- function(values) stats::setNames(values, labels)
  structure(out, class = c("qbridge_survival", "data.frame"),
            n_events = per_stratum(curve_total_events(counts, start)),
            n = per_stratum(stratum_sums(at_start, code, n_strata, if (!is.null(start)) weights)),
            records = per_stratum(tabulate(code[after_start], n_strata)),
            ess = per_stratum(vapply(a$mass, `[[`, 0, "ess")),
            max_share = per_stratum(vapply(a$mass, `[[`, 0, "max_share")),
            censoring = fit$censoring$method,
            level = if (!is.null(bands)) boot$level,
            bands = bands,
            strata = labels,
            start = start,
            origin = if (is.null(start)) min(entry) else start,
            samples = samples,
            counts = counts,
            stratum_of = if (!is.null(labels)) code,
            rows_asked = asked,
            followup = followup,
            diagnostics = a$diagnostics)
}

# The curve as a statistic of the sample, which the fit's replicates
# recompute for a curve by group or a conditional curve: the curve of every
# stratum at its times `held` (S(t) / S(start) with `start`), from the
# sample summed within the strata `code` on `support`.
curve_recipe <- function(held, start, code, n_strata, support) {
  new_recipe(curve_statistic, support = support, unit = code, sum = TRUE,
             extra = list(held = held, start = start, n_strata = n_strata),
             length = sum(lengths(held)))
}

curve_statistic <- function(rows, idx, extra) {
  curve_surv(stratum_samples(rows, extra$n_strata), extra$held, extra$start)
}

# The curves of the strata's samples at their times, one vector.
curve_surv <- function(samples, held, start) {
  unlist(lapply(seq_along(held), function(g) {
    stratum_surv(samples[[g]], held[[g]], start)
  }), use.names = FALSE)
}

# The bands of the curves of every stratum at their times `held`, from the
# replicates the fit carries (answer_replay()), `estimate` being the curves'
# values in the order of the strata. Every replicate's curves are stacked,
# R values per row, so a curve of many rows is replayed in blocks of rows
# of at most `max_cells` values in all: each block costs R rebuilds of the
# sample, and gives its rows the same numbers as one replay of them all.
curve_replay <- function(fit, held, start, code, n_strata, support, estimate,
                         max_cells = getOption("Selvarin.replay_cells", 2e7)) {
  per_block <- max(1L, floor(max_cells / fit$boot$R))
  row <- seq_along(estimate)
  stratum <- rep(seq_len(n_strata), lengths(held))
  position <- sequence(lengths(held))
  parts <- lapply(split(row, ceiling(row / per_block)), function(i) {
    part <- lapply(seq_len(n_strata), function(g) held[[g]][position[i][stratum[i] == g]])
    recipe <- curve_recipe(part, start, code, n_strata, support)
    answer_replay(fit, recipe, estimate[i])
  })
  out <- parts[[1L]]
  for (name in c("estimate", "lower", "upper", "se")) {
    out[[name]] <- unlist(lapply(parts, `[[`, name), use.names = FALSE)
  }
  out$R_used <- min(vapply(parts, `[[`, 0L, "R_used"))
  out
}

check_curve_times <- function(times) {
  if (!is.null(times) &&
      (!is.numeric(times) || length(times) == 0L || anyNA(times))) {
    qbridge_abort("`times` must be NULL or a numeric vector of times with no NA.", "times")
  }
  invisible()
}

check_start <- function(start) {
  if (is.null(start)) return(NULL)
  if (!is.numeric(start) || length(start) != 1L || !is.finite(start)) {
    qbridge_abort(paste0("`start` must be NULL or a single finite time t0, for the ",
                         "curve among those event-free at t0."), "start")
  }
  as.double(start)
}

# A conditional curve divides by S(t0) and falls only at the sample's
# events after t0: a stratum with no event mass beyond t0 has no curve
# there, whatever mass it has left. Under ipcw = "outcome" that mass is the
# censored subjects' beyond the outcome model's last event time, which
# says nothing of when their events happen; the curve would stay at 1.
check_start_mass <- function(samples, start, labels) {
  if (is.null(start)) return(invisible())
  left <- vapply(samples, function(s) sum(s$mass[s$time > start]), 0)
  empty <- which(!is.na(left) & left <= 0)
  if (length(empty) == 0L) return(invisible())
  g <- empty[1L]
  s <- samples[[g]]
  events <- s$time[s$mass > 0]
  last <- if (length(events)) max(events)
  where <- if (is.null(labels)) "" else sprintf(" in stratum %s", labels[g])
  tail <- s$total - sum(s$mass)
  qbridge_abort(paste0(sprintf(paste0(
    "no event of the weighted sample lies after `start` = %s%s (%s), so S(t) / S(t0) ",
    "is not estimated there"), format_times(start), where,
    if (is.null(last)) "it has no event" else sprintf("its last is at %s", format_times(last))),
    if (!is.na(tail) && tail > 0) paste0(
      ": the mass left beyond it is that of censored subjects after the outcome ",
      "model's last event time, which does not say when their events happen") else "",
    if (is.null(last)) "; leave that stratum out, or leave out `start`."
    else sprintf("; give a `start` before %s.", format_times(last))), "start")
}

# Each subject's mass beyond `start` in the sample of `inputs`, whose whole
# masses are `subject_mass`; those masses without `start`. Under
# ipcw = "outcome" a subject censored before t0 has part of its spread
# beyond it: the spread laid on a support of t0 alone is exact there.
mass_beyond <- function(inputs, subject_mass, start) {
  if (is.null(start)) return(subject_mass)
  rows <- sample_rows(inputs, start, totals = FALSE)
  beyond <- rows$time > start
  out <- numeric(length(subject_mass))
  if (!any(beyond)) return(out)
  sums <- rowsum(rows$mass[beyond], rows$unit[beyond])
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}
