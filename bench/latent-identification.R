# Why the latent-factor treatment can go far off in a small registry, and
# how to see it in the fit.
#
#   Rscript bench/latent-identification.R one [n] [design] [seed]
# fits the model to one registry (design A, n = 800, seed 11 by default:
# simulate_proximal(800, "A", seed = 11)) from its own start and from 8
# random ones, profiles the log-likelihood in the factor's effect gamma
# (the others maximised at each value), and gives the bridge's curve with
# gamma held at a few values of that profile: a local optimum shows as
# starts that end higher, weak identification as a flat profile over which
# the curve moves.
#
#   Rscript bench/latent-identification.R se <file.rds> [out.rds]
# refits the model on the registries of a study file of
# proximal-censoring.R (the same designs and seeds draw the same data) and
# records gamma and its standard error from the observed information
# (latent_effect_se()), beside each registry's error of the "latent" curve.
library(Selvarin)
pkg <- asNamespace("Selvarin")
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1] else "one"
cat(sprintf("%s, R %s, load %s\n", Sys.info()[["nodename"]], getRversion(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))

model_parts <- function(d, control = pkg$latent_factor_control()) {
  cols <- pkg$latent_columns(cbind(1, z = d$z), cbind(1, w = d$w))
  w <- rep(1, nrow(d))
  design <- pkg$latent_design(d$Q, d$TT, d$status, cols$proxies, cols$covariates, w, control)
  list(cols = cols, w = w, control = control, design = design,
       layout = pkg$latent_layout(design))
}

# The penalised log-likelihood per unit weight maximised with gamma held
# at `g` (nlminb with equal bounds on it), from `start`.
profile_at <- function(g, start, parts) {
  d <- parts$design
  ridge <- parts$control$ridge
  gi <- match("gamma", names(parts$layout))
  gi <- sum(parts$layout[seq_len(gi - 1L)]) + 1L
  start[gi] <- g
  lower <- replace(rep(-Inf, length(start)), gi, g)
  upper <- replace(rep(Inf, length(start)), gi, g)
  f <- function(p) -pkg$latent_evaluate(p, d, FALSE, ridge = ridge)$value
  gr <- function(p) replace(-pkg$latent_evaluate(p, d, TRUE, ridge = ridge)$gradient, gi, 0)
  opt <- stats::nlminb(start, f, gr, lower = lower, upper = upper,
                       control = list(iter.max = 2000, eval.max = 4000, rel.tol = 1e-12))
  list(value = -opt$objective, par = opt$par)
}

if (mode == "one") {
  n <- if (length(args) >= 2) as.integer(args[2]) else 800L
  design <- if (length(args) >= 3) args[3] else "A"
  seed <- if (length(args) >= 4) as.integer(args[4]) else 11L
  d <- pkg$simulate_proximal(n, design, seed = seed)
  truth <- attr(d, "truth")
  times <- vapply(c(0.85, 0.7, 0.5, 0.3, 0.15), function(p) {
    stats::uniroot(function(t) truth$surv(t) - p, c(1e-6, 200))$root
  }, 0)
  parts <- model_parts(d)
  ctrl <- parts$control
  fit <- pkg$latent_factor_fit(d$Q, d$TT, d$status, parts$cols$proxies, parts$cols$covariates,
                              parts$w, ctrl)
  total <- nrow(d)
  cat(sprintf("design %s, n = %d, seed %d: gamma %.3f (true %.2f), log-likelihood %.2f, %d iterations\n",
              design, n, seed, fit$gamma, truth$parameters$gamma, total * fit$loglik,
              fit$iterations))
  se <- pkg$latent_effect_se(fit, d$Q, d$TT, d$status, parts$cols$proxies,
                            parts$cols$covariates, parts$w, ctrl)
  cat(sprintf("standard error of gamma from the information: %.3f\n", se))
  set.seed(1)
  start0 <- pkg$latent_start(parts$design)
  gi <- sum(parts$layout[seq_len(match("gamma", names(parts$layout)) - 1L)]) + 1L
  starts <- t(vapply(1:8, function(k) {
    s <- start0 + stats::rnorm(length(start0), sd = 0.5)
    s[gi] <- stats::runif(1, 0, 1.6)
    o <- pkg$latent_optimise(s, parts$design, ctrl$ridge, ctrl$maxit, ctrl$gtol)
    c(loglik_gain = total * (pkg$latent_evaluate(o$par, parts$design, FALSE,
                                                 ridge = ctrl$ridge)$value - fit$loglik),
      gamma = o$par[gi], converged = o$convergence == 0L)
  }, numeric(3)))
  cat("\n8 random starts: total log-likelihood minus the fit's, gamma\n")
  print(round(starts, 4))
  grid <- sort(c(fit$gamma, seq(0.5, 1.2, by = 0.1)))
  prof <- t(vapply(grid, function(g) {
    p <- profile_at(g, fit$par, parts)
    c(gamma = g, loglik_drop = total * (fit$loglik - p$value))
  }, numeric(2)))
  cat("\nprofile: the total log-likelihood's drop with gamma held (1.92 bounds a 95% interval)\n")
  print(round(prof, 3))
  # the curve with gamma held: the search replaced by the profile's
  orig <- pkg$latent_optimise
  held <- NULL
  unlockBinding("latent_optimise", pkg)
  assign("latent_optimise", function(start, d, ridge, maxit, gtol) {
    out <- orig(start, d, ridge, maxit, gtol)
    if (is.null(held)) return(out)
    p <- profile_at(held, out$par, list(design = d, control = list(ridge = ridge),
                                        layout = pkg$latent_layout(d)))
    list(par = p$par, iterations = out$iterations, gradient = 0, convergence = 0L)
  }, pkg)
  cat("\nthe curve's error at the times where S is 0.85 ... 0.15, gamma held\n")
  for (g in list(NULL, 0.6, 0.7, 0.8, 0.9)) {
    held <- g
    f <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ngrid = 400))
    s <- suppressWarnings(qbridge_survival(f, times = times))$surv
    cat(sprintf("gamma %-6s %s\n", format(f$censoring$model$gamma, digits = 3),
                paste(sprintf("%+.3f", s - truth$surv(times)), collapse = " ")))
  }
  for (law in list(list(base_df = 0), list(base_df = 4), list(support = 10L))) {
    options(Selvarin.latent_control = law)
    held <- NULL
    f <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z | w, data = d, ngrid = 400))
    s <- suppressWarnings(qbridge_survival(f, times = times))$surv
    cat(sprintf("%-12s gamma %.3f: %s\n", paste(names(law), unlist(law)),
                f$censoring$model$gamma,
                paste(sprintf("%+.3f", s - truth$surv(times)), collapse = " ")))
  }
} else {
  source("bench/proximal-censoring.R")
  runs <- readRDS(args[2])
  out_file <- if (length(args) >= 3) args[3] else NULL
  sets <- unique(runs[runs$method == "latent", c("design", "n", "seed")])
  rows <- lapply(seq_len(nrow(sets)), function(i) {
    s <- sets[i, ]
    d <- simulate_design(s$n, s$design, s$seed)
    parts <- model_parts(d)
    m <- pkg$latent_factor_fit(d$Q, d$TT, d$status, parts$cols$proxies, parts$cols$covariates,
                              parts$w, parts$control)
    se <- pkg$latent_effect_se(m, d$Q, d$TT, d$status, parts$cols$proxies,
                              parts$cols$covariates, parts$w, parts$control)
    r <- runs[runs$method == "latent" & runs$design == s$design & runs$seed == s$seed, ]
    err <- r$estimate - r$truth
    data.frame(design = s$design, n = s$n, seed = s$seed, gamma = m$gamma, se = se,
               true_gamma = attr(d, "truth")$parameters$gamma,
               max_abs_error = max(abs(err)), mean_error = mean(err))
  })
  out <- do.call(rbind, rows)
  if (!is.null(out_file)) saveRDS(out, out_file)
  print(out, digits = 3, row.names = FALSE)
}
