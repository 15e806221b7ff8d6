# The simulator's "proximal" design: entry and the event both driven by an
# unmeasured factor U that the analyst sees only through two noisy proxies,
# Z for the q-bridge and W for its equations. See the head of simulate.R for
# the model; this file holds its parameters, its draws and its truth.
#
# The true bridge is known in closed form because the proxies' noise is
# Gaussian: with P(Q < s | U, a) = exp(-(tau - s)_+ (alpha + beta U +
# beta_a a)) and E[exp(b Z) | U] = exp(b U + b^2 sd_z^2 / 2) whatever U's
# law, the coefficients on (1, a, z)
#   B+(s) = ((tau - s)_+ alpha - ((tau - s)_+ beta)^2 sd_z^2 / 2,
#            (tau - s)_+ beta_a, (tau - s)_+ beta)
# give E[exp((1, a, Z)' B+(s)) | U, a] = 1 / P(Q < s | U, a) for s > 0.

# The laws of U the design offers. Each has a draw, an expectation of a
# function of U (exact for the two-point law, by quadrature for the others)
# and the support's lower and upper bounds, which decide whether the entry
# hazard alpha + beta U stays >= 0.
factor_law <- function(law = c("uniform", "gamma", "two_point"), par = NULL) {
  law <- check_choice(law, c("uniform", "gamma", "two_point"), "u_law")
  defaults <- list(uniform = list(min = 0, max = 2),
                   gamma = list(shape = 2, rate = 2),
                   two_point = list(values = c(0, 1.5), prob = 0.4))[[law]]
  bad <- setdiff(names(par), names(defaults))
  if (length(bad)) {
    qbridge_abort(sprintf("`u_par` for the %s law takes %s, not %s.", law,
                          paste(names(defaults), collapse = " and "),
                          paste(bad, collapse = ", ")), "u_par")
  }
  par <- utils::modifyList(defaults, as.list(par))
  finite_number <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x)
  switch(law,
    uniform = {
      if (!finite_number(par$min) || !finite_number(par$max) || par$max <= par$min) {
        qbridge_abort("`u_par` for the uniform law needs finite min < max.", "u_par")
      }
      list(law = law, par = par, lower = par$min, upper = par$max,
           draw = function(m) stats::runif(m, par$min, par$max),
           expect = function(f) {
             stats::integrate(function(u) f(u) / (par$max - par$min), par$min, par$max,
                              rel.tol = 1e-10)$value
           },
           mean = (par$min + par$max) / 2, var = (par$max - par$min)^2 / 12)
    },
    gamma = {
      if (!finite_number(par$shape) || !finite_number(par$rate) ||
          par$shape <= 0 || par$rate <= 0) {
        qbridge_abort("`u_par` for the gamma law needs positive shape and rate.", "u_par")
      }
      list(law = law, par = par, lower = 0, upper = Inf,
           draw = function(m) stats::rgamma(m, shape = par$shape, rate = par$rate),
           expect = function(f) {
             stats::integrate(function(u) f(u) * stats::dgamma(u, par$shape, par$rate),
                              0, Inf, rel.tol = 1e-10)$value
           },
           mean = par$shape / par$rate, var = par$shape / par$rate^2)
    },
    two_point = {
      if (!is.numeric(par$values) || length(par$values) != 2L ||
          any(!is.finite(par$values)) || !finite_number(par$prob) ||
          par$prob <= 0 || par$prob >= 1) {
        qbridge_abort(paste0("`u_par` for the two-point law needs two finite values ",
                             "and prob in (0, 1), the probability of the second."), "u_par")
      }
      v <- par$values
      p <- par$prob
      list(law = law, par = par, lower = min(v), upper = max(v),
           draw = function(m) ifelse(stats::runif(m) < p, v[2L], v[1L]),
           expect = function(f) (1 - p) * f(v[1L]) + p * f(v[2L]),
           mean = (1 - p) * v[1L] + p * v[2L], var = p * (1 - p) * diff(v)^2)
    })
}

simulate_proximal_design <- function(n, ...) {
  design <- proximal_design(...)
  keep <- list()
  got <- 0
  while (got < n) {
    batch <- proximal_population(2 * n, design)
    obs <- batch$Q < batch$T
    batch <- batch[obs, , drop = FALSE]
    keep[[length(keep) + 1L]] <- data.frame(
      Q = batch$Q, TT = pmin(batch$T, batch$Q + batch$C),
      status = as.numeric(batch$T <= batch$Q + batch$C),
      batch[c(if (design$has_a) "a", "z", "w", "u")])
    got <- got + sum(obs)
  }
  d <- do.call(rbind, keep)[seq_len(n), , drop = FALSE]
  rownames(d) <- NULL
  attr(d, "truth") <- proximal_truth(design)
  d
}

