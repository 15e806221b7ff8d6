# Censoring through a latent-factor model of the event: ipcw = "latent",
# the class censoring_latent (censoring.R), for fits whose Z and W are
# proxies of an unmeasured factor. The model (R/latent-factor-model.R) gives
# each censored subject's conditional survival beyond its exit,
# P(T > t | entry, proxies, T > X), a mixture over the factor's posterior;
# it replaces the subject's at-risk indicator in the estimator's equations
# (weight 1 before X, that probability from X on; the estimator gets
# TT = Inf), and spreads its mass over the event times in the weighted
# sample (R/latent-spread.R), as under "outcome". What it assumes is
# described once, in the section Censoring of ?qbridge_fit (R/fit.R).

# The proxies and the shared covariates: those the fit kept (`x`, for a
# bootstrap), or split from Z and W. A fit whose proxies cannot identify the
# factor (Z = W) is refused.
censoring_subjects.censoring_latent <- function(treatment, entry, exit, status, ipcw = NULL,
                                                x = NULL, Z = NULL, W = NULL) {
  columns <- if (is.null(x)) latent_columns(Z, W) else x
  if (is.null(columns)) {
    qbridge_abort(paste0(
      "`ipcw = \"latent\"` models the unmeasured factor that the proxies measure, ",
      "and needs proxies of it: at least one column of `Z` that `W` lacks, and ",
      "two such columns of `Z` and `W` in all. Here `Z` and `W` share their ",
      "columns (covariate-induced truncation), where `ipcw = \"outcome\"` is the ",
      "treatment to use."), "ipcw")
  }
  list(entry = entry, exit = exit, status = status, proxies = columns$proxies,
       covariates = columns$covariates)
}

# The model fitted to the subjects or, with `coef` (what a bootstrap
# replicate kept: the number of parameters, then the parameters), rebuilt
# at those parameters; with `weight_matrix` the n x J matrix. A censored
# subject never leaves the estimator's risk set. The settings come with the
# treatment (decide_censoring()).
build_censoring.censoring_latent <- function(treatment, subjects, weights, qtime,
                                             entry_grid = subjects$entry, coef = NULL,
                                             weight_matrix = TRUE) {
  exit <- subjects$exit
  status <- subjects$status
  check_censored_sample("latent", status, weights)
  control <- treatment$control
  if (is.null(control)) control <- latent_factor_control()
  par <- NULL
  if (!is.null(coef)) {
    if (is.na(coef[1L])) {
      qbridge_abort("the latent-factor model of this resample was not fitted.", "ipcw")
    }
    par <- coef[1L + seq_len(coef[1L])]
  }
  model <- latent_factor_fit(subjects$entry, exit, status, subjects$proxies,
                             subjects$covariates, weights, control, par)
  model$time <- sorted_distinct(exit[status == 1 & weights > 0])
  censoring <- new_censoring(treatment, list(
    control = control, status = status, model = model,
    x = list(proxies = subjects$proxies, covariates = subjects$covariates),
    event_weight = as.double(status == 1 & weights > 0)))
  list(censoring = censoring,
       ipcw = if (weight_matrix) latent_factor_weights(model, exit, status, weights, qtime),
       risk_exit = outcome_exit(exit, status))
}

# Conditional survival probabilities, in [0, 1] by construction.
checked_weights.censoring_latent <- function(censoring, ipcw, n, J) ipcw

censoring_horizon.censoring_latent <- function(censoring) max(censoring$model$time)

# A model that did not converge is one of the fit's diagnostics: every
# answer rests on its imputations. So is an effect of the factor on the
# hazard that the data cannot tell from none (warn_weak_effect()), by its
# standard error from the model's information (latent_effect_se(), kept as
# the model's `gamma_se`, which summary() prints). The fit's own model
# only: a bootstrap replicate's is not diagnosed.
diagnose_censoring.censoring_latent <- function(censoring, subjects, weights, qtime) {
  model <- censoring$model
  model$gamma_se <- latent_effect_se(model, subjects$entry, subjects$exit, subjects$status,
                                     subjects$proxies, subjects$covariates, weights,
                                     censoring$control)
  censoring$model <- model
  warn_weak_effect(model)
  if (model$convergence != 0L) {
    qbridge_warn(sprintf(paste0(
      "the latent-factor model of `ipcw = \"latent\"` did not converge in %d ",
      "iterations (largest gradient %.2g per unit weight), so its imputation of the censored subjects, ",
      "and every answer, may be off. Raise its iteration limit, for example ",
      "options(Selvarin.latent_control = list(maxit = %d)), and refit; fewer ",
      "support points or pieces (`support`, `pieces` in the same option) make ",
      "it easier."),
      model$iterations, model$max_gradient, 4L * model$maxit),
      class = "qbridge_latent_convergence", arg = "ipcw", diagnostics = TRUE)
  }
  censoring
}

