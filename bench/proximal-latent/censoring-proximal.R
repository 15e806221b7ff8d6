# Censoring in a proximal fit (Z != W): the latent-factor treatment.
#
# Why the other treatments fail there. The estimator's equation at grid time
# s needs 1(T_i > s) for every subject entered by s. With follow-up that ends
# at a study's close, a subject who entered more than the longest follow-up
# before s is never seen at s, so "km" has no support, and "outcome" must
# carry P(T > s | entry, Z, W, T > X) far beyond anything observed for that
# subject. Under the proximal model T depends on (entry, Z, W) only through
# the unmeasured factor U, and that law is a mixture over U's posterior: no
# Cox model in the observed variables holds it, and which misfit is smaller
# changes from one design to the next.
#
# The model. One unmeasured factor U, on a fixed grid of support points
# u_1 < ... < u_K:
#   - proxies: every column of Z or W that varies and is not shared by both
#     (a shared column is an observed covariate x) measures U with its own
#     Gaussian error, P_j = mu_j + lambda_j U + theta_j' x + e_j, the errors
#     independent of each other and of (Q, T) given (U, x). The first column
#     of Z fixes U's origin and scale (mu = 0, lambda = 1).
#   - the event: T given (U, x) has the hazard lambda0(t) exp(gamma_l U +
#     gamma_x' x) in the l-th piece of time, lambda0 constant between cut
#     points; T independent of Q and the proxies given (U, x). The cut
#     points are quantiles of the event times (cut_rule = "events"), or
#     half of them such quantiles up to the median and half evenly spaced
#     in log time beyond (cut_rule = "spread"). With effect_groups = 1 one
#     gamma holds in every piece (proportional hazards in U); with G > 1
#     each of G groups of consecutive pieces has its own.
#   - entry: in the population, the law of U given the entry time Q = q and
#     x is an exponential tilt of a base law, pi_k exp(u_k s(q, x)), with s
#     a natural spline of q, plus x, plus (u, u^2) terms for the value of Q
#     that many subjects share (an entry at the time origin, for instance),
#     and with atom_by_x the x terms apart at that value. This holds when
#     entry has a reverse-time hazard additive in U, as in the simulator's
#     proximal design, up to the shared covariates: off the shared value the
#     entry density carries the factor alpha + beta U + beta_x x, whose log
#     is not additive in U and x, while at the shared value P(Q = q | U, x)
#     is log-linear in both; atom_by_x lets the two differ. The base law is
#     Gaussian with base_df = 0; base_df > 0 makes its log-density a natural
#     spline in u, which two proxies with independent errors identify in
#     principle (Kotlarski); base_df = Inf leaves it free at every support
#     point (a discrete law on the grid, as a nonparametric maximum
#     likelihood estimate would be), which holds a factor of two groups as
#     well as a uniform one. The sample is the population with Q < T, so
#     given Q the factor's law in the sample is that tilt times S(Q | U, x),
#     normalised.
# The fit maximises the likelihood of (proxies, X, status) given (Q, x) in
# the sample, a finite mixture over the support points, by a quasi-Newton
# search on its analytic gradient, run until that gradient vanishes: the
# package's model (R/latent-factor-model.R), which ipcw = "latent" fits.
# What is here is what the study compares it with: the settings of the
# study's rows (latent_factor_fit() below, each a call of the package's
# model), the factor's law chosen by BIC (latent_factor_select()), the
# model's own population curve, and the bridge's curve with any
# conditional survival in place of the model's (the study's oracle). The base law's coefficients carry a ridge penalty
# (a spline law with hard edges, or a free law with empty support points,
# would otherwise drive them to infinity): of total weight 1 by default,
# 0.01 for the free law, added to the log-likelihood's sum over subjects,
# so that its pull on the law against the data's falls as 1/n. The penalty pulls the law towards flat over the
# support grid, which spans the first proxy's 0.5% to 99.5% quantiles and
# so reaches beyond U's own support: it puts mass where U has none, the
# more so the more free coefficients the law has. At weight 1 and
# n = 2000 that alone made the free law 0.01-0.03 too low in design A of
# bench/proximal-censoring.R, and the spline law about half that; at 0.01
# the free law is within noise of the oracle there and in design C.
#
# What it gives. For a censored subject the posterior r_ik of U given all
# that is seen, and so P(T > t | seen, T > X) = sum_k r_ik S(t | u_k) /
# S(X | u_k): the expectation that replaces its at-risk indicator in the
# estimator's equations (exit past the grid, weight 1 before X and that probability
# from X on, as under "outcome"), and the law over which its mass in the
# survival curve is spread. The same model also gives the population curve
# by itself: each subject stands for 1 / S(Q | U, x) subjects of the
# population, averaged over its posterior (latent_factor_population()).
#
# What it assumes beyond the q-bridge's conditions: proxies that measure U
# with independent Gaussian errors, an effect of U on the event hazard that
# is proportional (or constant within each group of pieces), an entry law
# that tilts U's law exponentially in q, and one factor. Beyond the longest follow-up, the event's law for
# early entrants rests on that model alone; see proximal_window().
#
# Where it stands: see bench/proximal-latent/README.md and "Censoring in the
# proximal design" in bench/README.md.

