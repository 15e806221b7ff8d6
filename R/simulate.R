# The package's one simulator of left-truncated data. The bundled data sets,
# the tests and the benchmarks all draw from it. Internal: reach it as
# Selvarin:::simulate_truncated().
#
# Three designs:
#
# "proxy": the design of the bundled data set trunc_sim before it came from
#   the "proximal" design; the tests keep it as a fixture. An unmeasured
#   factor u raises the event hazard and is seen only through noisy proxies
#   (z1, z2, ... for Z and w1, w2, ... for W). Event times are exponential
#   given the binary a and u; truncation times are uniform on (0, entry_max)
#   and rounded to entry_step, so that the grid of truncation times has ties
#   (entry_step = NULL leaves them continuous). A subject is kept when its
#   truncation time lies before its event time. Per batch of 2n candidates
#   the draws are, in this order: u, a, the Z proxies, the W proxies, the
#   event times, the truncation times; the weights are drawn last.
#
# "additive": a design whose answers are known; with followup_max, the
#   design of the bundled data set registry_sim. Covariates z (binary) and x
#   (uniform on (0, 1)). The truncation time Q has, in reverse time, the
#   hazard alpha + beta_z z + beta_x x on (0, tau], constant in time:
#       P(Q <= s | z, x) = exp(-(tau - s) (alpha + beta_z z + beta_x x)),
#   0 <= s <= tau, with the rest of its mass at Q = 0. So the cumulative
#   coefficients of the q-bridge are B+(s) = (tau - s)_+ (alpha, beta_z,
#   beta_x) for s > 0, and P(Q < s | z, x) = exp(-(1, z, x)' B+(s)). The event
#   time T is exponential with rate lambda exp(gamma_z z + gamma_x x),
#   independent of Q given the covariates; a subject is seen when Q < T.
#   The residual follow-up time C after entry is independent of everything
#   else and either
#     - exponential with rate `censoring` (censoring > 0), or
#     - uniform on (0, followup_max): administrative censoring, as in a
#       registry that recruits its subjects evenly over a period of length
#       followup_max and follows them all until the period ends, the
#       study's close (C <= followup_max);
#   with neither, there is no censoring. The exit time is TT = min(T, Q + C)
#   and status says whether it is the event. The true survival function of
#   T in the whole population (not the truncated sample), the true B+, the
#   entry probabilities and the survival function of C come with the data,
#   in attribute "truth".
#
#   Random draws per batch of 2n candidates, in this order: z, x, Q, T, then
#   C when there is censoring.
#
# "proximal": entry and the event both driven by an unmeasured factor U that
#   is seen only through two proxies, Z = U + N(0, sd_z^2) for the q-bridge
#   and W = U + N(0, sd_w^2) for its equations, independent given U; with
#   p_a, also an observed binary covariate a ~ Bernoulli(p_a) that enters
#   both. U's law is "uniform", "gamma" or "two_point" (u_law, u_par): a law
#   on [0, inf) or bounded, since the truncation time Q has, in reverse
#   time, the hazard alpha + beta U + beta_a a on (0, tau], constant in time,
#   which must be >= 0:
#       P(Q <= s | U, a) = exp(-(tau - s) (alpha + beta U + beta_a a)),
#   the rest of its mass at Q = 0. The event time T has the cumulative hazard
#   lambda exp(gamma U + gamma_a a) t^shape (exponential for shape = 1,
#   Weibull otherwise), independent of Q and of the proxies given (U, a).
#   Censoring as in "additive" (followup_design()). Since the noise of Z is
#   Gaussian, E[exp(b Z) | U] = exp(b U + b^2 sd_z^2 / 2), and the true
#   bridge on (1, [a,] z) is known in closed form:
#       B+(s) = ((tau - s)_+ alpha - ((tau - s)_+ beta)^2 sd_z^2 / 2,
#                [(tau - s)_+ beta_a,] (tau - s)_+ beta),
#   E[exp((1, a, Z)' B+(s)) | U, a] = 1 / P(Q < s | U, a) for s > 0; the
#   same orientation as "additive", where exp(-(1, z, x)' B+(s)) is the
#   entry probability itself. Columns Q, TT, status, [a,] z, w and u, the
#   factor itself (for checks only: an analysis does not have it). Attribute
#   "truth": surv (S(t) of T in the whole population, by quadrature over U),
#   B, p_entry(s, u, a), followup_surv, the factor's law and the parameters.
#   Random draws per batch of 2n candidates, in this order: U, a (with p_a),
#   Z's noise, W's noise, Q, T, C. simulate_proximal() gives two preset
#   designs, "A" and "B", registries with entries over ten years and
#   follow-up after entry of at most two. The code is in simulate-proximal.R.

simulate_truncated <- function(n, design = c("proxy", "additive", "proximal"), ...,
                               seed = NULL) {
  design <- match.arg(design)
  with_seed(seed, switch(design,
         proxy = simulate_proxy(n, ...),
         additive = simulate_additive(n, ...),
         proximal = simulate_proximal_design(n, ...)))
}

