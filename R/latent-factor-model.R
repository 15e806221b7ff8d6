# The latent-factor model of the event time behind ipcw = "latent"
# (R/censoring-latent.R): one unmeasured factor U that the proxies measure,
# that tilts entry and that acts on the event hazard. Fitted by maximum
# likelihood given entry; it gives each subject's posterior law of U and,
# from it, a censored subject's conditional survival beyond its exit.
#
# The model. U lives on a fixed grid of support points u_1 < ... < u_K
# spanning the first proxy's 0.5% to 99.5% quantiles.
#   - proxies: every column of Z or W that varies and is not shared by both
#     (a shared column is an observed covariate x) measures U with its own
#     Gaussian error, P_j = mu_j + lambda_j U + theta_j' x + e_j, the errors
#     independent of each other and of (Q, T) given (U, x). The first
#     column of Z fixes U's origin and scale (mu = 0, lambda = 1).
#   - the event: T given (U, x) has the hazard h0(t) exp(gamma_l U +
#     gamma_x' x) in the l-th piece of time, h0 constant between cut points
#     at quantiles of the event times ("events"), or half of them such
#     quantiles up to the median and half evenly spaced in log time beyond
#     ("spread"). With effect_groups = 1 one gamma holds in every piece
#     (proportional hazards in U); with G > 1 each of G groups of
#     consecutive pieces has its own. T is independent of Q and the proxies
#     given (U, x).
#   - entry: in the population, the law of U given Q = q and x is an
#     exponential tilt of a base law, pi_k exp(u_k s(q, x)), s a natural
#     spline of q plus x, plus (u, u^2) terms at the value of Q that many
#     subjects share (an entry at the time origin), and with atom_by_x the
#     x terms apart there. An entry with a reverse-time hazard additive in
#     U gives this form up to the shared covariates: off the shared value
#     the entry density carries log(alpha + beta U + beta_x x), not additive
#     in U and x, while at the shared value P(Q = q | U, x) is log-linear in
#     both; atom_by_x lets the two differ. The base law is Gaussian with
#     base_df = 0, a natural spline of log-density with base_df = k > 0, and
#     free at every support point with base_df = Inf (a discrete law on the
#     grid, the shape a nonparametric maximum likelihood estimate takes; it
#     holds a factor of two groups as well as a skewed one). Two proxies
#     with independent errors identify it in principle (Kotlarski's lemma).
#     The sample is the population with Q < T, so given Q the factor's law
#     in the sample is the tilt times S(Q | U, x), normalised.
# The fit maximises the likelihood of (proxies, X, status) given (Q, x) in
# the sample, a finite mixture over the support points, by BFGS on its
# analytic gradient. The base law's coefficients carry a ridge penalty (a
# free law with empty support points would otherwise drive them to
# infinity). The penalty pulls the law towards flat over the grid, which
# reaches beyond U's own support, so a heavy one biases the curve down;
# its weight is one of the settings below.

# Every setting of the model, in one place: what ipcw = "latent" uses. The
# option Selvarin.latent_control (a named list) overrides any of them; a fit
# keeps the settings it used, and its bootstrap replicates use them too.
#   support          points of U's grid
#   pieces           pieces of constant baseline hazard
#   cut_rule         "events" or "spread" (above)
#   spline_df        degrees of freedom of the entry tilt's spline in q
#   base_df          the factor's law: 0 Gaussian, k spline, Inf free
#   effect_groups    groups of pieces with their own effect of U
#   atom_by_x        the covariates' tilt apart at the shared entry value
#   ridge            weight of the penalty on the law's coefficients
#   maxit            the search's iteration limit
#   gtol             the search has converged when no component of the
#                    log-likelihood's gradient per unit weight exceeds this
#   start_subsample  above 1.5 times this many subjects, the search starts
#                    from the fit of an evenly spread subsample of this size
latent_factor_defaults <- list(
  support = 20L, pieces = 8L, cut_rule = "events", spline_df = 4L, base_df = Inf,
  effect_groups = 1L, atom_by_x = TRUE, ridge = 0.01, maxit = 1000L, gtol = 1e-5,
  start_subsample = 2000L)

