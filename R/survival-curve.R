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
#' event-free at `t0`, with `n.event` counting the events after `t0`.
#'
#' @section Bootstrap bands:
#' When the fit carries bootstrap bands for the survival curve (from
#' [qbridge_boot()]), the result has the columns `std.err` (the bootstrap
#' standard error of `S(t)`), `lower` and `upper` too.
#'
#' For a curve of all subjects from time 0, the bootstrap keeps
#' the replicates' curves at the fit's distinct event times, or, when there
#' are more than `getOption("Selvarin.survival_band_times", 500)`, at that
#' many of them spread evenly over the quantiles, and at the times given to
#' `qbridge_boot(times = )`. Every curve, the fit's and each replicate's,
#' can only jump at the fit's event times, so the band at a time is the
#' band at any kept time since the last event time; before the first event
#' time the curve is 1 with the band `[1, 1]`.
#'
#' Curves by group and conditional curves get their bands from the
#' replicates that the fit carries: each replicate's weighted sample is
#' rebuilt from the coefficients it kept and its resample, drawn again from
#' its seed, with no refit, and its curves recomputed at every row. This
#' costs about `R` times the curve itself and runs under the
#' [future::plan()] in effect, like the bootstrap. The bands of the
#' quantiles ([quantile.qbridge_survival()]) are read off the curve's bands.
#'
#' A time given in `times` for which no curve was kept is an error of class
#' `"qbridge_survival_no_band"` that shows the call of
#' `qbridge_boot(times = )` that keeps it. At the default times (every event
#' time) the band is `NA` where no curve was kept, which happens only when
#' there are more event times than the option allows; `print()` says so.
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
#' @return A data frame of class `"qbridge_survival"` with the columns that
#'   survfit users read: `time`,
#'   `n.risk` (the subjects at risk just before the time, `Q < t <= X`),
#'   `n.event` (the events at or before the time, counted from the start:
#'   a cumulative count, unlike the events at each time that
#'   [survival::survfit()] gives), `surv`, with bands `std.err`,
#'   `lower` and `upper`, and with `by` the factor `strata`. Counts are of
#'   subjects, whatever their case weights. Attributes (one value per
#'   stratum, named by it): `"n"` the subjects, `"n_events"` the events,
#'   `"ess"` the effective sample size of the weighted sample,
#'   `(sum m)^2 / sum m^2` over the subjects' masses `m`, and `"max_share"`
#'   the largest share of the mass held by one subject. When one subject
#'   holds more than 10% of the mass, the curve rests largely on it, and a
#'   warning of class `"qbridge_mass_concentration"` names it. The curve
#'   keeps its weighted sample (summed within strata) for [summary()],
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
qbridge_survival <- function(fit, times = NULL, by = NULL, start = NULL, data = NULL) {
  check_qbridge_fit(fit)
  check_curve_times(times)
  check_sample_fit(fit, "qbridge_survival()")
  start <- check_start(start)
  strata <- sample_strata(fit, by, data)
  n <- length(fit_exit(fit))
  code <- if (is.null(strata)) rep(1L, n) else strata$code
  n_strata <- if (is.null(strata)) 1L else length(strata$labels)
  exit <- fit_exit(fit)
  status <- fit_status(fit)
  event <- if (is.null(status)) rep(TRUE, n) else status == 1
  entry <- fit_entry(fit)
  asked <- !is.null(times)
  shared <- curve_default_times(fit, exit[event], start)
  held <- lapply(seq_len(n_strata), function(g) {
    if (asked) return(as.double(times))
    curve_default_times(fit, exit[event & code == g], start, shared)
  })
  check_times_after_start(held, start)

  inputs <- fit_curve_inputs(fit)
  support <- sample_support(inputs, unit = code, times = c(unlist(held), start))
  rows <- sample_rows(inputs, support$points, unit = code, sum_units = TRUE)
  if (anyNA(rows$subject_mass)) warn_curve_na(sum(is.na(rows$subject_mass)), fit)
  samples <- stratum_samples(rows, n_strata)
  check_strata_mass(samples, strata$labels)
  check_start_mass(samples, start, strata$labels)
  surv <- lapply(seq_len(n_strata), function(g) stratum_surv(samples[[g]], held[[g]], start))

  labels <- strata$labels
  concentration <- lapply(seq_len(n_strata), function(g) {
    mass <- stats::setNames(rows$subject_mass, rownames(fit$inputs$Z))[code == g]
    warn_mass_concentration(mass, if (is.null(labels)) "the survival curve"
                            else sprintf("the survival curve of %s", labels[g]))
  })
  out <- do.call(rbind, lapply(seq_len(n_strata), function(g) {
    in_g <- code == g
    data.frame(time = held[[g]],
               survival_counts(entry[in_g], exit[in_g], event[in_g], held[[g]], start),
               surv = surv[[g]])
  }))
  rownames(out) <- NULL

  # Bands: a curve of all subjects from time 0 reads those qbridge_boot()
  # kept; curves by group and conditional curves are recomputed from the
  # replicates the fit carries.
  pooled <- is.null(strata) && is.null(start)
  boot <- fit$boot
  bands <- NULL
  if (pooled && !is.null(boot$bands$survival)) {
    out <- cbind(out, survival_band_columns(fit, out$time, out$surv, asked))
    bands <- list(type = boot$type, R = boot$R,
                  R_used = if (!is.null(boot$R_used)) boot$R_used[["survival"]])
  } else if (!pooled && !is.null(boot$replicates)) {
    recipe <- curve_statistic_recipe(held, start, code, n_strata, support$points)
    replay <- boot_replay(fit, recipe, unlist(surv, use.names = FALSE))
    out <- cbind(out, curve_band_columns(replay, out$surv))
    bands <- list(type = boot$type, R = boot$R, R_used = replay$R_used)
  }
  if (!is.null(labels)) out$strata <- factor(rep(labels, lengths(held)), levels = labels)

  after_start <- if (is.null(start)) rep(TRUE, n) else exit > start
  per_stratum <- function(values) stats::setNames(values, labels)
  structure(out, class = c("qbridge_survival", "data.frame"),
            n_events = per_stratum(tabulate(code[event & after_start], n_strata)),
            n = per_stratum(tabulate(code, n_strata)),
            ess = per_stratum(vapply(concentration, `[[`, 0, "ess")),
            max_share = per_stratum(vapply(concentration, `[[`, 0, "max_share")),
            censoring = censoring_method(fit),
            level = if (!is.null(bands)) boot$level,
            bands = bands,
            strata = labels,
            start = start,
            origin = if (is.null(start)) min(entry) else start,
            samples = samples,
            counts = curve_counts(entry, exit, event, code, n_strata),
            rows_asked = asked)
}