simulate_proxy <- function(n, rate = 0.3, entry_max = 3, entry_step = 0.05,
                           time_digits = 2, proxies = 1L,
                           covariate_digits = NULL, weight_digits = NULL) {
  keep <- list()
  got <- 0
  while (got < n) {
    m <- 2 * n
    u <- stats::rnorm(m)
    a <- stats::rbinom(m, 1, 0.5)
    z <- u + matrix(stats::rnorm(m * proxies, sd = 0.5), m)
    w <- u + matrix(stats::rnorm(m * proxies, sd = 0.5), m)
    TT <- stats::rexp(m, rate = rate * exp(0.5 * a + 0.3 * u))
    if (!is.null(time_digits)) TT <- pmax(round(TT, time_digits), 10^-time_digits)
    Q <- stats::runif(m, 0, entry_max)
    if (!is.null(entry_step)) Q <- round(Q / entry_step) * entry_step
    obs <- Q < TT
    batch <- data.frame(Q = Q, TT = TT, a = a)
    batch[paste0("z", seq_len(proxies))] <- as.data.frame(z)
    batch[paste0("w", seq_len(proxies))] <- as.data.frame(w)
    keep[[length(keep) + 1L]] <- batch[obs, , drop = FALSE]
    got <- got + sum(obs)
  }
  d <- do.call(rbind, keep)[seq_len(n), , drop = FALSE]
  if (!is.null(covariate_digits)) {
    for (v in c(paste0("z", seq_len(proxies)), paste0("w", seq_len(proxies)))) {
      d[[v]] <- round(d[[v]], covariate_digits)
    }
  }
  d$wt <- stats::runif(n, 0.5, 1.5)
  if (!is.null(weight_digits)) d$wt <- round(d$wt, weight_digits)
  rownames(d) <- NULL
  d
}

simulate_additive <- function(n, censoring = 0, followup_max = NULL, tau = 2,
                              alpha = 0.4, beta_z = 0.4, beta_x = 0.6,
                              lambda = 0.5, gamma_z = 0.7, gamma_x = 1) {
  followup <- followup_design(censoring, followup_max)
  keep <- list()
  got <- 0
  while (got < n) {
    m <- 2 * n
    z <- stats::rbinom(m, 1, 0.5)
    x <- stats::runif(m)
    h <- alpha + beta_z * z + beta_x * x
    Q <- pmax(0, tau + log(stats::runif(m)) / h)
    T <- stats::rexp(m, rate = lambda * exp(gamma_z * z + gamma_x * x))
    C <- followup$draw(m)
    obs <- Q < T
    batch <- data.frame(Q = Q, TT = pmin(T, Q + C), status = as.numeric(T <= Q + C),
                        z = z, x = x)
    keep[[length(keep) + 1L]] <- batch[obs, , drop = FALSE]
    got <- got + sum(obs)
  }
  d <- do.call(rbind, keep)[seq_len(n), , drop = FALSE]
  rownames(d) <- NULL
  coefs <- c("(Intercept)" = alpha, z = beta_z, x = beta_x)
  attr(d, "truth") <- list(
    # S(t) = E exp(-lambda exp(gamma_z z + gamma_x x) t), z ~ Bernoulli(1/2),
    # x ~ U(0, 1), by numerical integration over x.
    surv = function(t) {
      vapply(t, function(s) {
        if (s <= 0) return(1)
        part <- function(g) {
          stats::integrate(function(x) exp(-lambda * exp(g + gamma_x * x) * s),
                           0, 1, rel.tol = 1e-10)$value
        }
        0.5 * part(0) + 0.5 * part(gamma_z)
      }, numeric(1))
    },
    # B+(s): a length(s) x 3 matrix, columns (Intercept), z, x.
    B = function(s) outer(pmax(tau - s, 0) * (s > 0), coefs),
    # P(Q < s | z, x) for covariate rows (z, x) and times s, rows x times.
    p_entry = function(s, z, x) {
      h <- alpha + beta_z * z + beta_x * x
      exp(-outer(h, pmax(tau - s, 0))) * rep(s > 0, each = length(h))
    },
    # P(C > u), the survival function of the residual follow-up.
    followup_surv = followup$surv,
    coefficients = coefs, tau = tau)
  d
}

# The bundled data sets as their scripts in data-raw/ make them, so that the
# tests can check that data/ holds what these give. registry_sim drops the
# attribute "truth": its functions would carry their whole environment into
# the saved file.
bundled_trunc_sim <- function() {
  proximal_trunc_sim(seed = 20261217)
}

bundled_registry_sim <- function() {
  d <- simulate_registry(1500, seed = 20270314)
  attr(d, "truth") <- NULL
  d
}

# The design of registry_sim (see ?registry_sim): entries spread over ten
# years since the time origin, follow-up at most two years after entry, and
# covariates that raise the event hazard also delaying entry.
# followup_max = NULL gives the same design without censoring.
simulate_registry <- function(n, followup_max = 2, seed = NULL) {
  simulate_truncated(n, "additive", followup_max = followup_max, tau = 10,
                     alpha = 0.2, beta_z = 0.1, beta_x = 0.2, lambda = 0.3,
                     seed = seed)
}