latent_factor_control <- function(overrides = getOption("Selvarin.latent_control")) {
  control <- latent_factor_defaults
  if (is.null(overrides)) return(control)
  if (is.list(overrides) && length(overrides) == 0L) return(control)
  unknown <- setdiff(names(overrides), names(control))
  if (!is.list(overrides) || is.null(names(overrides)) || length(unknown)) {
    qbridge_abort(sprintf(paste0(
      "option Selvarin.latent_control must be a named list of settings of the ",
      "latent-factor model, among %s%s."),
      paste(names(control), collapse = ", "),
      if (length(unknown)) sprintf("; not %s", paste(unknown, collapse = ", ")) else ""),
      "Selvarin.latent_control")
  }
  control[names(overrides)] <- overrides
  control
}

# The columns of Z and W split into proxies (Z's own first) and shared
# covariates; constant columns (the intercept) are dropped. NULL when the
# proxies do not identify the factor: none in Z, or fewer than two in all.
latent_columns <- function(Z, W) {
  Z <- varying_columns(Z)
  W <- varying_columns(W)
  in_w <- if (ncol(W)) shared_columns(Z, W) else rep(FALSE, ncol(Z))
  in_z <- if (ncol(Z)) shared_columns(W, Z) else rep(FALSE, ncol(W))
  if (sum(!in_w) < 1L || sum(!in_w) + sum(!in_z) < 2L) return(NULL)
  list(proxies = cbind(Z[, !in_w, drop = FALSE], W[, !in_z, drop = FALSE]),
       covariates = Z[, in_w, drop = FALSE])
}

# The design of one fit: support points, tilt basis, event-time pieces, for
# the subjects of positive weight.
latent_design <- function(entry, exit, status, proxies, covariates, weights, control) {
  n <- length(exit)
  support <- control$support
  p1 <- proxies[, 1L]
  u <- seq(stats::quantile(p1, 0.005, names = FALSE), stats::quantile(p1, 0.995, names = FALSE),
           length.out = support)
  # the entry value shared by many subjects, if any (2% or more)
  runs <- rle(sort(entry))
  top <- runs$values[which.max(runs$lengths)]
  atom <- if (max(runs$lengths) >= 0.02 * n) as.double(entry == top) else NULL
  rest <- if (is.null(atom)) rep(TRUE, n) else atom == 0
  knots <- unique(stats::quantile(entry[rest], seq(0, 1, length.out = control$spline_df + 1L),
                                  names = FALSE))
  basis <- splines::ns(entry, knots = knots[-c(1L, length(knots))],
                       Boundary.knots = range(entry[rest]))
  if (!is.null(atom)) basis[atom == 1, ] <- 0
  tilt <- cbind(unclass(basis), atom, covariates)
  if (isTRUE(control$atom_by_x) && !is.null(atom) && ncol(covariates)) {
    tilt <- cbind(tilt, atom * covariates)
  }
  attributes(tilt) <- list(dim = dim(tilt))
  cuts <- latent_cuts(exit[status == 1], control$pieces, control$cut_rule)
  exposure <- function(t) {
    upper <- c(cuts[-1L], Inf)
    pmax(outer(t, upper, pmin) - rep(cuts, each = length(t)), 0)
  }
  base_df <- control$base_df
  lbase <- if (base_df == 0) {
    cbind(u - mean(u), (u - mean(u))^2)
  } else if (is.infinite(base_df)) {
    diag(length(u))[, -1L, drop = FALSE]
  } else {
    b <- splines::ns(u, df = min(base_df, support - 1L))
    attributes(b) <- list(dim = dim(b))
    b
  }
  L <- length(cuts)
  G <- max(1L, min(as.integer(control$effect_groups), L))
  gmap <- outer(ceiling(seq_len(L) * G / L), seq_len(G), `==`) * 1
  list(n = n, u = as.double(u), K = length(u), proxies = proxies, lbase = lbase,
       gmap = gmap, covariates = covariates, weights = weights, status = status,
       entry = entry, exit = exit, tilt = tilt, atom = atom, cuts = cuts,
       AX = exposure(exit), AQ = exposure(entry),
       piece = findInterval(exit, cuts, left.open = TRUE))
}