# The package's model with the settings of a study row; its defaults are
# those of the earlier rows (a Gaussian law on 15 points), `ridge` 0.01 for
# the free law and 1 for the others. Returns the package's model with the
# subjects' entry, exit, status and weights, which the functions below read.
latent_factor_fit <- function(entry, exit, status, Z, W, weights = NULL,
                              support = 15L, pieces = 8L, spline_df = 4L,
                              base_df = 0L, effect_groups = 1L, atom_by_x = FALSE,
                              cut_rule = "events", ridge = NULL, maxit = 1000L,
                              gtol = 1e-5) {
  if (is.null(ridge)) ridge <- if (is.infinite(base_df)) 0.01 else 1
  n <- length(exit)
  if (is.null(weights)) weights <- rep(1, n)
  cols <- latent_columns(Z, W)
  if (is.null(cols)) {
    qbridge_abort(paste0(
      "the latent-factor treatment of censoring needs proxies of the unmeasured ",
      "factor in both parts of the model: at least one column of `Z` that is not ",
      "in `W`, and two such columns of `Z` and `W` in all. With Z = W use ",
      "`ipcw = \"outcome\"`."), "Z")
  }
  control <- latent_factor_control(list(
    support = support, pieces = pieces, cut_rule = cut_rule, spline_df = spline_df,
    base_df = base_df, effect_groups = effect_groups, atom_by_x = atom_by_x,
    ridge = ridge, maxit = maxit, gtol = gtol))
  model <- package_model(entry, exit, status, cols$proxies, cols$covariates, weights,
                         control)
  if (model$convergence != 0L) {
    qbridge_warn(sprintf(paste0(
      "the latent-factor model of censoring did not converge in %d iterations ",
      "(largest gradient %.2g per unit weight); its imputations may be off. ",
      "Fewer support points or event-time pieces make it easier."),
      model$iterations, model$max_gradient),
      class = "qbridge_latent_convergence", arg = "ipcw")
  }
  structure(c(model, list(entry = entry, exit = exit, status = status, weights = weights)),
            class = "latent_factor_model")
}

# The package's own fit of the model, which the wrapper above masks here.
package_model <- get("latent_factor_fit", envir = asNamespace("Selvarin"))

# The factor's law: a Gaussian base law fits a factor of one mode with few
# parameters and is the steadier in small samples, but misreads a factor of
# two groups (the proxies then seem to depend on the shared covariates, and
# the event's dependence on the factor is understated); the spline law
# holds both. Both are fitted and the one with the smaller BIC (3 more
# parameters for the spline) is kept; `choice` says which.
latent_factor_select <- function(entry, exit, status, Z, W, weights = NULL,
                                 support = 15L, spline_df = 5L, ...) {
  gauss <- latent_factor_fit(entry, exit, status, Z, W, weights, support = support,
                             base_df = 0L, ...)
  spline <- latent_factor_fit(entry, exit, status, Z, W, weights, support = support,
                              base_df = spline_df, ...)
  n <- if (is.null(weights)) length(exit) else sum(weights > 0)
  total <- if (is.null(weights)) n else sum(weights)
  gain <- 2 * total * (spline$loglik - gauss$loglik)
  keep <- if (gain > (spline_df - 2L) * log(n)) spline else gauss
  keep$choice <- if (identical(keep, spline)) "spline" else "gaussian"
  keep$candidates <- list(gaussian = gauss, spline = spline)
  keep
}

