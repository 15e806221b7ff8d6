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
# search on its analytic gradient (latent_optimise()), run until that
# gradient vanishes. The base law's coefficients carry a ridge penalty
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
# Where it stands: see bench/proximal-latent/README.md. With the true law
# of T given U in its place (the study's "oracle") the bridge recovers the
# curve in every design, so the route is sound; no version of this model
# does yet. Not fit to be a default.

# The columns of Z and W split into proxies (Z's own first) and shared
# covariates. Constant columns (the intercept) are dropped.
latent_columns <- function(Z, W) {
  varies <- function(M) {
    vapply(seq_len(ncol(M)), function(j) any(M[, j] != M[1L, j]), logical(1))
  }
  Z <- Z[, varies(Z), drop = FALSE]
  W <- W[, varies(W), drop = FALSE]
  same <- function(A, B) {
    vapply(seq_len(ncol(A)), function(j) {
      any(vapply(seq_len(ncol(B)), function(l) all(A[, j] == B[, l]), logical(1)))
    }, logical(1))
  }
  shared_z <- if (ncol(W)) same(Z, W) else rep(FALSE, ncol(Z))
  shared_w <- if (ncol(Z)) same(W, Z) else rep(FALSE, ncol(W))
  if (sum(!shared_z) < 1L || sum(!shared_z) + sum(!shared_w) < 2L) {
    qbridge_abort(paste0(
      "the latent-factor treatment of censoring needs proxies of the unmeasured ",
      "factor in both parts of the model: at least one column of `Z` that is not ",
      "in `W`, and two such columns of `Z` and `W` in all. With Z = W use ",
      "`ipcw = \"outcome\"`."), "Z")
  }
  list(proxies = cbind(Z[, !shared_z, drop = FALSE], W[, !shared_w, drop = FALSE]),
       covariates = Z[, shared_z, drop = FALSE])
}

# The design of one fit: support points, tilt basis, event-time pieces.
latent_design <- function(entry, exit, status, proxies, covariates, weights,
                          support, pieces, spline_df, base_df, effect_groups = 1L,
                          atom_by_x = FALSE, cut_rule = "events",
                          support_range = c(0.005, 0.995)) {
  n <- length(exit)
  p1 <- proxies[, 1L]
  u <- seq(stats::quantile(p1, support_range[1L]), stats::quantile(p1, support_range[2L]),
           length.out = support)
  # the entry value shared by many subjects, if any (2% or more)
  runs <- rle(sort(entry))
  top <- runs$values[which.max(runs$lengths)]
  atom <- if (max(runs$lengths) >= 0.02 * n) as.double(entry == top) else NULL
  rest <- if (is.null(atom)) rep(TRUE, n) else atom == 0
  knots <- stats::quantile(entry[rest], seq(0, 1, length.out = spline_df + 1L))
  knots <- unique(knots)
  basis <- splines::ns(entry, knots = knots[-c(1L, length(knots))],
                       Boundary.knots = range(entry[rest]))
  if (!is.null(atom)) basis[atom == 1, ] <- 0
  tilt <- cbind(unclass(basis)[, , drop = FALSE], atom, covariates)
  # the shared covariates' tilt apart for the shared entry value: there the
  # entry law is P(Q = q | u, x), elsewhere a density, whose dependence on
  # (u, x) differs (with a hazard additive in u and x, log(alpha + beta u +
  # beta_x x) against a sum linear in u and x)
  if (atom_by_x && !is.null(atom) && ncol(covariates)) tilt <- cbind(tilt, atom * covariates)
  attributes(tilt) <- list(dim = dim(tilt))
  events <- exit[status == 1]
  cuts <- if (cut_rule == "events") {
    unique(c(0, stats::quantile(events, seq_len(pieces - 1L) / pieces, names = FALSE)))
  } else {
    # "spread": half the cuts at quantiles of the event times up to their
    # median, half evenly spaced in log time from there to the 99.5%
    # quantile. When most events come early (entrants at the origin, seen
    # only briefly) quantiles alone leave one long last piece, whose
    # constant hazard is then all the model knows of late times.
    k <- max(1L, pieces %/% 2L)
    early <- stats::quantile(events, seq_len(k) / (2 * k), names = FALSE)
    late <- exp(seq(log(early[k]), log(stats::quantile(events, 0.995, names = FALSE)),
                    length.out = k + 1L))[-1L]
    unique(c(0, early, late))
  }
  exposure <- function(t) {
    upper <- c(cuts[-1L], Inf)
    pmax(outer(t, upper, pmin) - rep(cuts, each = length(t)), 0)
  }
  # the base law's log-density: a natural spline in u, with base_df = 0
  # a quadratic (a Gaussian law), and with base_df = Inf free at every
  # support point but the first (a discrete law on the grid, as an NPMLE)
  if (base_df == 0L) {
    lbase <- cbind(u - mean(u), (u - mean(u))^2)
  } else if (is.infinite(base_df)) {
    lbase <- diag(length(u))[, -1L, drop = FALSE]
  } else {
    lbase <- splines::ns(u, df = min(base_df, support - 1L))
    attributes(lbase) <- list(dim = dim(lbase))
  }
  # the factor's effect on the hazard: one per group of consecutive pieces
  # (one group: proportional hazards in U)
  L <- length(cuts)
  G <- max(1L, min(as.integer(effect_groups), L))
  gmap <- outer(ceiling(seq_len(L) * G / L), seq_len(G), `==`) * 1
  list(n = n, u = as.double(u), K = length(u), proxies = proxies, lbase = lbase,
       gmap = gmap,
       covariates = covariates, weights = weights, status = status,
       entry = entry, exit = exit, tilt = tilt, atom = atom, cuts = cuts,
       AX = exposure(exit), AQ = exposure(entry),
       piece = findInterval(exit, cuts, left.open = TRUE))
}