# The baseline's cut points (0 first) from the event times.
latent_cuts <- function(events, pieces, rule) {
  if (identical(rule, "spread")) {
    # When most events come early (entrants at the origin, seen only
    # briefly), quantiles alone leave one long last piece, whose constant
    # hazard is then all the model knows of late times.
    k <- max(1L, pieces %/% 2L)
    early <- stats::quantile(events, seq_len(k) / (2 * k), names = FALSE)
    late <- exp(seq(log(early[k]), log(stats::quantile(events, 0.995, names = FALSE)),
                    length.out = k + 1L))[-1L]
    return(unique(c(0, early, late)))
  }
  unique(c(0, stats::quantile(events, seq_len(pieces - 1L) / pieces, names = FALSE)))
}

# The largest value of each row, a pass over the columns.
row_max <- function(x) {
  top <- x[, 1L]
  for (k in seq_len(ncol(x))[-1L]) top <- pmax.int(top, x[, k])
  top
}

# The parameters' layout: a named vector of block lengths, packed in this
# order.
latent_layout <- function(d) {
  m <- ncol(d$proxies)
  px <- ncol(d$covariates)
  c(a = ncol(d$lbase), nu = ncol(d$tilt), nu2 = if (is.null(d$atom)) 0L else 1L,
    sig = m, mu = m - 1L, lam = m - 1L, theta = m * px,
    phi = length(d$cuts), gamma = ncol(d$gmap), gx = px)
}

latent_unpack <- function(theta, layout) {
  ends <- cumsum(layout)
  starts <- ends - layout + 1L
  out <- lapply(seq_along(layout), function(i) {
    if (layout[i] == 0L) numeric() else theta[starts[i]:ends[i]]
  })
  stats::setNames(out, names(layout))
}

# Starting values: loadings 1, U's variance from the first two proxies'
# covariance, each error taking the rest; a flat law, no tilt, a constant
# hazard at the crude rate and no effect of U.
latent_start <- function(d) {
  m <- ncol(d$proxies)
  px <- ncol(d$covariates)
  P <- d$proxies
  var_u <- if (m > 1L) max(stats::cov(P[, 1L], P[, 2L]), 0.05 * stats::var(P[, 1L])) else
    stats::var(P[, 1L]) / 2
  sig <- 0.5 * log(pmax(apply(P, 2, stats::var) - var_u, 0.05 * var_u))
  mu <- if (m > 1L) colMeans(P)[-1L] - mean(P[, 1L]) else numeric()
  rate <- sum(d$weights * d$status) / sum(d$weights * (d$exit - d$entry))
  c(numeric(ncol(d$lbase)), numeric(ncol(d$tilt)), if (!is.null(d$atom)) 0,
    sig, mu, rep(1, m - 1L), numeric(m * px), rep(log(rate), length(d$cuts)),
    numeric(ncol(d$gmap)), numeric(px))
}