# The design: its checked parameters, U's law and the follow-up.
proximal_design <- function(tau = 10, alpha = 0.1, beta = 0.15,
                            u_law = "uniform", u_par = NULL,
                            sd_z = 0.5, sd_w = 0.5,
                            lambda = 0.3, gamma = 0.8, shape = 1,
                            p_a = NULL, beta_a = 0, gamma_a = 0,
                            censoring = 0, followup_max = NULL) {
  p <- proximal_parameters(tau = tau, alpha = alpha, beta = beta, u_law = u_law,
                           u_par = u_par, sd_z = sd_z, sd_w = sd_w, lambda = lambda,
                           gamma = gamma, shape = shape, p_a = p_a, beta_a = beta_a,
                           gamma_a = gamma_a)
  p$followup <- followup_design(censoring, followup_max)
  p
}

# The design's parameters, checked: the entry hazard in reverse time,
# alpha + beta U + beta_a a, must be >= 0 over U's support and both values
# of a, or P(Q <= s | U, a) would not be a distribution function.
proximal_parameters <- function(tau, alpha, beta, u_law, u_par, sd_z, sd_w,
                                lambda, gamma, shape, p_a, beta_a, gamma_a) {
  positive <- c(tau = tau, sd_z = sd_z, sd_w = sd_w, lambda = lambda, shape = shape)
  for (name in names(positive)) {
    x <- get(name)
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
      qbridge_abort(sprintf("`%s` must be a single positive finite number.", name), name)
    }
  }
  for (name in c("alpha", "beta", "gamma", "beta_a", "gamma_a")) {
    x <- get(name)
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) {
      qbridge_abort(sprintf("`%s` must be a single finite number.", name), name)
    }
  }
  if (!is.null(p_a) && (!is.numeric(p_a) || length(p_a) != 1L || !is.finite(p_a) ||
                        p_a <= 0 || p_a >= 1)) {
    qbridge_abort("`p_a` must be NULL (no covariate a) or a probability in (0, 1).", "p_a")
  }
  law <- factor_law(u_law, u_par)
  a_values <- if (is.null(p_a)) 0 else c(0, 1)
  ends <- c(law$lower, law$upper)
  ends <- ends[is.finite(ends) | beta != 0]
  lowest <- min(outer(alpha + beta * ends, beta_a * a_values, `+`), na.rm = TRUE)
  if (beta < 0 && !is.finite(law$upper)) lowest <- -Inf
  if (lowest < 0) {
    qbridge_abort(sprintf(paste0(
      "the entry hazard alpha + beta U + beta_a a must be >= 0 for every U of ",
      "the %s law; its lowest value is %s. Raise `alpha`, or bound U with ",
      "`u_law`/`u_par`."), law$law, format(lowest, digits = 3)), "alpha")
  }
  list(tau = tau, alpha = alpha, beta = beta, law = law, sd_z = sd_z, sd_w = sd_w,
       lambda = lambda, gamma = gamma, shape = shape, has_a = !is.null(p_a),
       p_a = if (is.null(p_a)) 0 else p_a, beta_a = beta_a, gamma_a = gamma_a)
}

# m candidates of the population, before truncation and censoring: U, a, Z,
# W, Q, T and C, drawn in this order (a only when the design has it).
proximal_population <- function(m, p) {
  u <- p$law$draw(m)
  a <- if (p$has_a) stats::rbinom(m, 1, p$p_a) else numeric(m)
  z <- u + stats::rnorm(m, sd = p$sd_z)
  w <- u + stats::rnorm(m, sd = p$sd_w)
  h <- p$alpha + p$beta * u + p$beta_a * a
  Q <- pmax(0, p$tau + log(stats::runif(m)) / h)
  rate <- p$lambda * exp(p$gamma * u + p$gamma_a * a)
  T <- (stats::rexp(m) / rate)^(1 / p$shape)
  C <- p$followup$draw(m)
  data.frame(u = u, a = a, z = z, w = w, Q = Q, T = T, C = C)
}