# The largest value of each row, a pass over the columns.
row_max <- function(x) {
  top <- x[, 1L]
  for (k in seq_len(ncol(x))[-1L]) top <- pmax.int(top, x[, k])
  top
}

# Parameter layout: a named list of lengths, packed in this order.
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

latent_start <- function(d) {
  m <- ncol(d$proxies)
  px <- ncol(d$covariates)
  P <- d$proxies
  # the second proxy's covariance with the first puts U's variance at about
  # cov(P1, P2) (loadings 1 to start); each error takes the rest
  var_u <- if (m > 1L) max(stats::cov(P[, 1L], P[, 2L]), 0.05 * stats::var(P[, 1L])) else
    stats::var(P[, 1L]) / 2
  sig <- 0.5 * log(pmax(apply(P, 2, stats::var) - var_u, 0.05 * var_u))
  mu <- if (m > 1L) colMeans(P)[-1L] - mean(P[, 1L]) else numeric()
  lam <- rep(1, m - 1L)
  rate <- sum(d$weights * d$status) / sum(d$weights * (d$exit - d$entry))
  c(numeric(ncol(d$lbase)), numeric(ncol(d$tilt)), if (!is.null(d$atom)) 0,
    sig, mu, lam, numeric(m * px), rep(log(rate), length(d$cuts)), numeric(ncol(d$gmap)),
    numeric(px))
}

# Log-likelihood (per unit of total weight, penalised) and its gradient, with
# the mixture's two sets of weights: r (posterior given all that is seen)
# and rho (the factor's law in the sample given Q and x alone).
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
  wr <- d$AX * (w * ex)
  wq <- d$AQ * (w * ex)
  SX <- crossprod(wr, r)                   # L x K
  SQ <- crossprod(wq, rho)
  byp <- function(v) vapply(seq_along(h), function(l) sum(v[d$piece == l]), 0)
  g$phi <- byp(ev) - h * (rowSums(SX * E) - rowSums(SQ * E))
  gp <- byp(ev * Ru) - h * (drop((SX * E) %*% u) - drop((SQ * E) %*% u))
  g$gamma <- drop(crossprod(d$gmap, gp))
  g$gx <- if (px) drop(crossprod(d$covariates, ev - w * rowSums(r * HX) + w * rowSums(rho * HQ))) else numeric()
  grad <- unlist(g[names(latent_layout(d))], use.names = FALSE)
  list(value = ll, gradient = grad / W)
}

# The search for the penalised likelihood's maximum. The free law's weights
# at support points where the factor has little or no mass leave the
# likelihood nearly flat along them, and BFGS with a relative tolerance on
# the value crawls there (it stopped at 500 iterations in every registry
# checked, and at 1,400 gave a lower value than this). A quasi-Newton
# search with a trust region (nlminb) takes about 200 iterations; its own
# stopping rules may then call the flat directions singular, so the fit is
# judged by its gradient instead: converged when no component of the
# gradient of the log-likelihood per unit weight exceeds `gtol`. A search
# that stops short of that goes on by BFGS from where it stopped.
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
    if (-more$value >= -opt$objective) par <- more$par
    iterations <- iterations + more$counts[[2L]]
    worst <- max(abs(gradient(par)))
  }
  list(par = par, iterations = iterations, gradient = worst,
       convergence = as.integer(worst > gtol))
}