# P(T > t | all that is seen of subject i, T > X_i) for the subjects `i`
# (their X_i <= t assumed) at one time t; latent_cumhaz() is the package's.
model_conditional_surv <- function(model, i, t) {
  gap <- outer(exp(model$lx[i]), drop(latent_cumhaz(model, t))) -
    latent_cumhaz(model, model$exit[i]) * exp(model$lx[i])
  rowSums(model$posterior[i, , drop = FALSE] * exp(-gap))
}

# The n x J weight matrix for the estimator (censored subjects' exits past
# the grid, as proximal_exit() gives): 1, except P(T > qtime[k] | seen,
# T > X_i) for a censored subject at the grid times from its exit on.
latent_factor_weights <- function(model, qtime) {
  spread_weights(function(i, t) model_conditional_surv(model, i, t),
                 model$exit, model$status, model$weights, qtime)
}

# The same for any conditional survival `cond_surv(i, t)`, P(T_i > t | what
# is seen of subject i, T_i > X_i) for subjects i censored by t.
spread_weights <- function(cond_surv, exit, status, weights, qtime) {
  ipcw <- matrix(1, length(exit), length(qtime))
  censored <- which(status == 0 & weights > 0)
  for (k in seq_along(qtime)) {
    i <- censored[exit[censored] <= qtime[k]]
    if (length(i)) ipcw[i, k] <- cond_surv(i, qtime[k])
  }
  ipcw
}

# The exits handed to the estimator: a censored subject stays in its risk
# set at every grid time (its exit is put past the last of them, the grid
# being made of entry times), weighted there by its conditional survival.
proximal_exit <- function(exit, status) {
  exit[status == 0] <- 2 * max(exit) + 1
  exit
}

# The survival curve of the weighted sample of a bridge fit whose censored
# subjects are spread by the latent-factor model: an event at X_i has mass
# q_i(X_i); a subject censored at X_i has mass q_i(u) dF_i(u) over u > X_i,
# F_i its conditional law given all that is seen, with what lies beyond the
# last break kept there (q = 1 after the grid). `B` is the fit's
# (J + 1) x pZ matrix of B+ rows, `Z` its design. S(t) at `times`.
latent_factor_curve <- function(model, B, Z, qtime, times) {
  spread_curve(function(i, t) model_conditional_surv(model, i, t),
               model$exit, model$status, model$weights, B, Z, qtime, times)
}

spread_curve <- function(cond_surv, exit, status, w, B, Z, qtime, times) {
  row <- function(t) findInterval(t, qtime, left.open = TRUE) + 1L
  events <- which(status == 1 & w > 0)
  censored <- which(status == 0 & w > 0)
  breaks <- sort(unique(c(qtime, times, max(exit))))
  # mass of each event, and of the censored subjects in each (b_{l-1}, b_l]
  ev_mass <- w[events] * exp(rowSums(Z[events, , drop = FALSE] *
                                       B[row(exit[events]), , drop = FALSE]))
  before <- rep(1, length(censored))
  piece <- numeric(length(breaks))
  for (l in seq_along(breaks)) {
    b <- breaks[l]
    after <- before
    gone <- exit[censored] < b
    if (any(gone)) after[gone] <- cond_surv(censored[gone], b)
    qb <- exp(drop(Z[censored, , drop = FALSE] %*% B[row(b), ]))
    piece[l] <- sum(w[censored] * qb * (before - after))
    before <- after
  }
  tail <- sum(w[censored] * before)
  total <- sum(ev_mass) + sum(piece) + tail
  vapply(times, function(t) {
    (sum(ev_mass[exit[events] > t]) + sum(piece[breaks > t]) + tail) / total
  }, 0)
}

# The population curve from the latent-factor model alone: the sample is
# the population with Q < T, so (U, Q, x) of a subject stands for
# 1 / S(Q | U, x) of the population; averaged over each subject's posterior.
latent_factor_population <- function(model, times) {
  at_entry <- exp(-latent_cumhaz(model, model$entry) * exp(model$lx))
  mass <- model$posterior / at_entry * model$weights
  total <- sum(mass)
  vapply(times, function(t) {
    sum(mass * exp(-outer(exp(model$lx), drop(latent_cumhaz(model, t))))) / total
  }, 0)
}