# A fit warns only when the data cannot tell the factor's effect on the
# hazard from none: its 95% interval from the information reaches 0 (a
# standard error above 1 / 1.96 of the effect), or the information has no
# inverse. Then the factor explains nothing of the event that the model can
# see, and its imputations carry little beyond the baseline. A standard
# error that is merely large is no reason to warn: in designs A, B and D of
# bench/proximal-censoring.R the treatment's curve was right on average at
# n = 500 and 1000 while its relative standard error was 0.15 to 0.7 (it
# says that the curve is noisy, which summary() shows and the bootstrap
# measures). Among those registries the interval reached 0 in none of 24
# at n = 2000 (largest relative error 0.20), none of 24 at 1000 and 2 of
# 22 at 500 (bench/README.md).
latent_unidentified_effect <- function(gamma, se) is.na(se) | 1.96 * se >= abs(gamma)

warn_weak_effect <- function(model) {
  lost <- latent_unidentified_effect(model$gamma, model$gamma_se)
  if (!any(lost)) return(invisible())
  worst <- which(lost)[1L]
  gamma <- model$gamma[worst]
  se <- model$gamma_se[worst]
  figure <- if (is.na(se)) {
    "its information is singular, so it has no standard error"
  } else {
    sprintf("its standard error is %.2g, and the 95%% interval, %.2g to %.2g, holds 0", se,
            gamma - 1.96 * se, gamma + 1.96 * se)
  }
  qbridge_warn(sprintf(paste0(
    "the latent-factor model of `ipcw = \"latent\"` cannot tell the factor's effect ",
    "on the hazard (log hazard ratio %.3g) from none: %s. Its imputation of the ",
    "censored subjects then rests on the baseline hazard more than on the ",
    "proxies. Compare the curve with the other treatments' (fit$followup; ",
    "ipcw = \"outcome\" refits it) and read it with its band from ",
    "qbridge_boot(); more subjects, or proxies with less error, pin the effect ",
    "down."), gamma, figure),
    class = "qbridge_latent_weak", arg = "ipcw", diagnostics = TRUE)
}

censoring_label.censoring_latent <- function(censoring) {
  ", censored subjects spread by the latent-factor model"
}

# What the treatment assumes, and the model's main figures.
describe_censoring.censoring_latent <- function(censoring) {
  model <- censoring$model
  proxies <- colnames(censoring$x$proxies)
  if (is.null(proxies)) proxies <- paste0("proxy ", seq_along(model$sd))
  sprintf(paste0(
    "The latent-factor treatment imputes each censored subject's future from a ",
    "latent-factor model. It assumes that the proxies (%s) measure one ",
    "unmeasured factor with independent Gaussian errors (error SD %s), that the ",
    "event hazard is proportional in that factor (log hazard ratio %s per unit ",
    "of %s%s), and that entry tilts the factor's law. Beyond the longest follow-up ",
    "after entry the curve rests on that model alone."),
    paste(proxies, collapse = ", "), paste(format(model$sd, digits = 3), collapse = ", "),
    paste(format(model$gamma, digits = 3), collapse = ", "), proxies[1L],
    if (is.null(model$gamma_se)) "" else
      sprintf("; standard error %s", paste(format(model$gamma_se, digits = 2), collapse = ", ")))
}

# A replicate keeps its model's parameters, so that its sample can be
# rebuilt without refitting: their number, then the parameters, padded with
# NA to a length that every resample's model fits in (all NA when the
# replicate has no model).
censoring_kept.censoring_latent <- function(treatment, censoring, subjects) {
  size <- latent_parameter_bound(treatment$control, ncol(subjects$proxies),
                                 ncol(subjects$covariates))
  kept <- rep(NA_real_, size + 1L)
  par <- censoring$model$par
  if (!is.null(par)) kept[seq_len(length(par) + 1L)] <- c(length(par), par)
  list(censoring_coef = matrix(kept, size + 1L, 1L))
}

# The most parameters the model can have with `m` proxies and `px` shared
# covariates under the settings `control` (latent_layout() for the largest
# design those allow).
latent_parameter_bound <- function(control, m, px) {
  if (is.null(control)) control <- latent_factor_control()
  control$support + control$spline_df + 2L + 2L * px + 3L * m + m * px +
    control$pieces + 1L + control$effect_groups + px
}