#' @noRd
latent_factor_fit <- function(entry, exit, status, Z, W, weights = NULL,
                              support = 15L, pieces = 8L, spline_df = 4L,
                              base_df = 0L, effect_groups = 1L, atom_by_x = FALSE,
                              cut_rule = "events", ridge = NULL, maxit = 1000L,
                              gtol = 1e-5, support_range = c(0.005, 0.995)) {
  if (is.null(ridge)) ridge <- if (is.infinite(base_df)) 0.01 else 1
  n <- length(exit)
  if (is.null(weights)) weights <- rep(1, n)
  cols <- latent_columns(Z, W)
  used <- weights > 0
  d <- latent_design(entry[used], exit[used], status[used],
                     cols$proxies[used, , drop = FALSE],
                     cols$covariates[used, , drop = FALSE], weights[used],
                     support, pieces, spline_df, base_df, effect_groups, atom_by_x,
                     cut_rule, support_range)
  start <- latent_start(d)
  # A large sample starts from the fit of an evenly spread subsample of
  # 2000: the iterations of the search cost a fifth as much there.
  if (d$n > 3000L) {
    sub <- unique(round(seq(1, d$n, length.out = 2000L)))
    ds <- latent_design(entry[used][sub], exit[used][sub], status[used][sub],
                        cols$proxies[used, , drop = FALSE][sub, , drop = FALSE],
                        cols$covariates[used, , drop = FALSE][sub, , drop = FALSE],
                        weights[used][sub], support, pieces, spline_df, base_df,
                        effect_groups, atom_by_x, cut_rule, support_range)
    if (identical(latent_layout(ds), latent_layout(d))) {
      start <- latent_optimise(start, ds, ridge, maxit, gtol)$par
    }
  }
  opt <- latent_optimise(start, d, ridge, maxit, gtol)
  if (opt$convergence != 0L) {
    qbridge_warn(sprintf(paste0(
      "the latent-factor model of censoring did not converge in %d iterations ",
      "(largest gradient %.2g per unit weight); its imputations may be off. ",
      "Fewer support points or event-time pieces make it easier."),
      opt$iterations, opt$gradient),
      class = "qbridge_latent_convergence", arg = "ipcw")
  }
  final <- latent_evaluate(opt$par, d, gradient = FALSE, ridge = ridge)
  p <- latent_unpack(opt$par, latent_layout(d))
  posterior <- matrix(0, n, d$K)
  posterior[used, ] <- final$r
  lx <- numeric(n)
  if (ncol(cols$covariates)) lx <- drop(cols$covariates %*% p$gx)
  structure(list(par = opt$par, loglik = final$value, convergence = opt$convergence,
                 iterations = opt$iterations, max_gradient = opt$gradient,
                 u = d$u, posterior = posterior, cuts = d$cuts, hazard = exp(p$phi),
                 gamma = unname(p$gamma), gpiece = drop(d$gmap %*% p$gamma), lx = lx, entry = entry, exit = exit,
                 status = status, weights = weights,
                 sd = exp(p$sig), loading = c(1, p$lam),
                 base = {
                   b <- exp(drop(d$lbase %*% p$a))
                   b / sum(b)
                 }),
            class = "latent_factor_model")
}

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

# What a fit with this treatment needs, in the shape the other treatments
# give (list(value, ipcw, exit)): the model (kept, for the curve's spread of
# the censored subjects' mass and for replicates), the n x J weight matrix
# and the exit times handed to the estimator (past the grid for censored
# subjects).
# Events keep weight 1 in the curve, censored subjects 0 there: their mass
# is spread by latent_factor_curve().
build_latent_censoring <- function(entry, exit, status, weights, qtime, Z, W, ...) {
  model <- latent_factor_select(entry, exit, status, Z, W, weights, ...)
  list(value = list(method = "latent", status = status, model = model,
                    window = proximal_window(entry, exit, weights),
                    event_weight = as.double(status == 1 & weights > 0)),
       ipcw = latent_factor_weights(model, qtime),
       exit = proximal_exit(exit, status))
}

# The cumulative hazard H(t | u_k) / exp(lx) at each t (rows) and support
# point (columns): pieces of constant hazard, each with its own effect of U.
latent_cumhaz <- function(model, t) {
  upper <- c(model$cuts[-1L], Inf)
  A <- pmax(outer(t, upper, pmin) - rep(model$cuts, each = length(t)), 0)
  A %*% (model$hazard * exp(outer(model$gpiece, model$u)))
}