# The times of a curve when none are asked for: the distinct event times of
# the stratum (after `start`), at which alone its curve falls. Under
# ipcw = "outcome" a stratum's censored subjects are spread over the event
# times of all subjects, so every stratum takes `shared`, those of all
# subjects; and as the cost grows with their number, at most `max_times` of
# them, at evenly spaced quantiles.
curve_default_times <- function(fit, event_exits, start, shared = NULL,
                                max_times = getOption("Selvarin.curve_times", 2000L)) {
  outcome <- identical(censoring_method(fit), "outcome")
  if (outcome && !is.null(shared)) return(shared)
  times <- sorted_distinct(event_exits)
  if (!is.null(start)) times <- times[times > start]
  if (outcome) quantile_grid(times, max_times) else times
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

check_times_after_start <- function(held, start) {
  if (is.null(start)) return(invisible())
  before <- unlist(held)[unlist(held) < start]
  if (length(before)) {
    qbridge_abort(sprintf(paste0(
      "`times` must be at or after `start` (%s): the curve S(t) / S(t0) is for ",
      "t >= t0; %s %s before it."), format(start), format_times(before[1L]),
      if (length(before) > 1L) sprintf("and %d more lie", length(before) - 1L) else "lies"),
      "times")
  }
  invisible()
}

# A conditional curve divides by S(t0); a stratum with no mass left beyond
# t0 has none.
check_start_mass <- function(samples, start, labels) {
  if (is.null(start)) return(invisible())
  left <- vapply(samples, function(s) stratum_beyond(s, start), 0)
  empty <- which(!is.na(left) & left <= 0)
  if (length(empty)) {
    qbridge_abort(sprintf(paste0(
      "no mass of the sample lies beyond `start` = %s%s, so S(t) / S(t0) is not ",
      "defined there; give an earlier `start`."), format(start),
      if (is.null(labels)) "" else sprintf(" in stratum %s", labels[empty[1L]])),
      "start")
  }
  invisible()
}

# What the curve is made from, for a fit; a bootstrap replicate assembles
# the same list from its resample and refit.
fit_curve_inputs <- function(fit) {
  exit <- fit_exit(fit)
  list(exit = exit, weights = fit$inputs$weights, q = fit_q(fit),
       censoring = fit$censoring %||% list(method = "none", status = fit_status(fit)),
       Z = fit$inputs$Z, B = fit$B, qtime = fit$qtime,
       valid_rows = fit_valid_rows(fit))
}

# The sample of each stratum as its curve reads it: the distinct times of
# its event mass (sorted), the mass at each, and `total`, its whole mass
# (with the censored rows). From rows summed within strata (sample_rows()).
stratum_samples <- function(rows, n_strata) {
  by_unit <- split(seq_along(rows$time), factor(rows$unit, levels = seq_len(n_strata)))
  lapply(by_unit, function(i) {
    ev <- i[rows$event[i]]
    jumps <- distinct_sums(rows$time[ev], rows$mass[ev])
    censored <- sum(rows$mass[i[!rows$event[i]]])
    gone <- sum(jumps$mass)
    list(time = jumps$time, mass = jumps$mass, total = gone + censored)
  })
}

# The distinct values of `time` (sorted) and the sum of `mass` at each.
distinct_sums <- function(time, mass) {
  if (length(time) == 0L) return(list(time = numeric(), mass = numeric()))
  ord <- order(time)
  t <- time[ord]
  first <- c(TRUE, t[-1L] != t[-length(t)])
  list(time = t[first],
       mass = unname(rowsum(mass[ord], cumsum(first), reorder = FALSE)[, 1L]))
}

# The mass of a stratum's sample beyond each of `times`. The mass gone by
# the last time is the sum of all event mass, so a curve that ends at an
# event ends at exactly 0.
stratum_beyond <- function(s, times) {
  gone <- c(0, cumsum(s$mass))
  (gone[length(gone)] - gone[findInterval(times, s$time) + 1L]) + (s$total - sum(s$mass))
}

# S(t) of a stratum's sample, or S(t) / S(start) with `start`; NA when a
# mass is unknown.
stratum_surv <- function(s, times, start = NULL) {
  beyond <- stratum_beyond(s, times)
  if (is.null(start)) beyond / s$total else beyond / stratum_beyond(s, start)
}

# n.risk, the subjects at risk just before each time (Q < t <= X), and
# n.event, the events at or before it (after `start`, with one): counts of
# subjects, whatever their case weights. `entry` is the truncation time
# before any binning to the grid.
survival_counts <- function(entry, exit, event, times, start = NULL) {
  entered <- findInterval(times, sort(entry), left.open = TRUE)
  left <- findInterval(times, sort(exit), left.open = TRUE)
  event_exits <- sort(exit[event])
  before <- if (is.null(start)) 0L else findInterval(start, event_exits)
  data.frame(n.risk = as.integer(entered - left),
             n.event = as.integer(findInterval(times, event_exits) - before))
}

# What summary() needs to count at other times: each stratum's sorted entry,
# exit and event exit times.
curve_counts <- function(entry, exit, event, code, n_strata) {
  lapply(seq_len(n_strata), function(g) {
    in_g <- code == g
    list(entry = sort(entry[in_g]), exit = sort(exit[in_g]),
         event = sort(exit[in_g & event]))
  })
}

warn_curve_na <- function(n_na, fit = NULL) {
  qbridge_warn(sprintf(paste0(
    "%d %s fall at or before a grid time where the fit has no estimate (the ",
    "pseudo-inverse failed there or later), so %s weight q is unknown and the ",
    "survival curve is NA%s"), n_na,
    plural(n_na, "subject's mass", "subjects' masses"), plural(n_na, "its", "their"),
    if (is.null(fit)) "; see fit$failed." else paste0(" at every time. ", explain_failed_curve(fit))),
    class = "qbridge_survival_na")
}