# The log-likelihood per unit of total weight, penalised, and its gradient,
# through the mixture's two sets of weights: r, the posterior of U given all
# that is seen, and rho, the factor's law in the sample given Q and x alone.
# Without `gradient`, the value and both sets of weights.
latent_evaluate <- function(theta, d, gradient = TRUE, ridge = 1) {
  p <- latent_unpack(theta, latent_layout(d))
  n <- d$n
  K <- d$K
  u <- d$u
  a <- drop(d$lbase %*% p$a)
  s <- drop(d$tilt %*% p$nu)
  lq <- outer(s, u) + rep(a, each = n)
  if (!is.null(d$atom)) lq <- lq + outer(d$atom * p$nu2, u^2)
  m <- ncol(d$proxies)
  px <- ncol(d$covariates)
  mu <- c(0, p$mu)
  lam <- c(1, p$lam)
  sig <- exp(p$sig)
  theta_x <- matrix(p$theta, px, m)
  lp <- matrix(0, n, K)
  res <- vector("list", m)
  for (j in seq_len(m)) {
    centre <- d$proxies[, j] - mu[j] -
      (if (px) drop(d$covariates %*% theta_x[, j]) else 0)
    res[[j]] <- centre - outer(rep(1, n), lam[j] * u)
    lp <- lp - p$sig[j] - res[[j]]^2 / (2 * sig[j]^2)
  }
  h <- exp(p$phi)
  lx <- if (px) drop(d$covariates %*% p$gx) else numeric(n)
  ex <- exp(lx)
  gpiece <- drop(d$gmap %*% p$gamma)
  E <- exp(outer(gpiece, u))               # L x K: exp(gamma_l u_k)
  HX <- (d$AX %*% (h * E)) * ex            # n x K: cumulative hazard at X
  HQ <- (d$AQ %*% (h * E)) * ex            # ... and at Q
  lnum <- lq + lp + d$status * (p$phi[d$piece] + lx + outer(gpiece[d$piece], u)) - HX
  lden <- lq - HQ
  top_num <- row_max(lnum)
  top_den <- row_max(lden)
  r <- exp(lnum - top_num)
  rho <- exp(lden - top_den)
  snum <- rowSums(r)
  sden <- rowSums(rho)
  w <- d$weights
  W <- sum(w)
  ll <- (sum(w * (top_num + log(snum) - top_den - log(sden))) -
           ridge * sum(p$a^2) / 2) / W
  if (!gradient) return(list(value = ll, r = r / snum, rho = rho / sden))
  r <- r / snum
  rho <- rho / sden
  D <- (r - rho) * w
  Du <- drop(D %*% u)
  g <- list()
  g$a <- drop(crossprod(d$lbase, colSums(D))) - ridge * p$a
  g$nu <- drop(crossprod(d$tilt, Du))
  g$nu2 <- if (!is.null(d$atom)) sum(d$atom * drop(D %*% u^2)) else numeric()
  g_sig <- numeric(m)
  g_mu <- numeric(m)
  g_lam <- numeric(m)
  g_theta <- matrix(0, px, m)
  for (j in seq_len(m)) {
    rr <- r * res[[j]] * w
    sr <- rowSums(rr) / sig[j]^2
    g_mu[j] <- sum(sr)
    g_lam[j] <- sum(drop(rr %*% u)) / sig[j]^2
    g_sig[j] <- sum(rowSums(r * res[[j]]^2) * w) / sig[j]^2 - sum(w)
    if (px) g_theta[, j] <- drop(crossprod(d$covariates, sr))
  }
  g$sig <- g_sig
  g$mu <- g_mu[-1L]
  g$lam <- g_lam[-1L]
  g$theta <- as.double(g_theta)
  ev <- w * d$status
  Ru <- drop(r %*% u)
  # per piece l: sum_i w_i e^{lx_i} A_il sum_k r_ik E_lk (u_k)
  SX <- crossprod(d$AX * (w * ex), r)      # L x K
  SQ <- crossprod(d$AQ * (w * ex), rho)
  by_piece <- function(v) vapply(seq_along(h), function(l) sum(v[d$piece == l]), 0)
  g$phi <- by_piece(ev) - h * (rowSums(SX * E) - rowSums(SQ * E))
  gp <- by_piece(ev * Ru) - h * (drop((SX * E) %*% u) - drop((SQ * E) %*% u))
  g$gamma <- drop(crossprod(d$gmap, gp))
  g$gx <- if (px) {
    drop(crossprod(d$covariates, ev - w * rowSums(r * HX) + w * rowSums(rho * HQ)))
  } else {
    numeric()
  }
  grad <- unlist(g[names(latent_layout(d))], use.names = FALSE)
  list(value = ll, gradient = grad / W)
}