# P(T > t | all that is seen of subject i, T > X_i) for the subjects `i`
# (their X_i <= t assumed) at one time t.
latent_conditional_surv <- function(model, i, t) {
  gap <- outer(exp(model$lx[i]), drop(latent_cumhaz(model, t))) -
    latent_cumhaz(model, model$exit[i]) * exp(model$lx[i])
  rowSums(model$posterior[i, , drop = FALSE] * exp(-gap))
}

# The n x J weight matrix for the estimator (censored subjects' exits past
# the grid, as proximal_exit() gives): 1, except P(T > qtime[k] | seen,
# T > X_i) for a censored subject at the grid times from its exit on.
latent_factor_weights <- function(model, qtime) {
  spread_weights(function(i, t) latent_conditional_surv(model, i, t),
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
  spread_curve(function(i, t) latent_conditional_surv(model, i, t),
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

# --- Where the data speak, and where only a model does ----------------------
#
# With follow-up that ends at a study's close, a subject is seen at time t
# only if it entered less than the longest residual follow-up tau_D =
# max(X - Q) before t. Up to t_w = min(Q) + tau_D every subject entered by t
# could still be seen at t, so the risk set at t is the population's, thinned
# by follow-up alone. Beyond t_w, the event's law among early entrants at t
# is never observed: each treatment fills it from its own model, and the
# curves part. proximal_window() gives t_w; proximal_spread() sets the
# candidate curves side by side at the times asked, and warns when beyond
# t_w they differ by more than their bootstrap noise.

proximal_window <- function(entry, exit, weights = NULL) {
  used <- if (is.null(weights)) rep(TRUE, length(exit)) else weights > 0
  min(entry[used]) + max((exit - entry)[used])
}

# `curves`: a matrix of S(t), one column per treatment (named), one row per
# time in `times`; `se`: the bootstrap standard errors in the same shape (or
# NULL: then no comparison with noise is made). Returns a data frame with
# the default (first column), the lowest and highest candidate, the spread,
# the noise 2 * sqrt(se_low^2 + se_high^2) and whether the time lies beyond
# the window; warns (class "qbridge_beyond_followup") naming the times beyond
# the window where the spread exceeds the noise.
proximal_spread <- function(curves, times, window, se = NULL) {
  if (!is.matrix(curves) || nrow(curves) != length(times) || is.null(colnames(curves))) {
    qbridge_abort("`curves` must be a matrix with a named column per treatment and a row per time in `times`.",
                  "curves")
  }
  low <- apply(curves, 1L, min, na.rm = TRUE)
  high <- apply(curves, 1L, max, na.rm = TRUE)
  which_low <- colnames(curves)[apply(curves, 1L, which.min)]
  which_high <- colnames(curves)[apply(curves, 1L, which.max)]
  noise <- rep(NA_real_, length(times))
  if (!is.null(se)) {
    i <- seq_along(times)
    noise <- 2 * sqrt(se[cbind(i, apply(curves, 1L, which.min))]^2 +
                        se[cbind(i, apply(curves, 1L, which.max))]^2)
  }
  beyond <- times > window
  out <- data.frame(time = times, surv = curves[, 1L], low = low, high = high,
                    spread = high - low, noise = noise, beyond = beyond,
                    low_from = which_low, high_from = which_high)
  apart <- beyond & !is.na(noise) & out$spread > noise
  if (any(apart)) {
    worst <- which.max(ifelse(apart, out$spread, -Inf))
    qbridge_warn(sprintf(paste0(
      "beyond %s, the end of what follow-up shows (the earliest entry plus the ",
      "longest follow-up after entry), the censoring treatments give curves ",
      "that differ by more than their bootstrap noise at %d of %d times (t = %s): ",
      "at %s, S(t) lies between %s (%s) and %s (%s). There the curve rests on ",
      "a model of the event among early entrants that the data cannot check; ",
      "report it up to %s, or give the range."),
      format(window, digits = 4), sum(apart), sum(beyond),
      paste(trimws(format(times[apart][seq_len(min(sum(apart), 5L))], digits = 4)),
            collapse = ", "), format(times[worst], digits = 4),
      format(out$low[worst], digits = 3), out$low_from[worst],
      format(out$high[worst], digits = 3), out$high_from[worst],
      format(window, digits = 4)),
      class = "qbridge_beyond_followup", arg = "times")
  }
  out
}