proximal_truth <- function(p) {
  a_weights <- if (p$has_a) c(1 - p$p_a, p$p_a) else 1
  a_values <- if (p$has_a) c(0, 1) else 0
  # S(t | u, a) = exp(-lambda exp(gamma u + gamma_a a) t^shape)
  surv <- function(t) {
    vapply(t, function(s) {
      if (s <= 0) return(1)
      sum(a_weights * vapply(a_values, function(a) {
        p$law$expect(function(u) exp(-p$lambda * exp(p$gamma * u + p$gamma_a * a) * s^p$shape))
      }, 0))
    }, numeric(1))
  }
  names_B <- c("(Intercept)", if (p$has_a) "a", "z")
  list(
    surv = surv,
    # B+(s): a length(s) x (2 or 3) matrix, columns (Intercept), [a,] z; the
    # coefficients of the Z part (1, [a,] z) for s > 0, zero for s <= 0.
    B = function(s) {
      r <- pmax(p$tau - s, 0) * (s > 0)
      B <- cbind(r * p$alpha - (r * p$beta)^2 * p$sd_z^2 / 2,
                 if (p$has_a) r * p$beta_a, r * p$beta)
      colnames(B) <- names_B
      B
    },
    # P(Q < s | U = u, a) for factor values u (with their a) and times s,
    # rows x times.
    p_entry = function(s, u, a = 0) {
      h <- p$alpha + p$beta * u + p$beta_a * a
      exp(-outer(h, pmax(p$tau - s, 0))) * rep(s > 0, each = length(h))
    },
    followup_surv = p$followup$surv,
    factor = p$law[c("law", "par", "mean", "var")],
    parameters = p[setdiff(names(p), c("law", "followup"))])
}

# Two preset proximal designs, for the bundled example and the studies of
# the censoring treatments. Both spread entries over ten years after the
# time origin, like registry_sim, while follow-up after entry is at most
# followup_max (administrative censoring; NULL for none). They differ in the
# factor's law, the event's law and the proxies' noise:
#   A: U uniform on (0, 2); T exponential, rate 0.2 exp(0.8 U);
#      Z = U + N(0, 0.5^2), W = U + N(0, 0.5^2); entry hazard 0.1 + 0.15 U.
#   B: U gamma (shape 4, rate 4, mean 1); T Weibull of shape 1.3 with
#      cumulative hazard 0.08 exp(U) t^1.3; Z = U + N(0, 0.4^2),
#      W = U + N(0, 0.6^2); entry hazard 0.08 + 0.1 U.
# Other arguments of the design (for example p_a, beta_a, gamma_a for an
# observed binary covariate) pass through `...` and override the preset.
simulate_proximal <- function(n, design = c("A", "B"), followup_max = 2, ...,
                              seed = NULL) {
  args <- proximal_preset(design)
  extra <- list(...)
  # Whole arguments replace the preset's (u_par as one list, not merged).
  args[names(extra)] <- extra
  with_seed(seed, do.call(simulate_proximal_design,
                          c(list(n), args, list(followup_max = followup_max))))
}

proximal_preset <- function(design = c("A", "B")) {
  design <- check_choice(design, c("A", "B"), "design")
  switch(design,
    A = list(tau = 10, alpha = 0.1, beta = 0.15, u_law = "uniform",
             u_par = list(min = 0, max = 2), sd_z = 0.5, sd_w = 0.5,
             lambda = 0.2, gamma = 0.8, shape = 1),
    B = list(tau = 10, alpha = 0.08, beta = 0.1, u_law = "gamma",
             u_par = list(shape = 4, rate = 4), sd_z = 0.4, sd_w = 0.6,
             lambda = 0.08, gamma = 1, shape = 1.3))
}

# The design of the bundled data set trunc_sim (see ?trunc_sim): preset A
# without censoring, with the observed binary covariate a in entry and the
# event, 2000 subjects. Entry times are floored to 0.05 and event times
# raised to the next 0.01 (so Q < TT still holds and the grid has ties), the
# proxies rounded to 3 digits, and case weights uniform on (0.5, 1.5),
# rounded to 2, are drawn after the data. The factor u is left out.
proximal_trunc_sim <- function(n = 2000, seed = NULL) {
  with_seed(seed, {
    d <- simulate_proximal(n, "A", followup_max = NULL, p_a = 0.5, beta_a = 0.05,
                           gamma_a = 0.5)
    data.frame(Q = floor(d$Q / 0.05) * 0.05, TT = ceiling(d$TT * 100) / 100,
               a = d$a, z1 = round(d$z, 3), w1 = round(d$w, 3),
               wt = round(stats::runif(n, 0.5, 1.5), 2))
  })
}