# The model fitted to the subjects (proxies and covariates from
# latent_columns()) with the settings `control`; with `par`, the parameters
# taken as given (a bootstrap replicate replayed from what it kept), which
# must fit the design's layout. Returns the model: parameters, convergence
# (optim's code, 0 when given), the support, each subject's posterior
# (0 rows for weight 0), the baseline's cuts and hazards, the effect of U
# per piece and each subject's covariate term.
latent_factor_fit <- function(entry, exit, status, proxies, covariates, weights, control,
                              par = NULL) {
  n <- length(exit)
  used <- weights > 0
  design_of <- function(rows) {
    latent_design(entry[rows], exit[rows], status[rows], proxies[rows, , drop = FALSE],
                  covariates[rows, , drop = FALSE], weights[rows], control)
  }
  d <- design_of(which(used))
  layout <- latent_layout(d)
  ridge <- control$ridge
  convergence <- 0L
  iterations <- 0L
  max_gradient <- NA_real_
  if (is.null(par)) {
    par <- latent_start(d)
    if (d$n > 1.5 * control$start_subsample) {
      rows <- which(used)
      sub <- rows[unique(round(seq(1, length(rows), length.out = control$start_subsample)))]
      ds <- design_of(sub)
      if (identical(latent_layout(ds), layout)) {
        par <- latent_optimise(par, ds, ridge, control$maxit, control$gtol)$par
      }
    }
    opt <- latent_optimise(par, d, ridge, control$maxit, control$gtol)
    par <- opt$par
    convergence <- opt$convergence
    iterations <- opt$iterations
    max_gradient <- opt$gradient
  } else if (length(par) != sum(layout)) {
    qbridge_abort(sprintf(paste0(
      "the latent-factor model kept %d parameters, but its design on these ",
      "subjects has %d."), length(par), sum(layout)), "ipcw")
  }
  final <- latent_evaluate(par, d, gradient = FALSE, ridge = ridge)
  p <- latent_unpack(par, layout)
  posterior <- matrix(0, n, d$K)
  posterior[used, ] <- final$r
  lx <- if (ncol(covariates)) drop(covariates %*% p$gx) else numeric(n)
  list(par = par, loglik = final$value, convergence = convergence, maxit = control$maxit,
       iterations = iterations, max_gradient = max_gradient,
       u = d$u, posterior = posterior, cuts = d$cuts, hazard = exp(p$phi),
       gamma = unname(p$gamma), gpiece = drop(d$gmap %*% p$gamma), lx = lx,
       sd = exp(p$sig), loading = c(1, p$lam))
}

# The penalised log-likelihood's maximum, value and gradient from one
# evaluation. The likelihood is nearly flat along the weights of support
# points where U has almost no mass, and BFGS creeps along them for
# thousands of iterations; nlminb's quasi-Newton steps with a trust region
# cross them in a few hundred. Its own stopping message is no guide here
# (it often reports singular convergence at the optimum), so the search
# has converged when the gradient per unit weight has vanished (below
# `gtol` in every component); short of that, BFGS goes on for the
# iterations left, and is kept if it got higher. Returns `par`, the
# iterations, the largest gradient component and `convergence` (0 when
# converged, else 1).
latent_optimise <- function(start, d, ridge, maxit, gtol) {
  cache <- new.env()
  value <- function(theta) {
    out <- latent_evaluate(theta, d, ridge = ridge)
    cache$theta <- theta
    cache$gradient <- out$gradient
    -out$value
  }
  gradient <- function(theta) {
    if (!identical(theta, cache$theta)) value(theta)
    -cache$gradient
  }
  opt <- stats::nlminb(start, value, gradient,
                       control = list(iter.max = maxit, eval.max = 2L * maxit,
                                      rel.tol = 1e-12, x.tol = 1e-10))
  par <- opt$par
  iterations <- opt$iterations
  worst <- max(abs(gradient(par)))
  if (worst > gtol && iterations < maxit) {
    more <- stats::optim(par, value, gradient, method = "BFGS",
                         control = list(maxit = maxit - iterations, reltol = 1e-12))
    if (more$value <= opt$objective) par <- more$par
    iterations <- iterations + more$counts[[2L]]
    worst <- max(abs(gradient(par)))
  }
  list(par = par, iterations = iterations, gradient = worst,
       convergence = as.integer(worst > gtol))
}

# The cumulative hazard H(t | u_k) without the covariate term, at each t
# (rows) and support point (columns).
latent_cumhaz <- function(model, t) {
  upper <- c(model$cuts[-1L], Inf)
  A <- pmax(outer(t, upper, pmin) - rep(model$cuts, each = length(t)), 0)
  A %*% (model$hazard * exp(outer(model$gpiece, model$u)))
}

# What the conditional survival of the subjects `i` (exiting at `exit`)
# reads: their posterior, exp of their covariate term, and their cumulative
# hazard at the exit given each support point.
latent_subjects <- function(model, i, exit) {
  risk <- exp(model$lx[i])
  list(posterior = model$posterior[i, , drop = FALSE], risk = risk,
       at_exit = latent_cumhaz(model, exit) * risk)
}

# P(T > t | all that is seen of subject i, T > X_i) for the subjects `idx`
# of `subjects` (latent_subjects(), with X_i <= t), given H(t | u) without
# the covariate term (`at_t`, one value per support point): the posterior's
# mixture of S(t | u) / S(X_i | u).
latent_conditional_surv <- function(subjects, idx, at_t) {
  gap <- outer(subjects$risk[idx], at_t) - subjects$at_exit[idx, , drop = FALSE]
  rowSums(subjects$posterior[idx, , drop = FALSE] * exp(-gap))
}

# The n x J weight matrix: 1, except P(T > qtime[k] | seen, T > X_i) for a
# censored subject of positive weight at the grid times from its exit on.
latent_factor_weights <- function(model, exit, status, weights, qtime) {
  ipcw <- matrix(1, length(exit), length(qtime))
  censored <- which(status == 0 & weights > 0)
  censored <- censored[order(exit[censored])]
  subjects <- latent_subjects(model, censored, exit[censored])
  at_grid <- latent_cumhaz(model, qtime)
  reached <- findInterval(qtime, exit[censored])
  for (k in which(reached > 0L)) {
    idx <- seq_len(reached[k])
    ipcw[censored[idx], k] <- latent_conditional_surv(subjects, idx, at_grid[k, ])
  }
  ipcw
}

# The standard error of the factor's effect on the hazard (each gamma of
# the model) from the observed information at the fit: minus the Hessian of
# the penalised log-likelihood summed over the subjects, by forward
# differences of its analytic gradient (one gradient per parameter, about
# a tenth of the search's cost). NA where the information is singular.
latent_effect_se <- function(model, entry, exit, status, proxies, covariates, weights,
                             control) {
  used <- weights > 0
  d <- latent_design(entry[used], exit[used], status[used], proxies[used, , drop = FALSE],
                     covariates[used, , drop = FALSE], weights[used], control)
  layout <- latent_layout(d)
  par <- model$par
  gradient <- function(theta) latent_evaluate(theta, d, ridge = control$ridge)$gradient
  at_fit <- gradient(par)
  H <- vapply(seq_along(par), function(j) {
    step <- 1e-5 * max(1, abs(par[j]))
    (gradient(replace(par, j, par[j] + step)) - at_fit) / step
  }, at_fit)
  information <- -sum(d$weights) * (H + t(H)) / 2
  index <- sum(layout[seq_len(match("gamma", names(layout)) - 1L)]) + seq_len(layout[["gamma"]])
  V <- tryCatch(solve(information), error = function(e) NULL)
  if (is.null(V)) return(rep(NA_real_, length(index)))
  v <- diag(V)[index]
  sqrt(ifelse(v > 0, v, NA_real_))
}
