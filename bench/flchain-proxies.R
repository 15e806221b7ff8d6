# Why the proxy fit on flchain lies below the delayed-entry Kaplan-Meier
# curve: the figures behind the flchain section of vignettes/proxies.Rmd.
#
# flchain on the age scale (years since 50), entry = age at the blood sample,
# log(kappa) for the bridge and log(lambda) for its equations, sex in both.
#   --part=data  the flchain figures: like with like (start, intercept only),
#                the proxies against the age at sample, and the fit with one
#                thing changed at a time (sex, grid, censoring, tail, proxies)
#   --part=sim   simulated registries shaped on flchain whose truth is known:
#                proxies that drift with the age at entry or not, entry that
#                depends on the factor or not (--reps, --n, --designs;
#                --censored for flchain's follow-up, --ipcw the treatments)
#   Rscript bench/flchain-proxies.R --part=data
#   Rscript bench/flchain-proxies.R --part=sim --reps=20
#   Rscript bench/flchain-proxies.R --part=sim --reps=5 --n=4000 --censored=TRUE \
#     --ipcw=latent --designs=1,2
library(Selvarin)
source("bench/bench-args.R")
part <- bench_option("part", "data")
times <- c(20, 30, 40, 45)   # ages 70, 80, 90, 95
cat(sprintf("R %s, Selvarin %s, load %s\n", getRversion(), utils::packageVersion("Selvarin"),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

flchain_data <- function() {
  d <- survival::flchain
  d$Q <- d$age - 50
  d$TT <- d$age + d$futime / 365.25 - 50
  d <- d[d$TT > d$Q, ]
  d$male <- as.numeric(d$sex == "M")
  d$lk <- log(d$kappa)
  d$ll <- log(d$lambda)
  d
}

# The curve of a fit at `times`, quietly (the fits warn beyond the follow-up
# window; the warnings are counted, not shown).
curve_at <- function(formula, data, ipcw = "outcome", ngrid = 60, start = NULL) {
  fit <- suppressWarnings(qbridge(formula, data = data, ipcw = ipcw, ngrid = ngrid))
  s <- suppressWarnings(qbridge_survival(fit, times = times, start = start))
  list(fit = fit, surv = s$surv)
}
km_at <- function(data, start = NULL) {
  km <- survival::survfit(survival::Surv(Q, TT, death) ~ 1, data = data,
                          start.time = start)
  summary(km, times = times, extend = TRUE)$surv
}
row_of <- function(label, surv) {
  data.frame(answer = label, t(setNames(round(surv, 3), paste0("age", 50 + times))),
             check.names = FALSE)
}

if (part == "data") {
  d <- flchain_data()
  S <- survival::Surv
  cat(sprintf("\nflchain: %d subjects, %.0f%% censored, longest follow-up %.1f years\n",
              nrow(d), 100 * mean(d$death == 0), max(d$TT - d$Q)))

  cat("\n1. Like with like: curves from age 50, and conditional on 5, 10, 14 years\n")
  out <- list(row_of("delayed-entry KM", km_at(d)))
  main <- curve_at(S(Q, TT, death) ~ male + lk | male + ll, d)
  out[[2]] <- row_of("outcome, male + lk | male + ll", main$surv)
  out[[3]] <- row_of("latent, male + lk | male + ll",
                     curve_at(S(Q, TT, death) ~ male + lk | male + ll, d, "latent")$surv)
  out[[4]] <- row_of("outcome, intercept only", curve_at(S(Q, TT, death) ~ 1 | 1, d)$surv)
  d_jit <- d
  d_jit$Q <- d$Q + 0.001
  out[[5]] <- row_of("KM, entries + 0.001", km_at(d_jit))
  out[[6]] <- row_of("outcome, intercept only, entries + 0.001",
                     curve_at(S(Q, TT, death) ~ 1 | 1, d_jit)$surv)
  for (t0 in c(5, 10, 14)) {
    out[[length(out) + 1]] <- row_of(sprintf("KM from %d", t0), km_at(d, t0))
    out[[length(out) + 1]] <- row_of(sprintf("outcome, proxies, from %d", t0),
      suppressWarnings(qbridge_survival(main$fit, times = times, start = t0))$surv)
  }
  print(do.call(rbind, out), row.names = FALSE)
  km_se <- summary(survival::survfit(S(Q, TT, death) ~ 1, data = d), times = times)$std.err
  cat("standard error of the delayed-entry KM:", round(km_se, 4), "\n")

  cat("\n2. The proxies against the age at sample\n")
  for (v in c("lk", "ll")) {
    m <- stats::lm(stats::reformulate(c("age", "male"), v), data = d)
    cat(sprintf("%s ~ age + male: %.4f per year (SE %.4f), R^2 %.3f\n", v,
                stats::coef(m)[["age"]], sqrt(diag(stats::vcov(m)))[["age"]],
                summary(m)$r.squared))
  }
  # the kidneys clear the light chains: the slope on age given creatinine
  for (v in c("lk", "ll")) {
    m <- stats::lm(stats::reformulate(c("age", "male", "log(creatinine)"), v), data = d)
    cat(sprintf("%s ~ age + male + log(creatinine): %.4f per year (SE %.4f), %d subjects\n",
                v, stats::coef(m)[["age"]], sqrt(diag(stats::vcov(m)))[["age"]], stats::nobs(m)))
  }
  band <- cut(d$age, c(49, 55, 60, 65, 70, 75, 80, 85, 90, 110))
  bands <- t(sapply(split(d, band), function(x) {
    c(n = nrow(x), mean_lk = mean(x$lk), mean_ll = mean(x$ll), sd_lk = stats::sd(x$lk),
      sd_ll = stats::sd(x$ll), cor = stats::cor(x$lk, x$ll), died = mean(x$death))
  }))
  print(round(bands, 3))
  # Within an age band the proxies still predict death: the factor is there.
  cox_band <- survival::coxph(S(Q, TT, death) ~ lk + male + survival::strata(band), data = d)
  cat(sprintf("Cox, lk within age bands: log HR %.3f (SE %.3f)\n",
              stats::coef(cox_band)[["lk"]], sqrt(diag(stats::vcov(cox_band)))[["lk"]]))

  cat("\n3. The proxy fit with one thing changed at a time (outcome unless said)\n")
  d$lk_age <- stats::residuals(stats::lm(lk ~ age + male, data = d))
  d$ll_age <- stats::residuals(stats::lm(ll ~ age + male, data = d))
  variants <- list(
    list("as in the vignette (ngrid 60)", S(Q, TT, death) ~ male + lk | male + ll),
    list("without sex", S(Q, TT, death) ~ lk | ll),
    list("proxies swapped", S(Q, TT, death) ~ male + ll | male + lk),
    list("ngrid 200", S(Q, TT, death) ~ male + lk | male + ll, ngrid = 200),
    list("ngrid 20", S(Q, TT, death) ~ male + lk | male + ll, ngrid = 20),
    list("latent", S(Q, TT, death) ~ male + lk | male + ll, ipcw = "latent"),
    list("entries before age 80", S(Q, TT, death) ~ male + lk | male + ll, keep = d$age < 80),
    list("sex alone, ~ male | male", S(Q, TT, death) ~ male | male),
    list("lk alone, ~ male + lk | male + lk", S(Q, TT, death) ~ male + lk | male + lk),
    list("age-standardised proxies", S(Q, TT, death) ~ male + lk_age | male + ll_age),
    list("age-standardised, latent", S(Q, TT, death) ~ male + lk_age | male + ll_age,
         ipcw = "latent"))
  out <- list(row_of("delayed-entry KM", km_at(d)))
  for (v in variants) {
    data <- if (is.null(v$keep)) d else d[v$keep, ]
    r <- curve_at(v[[2]], data, ipcw = if (is.null(v$ipcw)) "outcome" else v$ipcw,
                  ngrid = if (is.null(v$ngrid)) 60 else v$ngrid)
    out[[length(out) + 1]] <- row_of(v[[1]], r$surv)
  }
  print(do.call(rbind, out), row.names = FALSE)

  cat("\n4. What the fit reports\n")
  fit <- main$fit
  print(qbridge_entry_test(fit))
  print(fit$first_stage)
  s <- suppressWarnings(qbridge_survival(fit, times = times))
  print(attr(s, "diagnostics"))
}

# ---- Simulated registries shaped on flchain -------------------------------
#
# U ~ gamma (mean 1, variance 0.15: the proxies' shared variance within age
# bands); Z = U + c_z Q + N(0, 0.33^2) and W = U + c_w Q + N(0, 0.2^2) (the
# latent fit's error SDs for log kappa and log lambda); the event hazard
# after 50 is Gompertz, exp(1.2 U) h0(t) (1.2: the latent fit's log hazard
# ratio, and the within-band Cox coefficient of log kappa, 0.72, divided by
# log kappa's reliability 0.6), h0 calibrated so that S(20), S(30), S(40)
# are flchain's Kaplan-Meier 0.84, 0.62, 0.255.
# Entry (integer years since 50, as flchain's ages): P(Q <= a | U) =
# G0(a)^(1 + beta (U - 1)), with G0 the population law of the age at sample
# that flchain implies when entry is independent (its entry counts divided by
# the Kaplan-Meier curve). -log P(Q <= a | U) is linear in U, so the bridge
# exp(b0(s) + b(s) Z) exists when c_z = c_w = 0: beta = 0 is entry
# independent of the factor, beta > 0 entry later for the frail.
# The drift c_z, c_w is fitted so that the proxies' cross-sectional slopes on
# the age at sample are flchain's, 0.0154 and 0.0125 a year.
sim_law <- function(d) {
  km <- survival::survfit(survival::Surv(Q, TT, death) ~ 1, data = d)
  ages <- 0:max(d$Q)
  counts <- tabulate(d$Q + 1, nbins = length(ages))
  # S just before each age of entry
  s_at <- summary(km, times = ages, extend = TRUE)$surv
  s_at[!is.finite(s_at) | s_at <= 0] <- min(s_at[s_at > 0])
  g <- counts / s_at
  list(ages = ages, G0 = cumsum(g) / sum(g), shape = 1 / 0.15, sd_z = 0.33, sd_w = 0.2,
       gamma = 1.2, followup = d$futime[d$death == 0] / 365.25)
}
gompertz_H <- function(t, p) exp(p[1]) / p[2] * (exp(p[2] * t) - 1)
sim_truth <- function(t, law, p) {
  vapply(t, function(s) stats::integrate(function(u) {
    exp(-exp(law$gamma * u) * gompertz_H(s, p)) * stats::dgamma(u, law$shape, law$shape)
  }, 0, Inf, rel.tol = 1e-10)$value, 0)
}
calibrate_h0 <- function(law) {
  target <- c(0.84, 0.62, 0.255)
  loss <- function(p) sum((log(-log(sim_truth(c(20, 30, 40), law, c(p[1], exp(p[2]))))) -
                           log(-log(target)))^2)
  p <- stats::optim(c(-8, log(0.09)), loss)$par
  c(p[1], exp(p[2]))
}
# m candidates of the population; the sample is those with Q < T.
sim_population <- function(m, law, h0, beta, drift, censored) {
  u <- stats::rgamma(m, law$shape, law$shape)
  h <- 1 + beta * (u - 1)
  # Q = the first age a with G0(a)^h >= V
  v <- stats::runif(m)
  Q <- law$ages[findInterval(log(v) / h, log(law$G0), left.open = TRUE) + 1L]
  Q[is.na(Q)] <- max(law$ages)
  e <- stats::rexp(m) / exp(law$gamma * u)
  TT <- log1p(e * h0[2] / exp(h0[1])) / h0[2]
  C <- if (censored) sample(law$followup, m, replace = TRUE) else Inf
  data.frame(u = u, Q = Q, T = TT, TT = pmin(TT, Q + C), death = as.numeric(TT <= Q + C),
             z = u + drift[1] * Q + stats::rnorm(m, sd = law$sd_z),
             w = u + drift[2] * Q + stats::rnorm(m, sd = law$sd_w))
}
sim_sample <- function(n, ...) {
  out <- NULL
  while (is.null(out) || nrow(out) < n) {
    p <- sim_population(3 * n, ...)
    out <- rbind(out, p[p$Q < p$T, ])
  }
  out[seq_len(n), ]
}
cross_slopes <- function(d) {
  c(z = stats::coef(stats::lm(z ~ Q, d))[["Q"]], w = stats::coef(stats::lm(w ~ Q, d))[["Q"]])
}

if (part == "sim") {
  reps <- as.integer(bench_option("reps", 20))
  n <- as.integer(bench_option("n", 7871))
  censored <- isTRUE(as.logical(bench_option("censored", FALSE)))
  ipcws <- strsplit(bench_option("ipcw", "outcome"), ",")[[1]]
  set.seed(20261218)
  law <- sim_law(flchain_data())
  h0 <- calibrate_h0(law)
  truth <- sim_truth(times, law, h0)
  cat(sprintf("\nGompertz h0: log a = %.3f, b = %.4f; true S at ages %s: %s\n", h0[1], h0[2],
              paste(50 + times, collapse = ", "), paste(round(truth, 3), collapse = ", ")))
  big <- 2e5
  base <- cross_slopes(sim_sample(big, law, h0, 0, c(0, 0), FALSE))
  drift <- c(0.0154, 0.0125) - base
  # beta that gives log kappa's slope without drift, if one does
  slope_beta <- function(b) cross_slopes(sim_sample(big, law, h0, b, c(0, 0), FALSE))[["z"]]
  betas <- c(0.25, 0.5, 0.75, 1)
  at_beta <- vapply(betas, slope_beta, 0)
  cat(sprintf("slopes of z, w on Q without drift, beta = 0: %.4f, %.4f; drift fitted: %.4f, %.4f\n",
              base[1], base[2], drift[1], drift[2]))
  cat("slope of z on Q without drift, by beta:",
      paste(sprintf("%.2f: %.4f", betas, at_beta), collapse = "; "), "\n")
  beta_fl <- if (max(at_beta) >= 0.0154) stats::approx(at_beta, betas, 0.0154)$y else 1
  designs <- list(
    "entry independent of U, proxies drift" = list(beta = 0, drift = drift),
    "entry independent of U, no drift" = list(beta = 0, drift = c(0, 0)),
    "entry later for the frail, no drift" = list(beta = beta_fl, drift = c(0, 0)))
  cat(sprintf("design 3: beta = %.2f\n", beta_fl))
  keep <- as.integer(strsplit(bench_option("designs", "1,2,3"), ",")[[1]])
  designs <- designs[keep]
  S <- survival::Surv
  rows <- list()
  for (name in names(designs)) {
    g <- designs[[name]]
    for (r in seq_len(reps)) {
      d <- sim_sample(n, law, h0, g$beta, g$drift, censored)
      d$z_age <- stats::residuals(stats::lm(z ~ Q, d))
      d$w_age <- stats::residuals(stats::lm(w ~ Q, d))
      # the within-person drift taken out, as if known from repeated measures
      d$z_known <- d$z - g$drift[1] * d$Q
      d$w_known <- d$w - g$drift[2] * d$Q
      est <- list(km = km_at(d))
      for (ip in if (censored) ipcws else "outcome") {
        est[[paste0(ip, ": z | w")]] <- curve_at(S(Q, TT, death) ~ z | w, d, ip)$surv
        est[[paste0(ip, ": age-standardised")]] <-
          curve_at(S(Q, TT, death) ~ z_age | w_age, d, ip)$surv
        if (any(g$drift != 0)) {
          est[[paste0(ip, ": drift known, taken out")]] <-
            curve_at(S(Q, TT, death) ~ z_known | w_known, d, ip)$surv
        }
      }
      for (m in names(est)) {
        rows[[length(rows) + 1]] <- data.frame(design = name, method = m, rep = r,
                                               time = times, error = est[[m]] - truth)
      }
    }
    cat(sprintf("%s: done at %s\n", name, format(Sys.time(), "%H:%M:%S")))
  }
  res <- do.call(rbind, rows)
  tab <- stats::aggregate(error ~ design + method + time, res, function(e) {
    c(mean = mean(e), se = stats::sd(e) / sqrt(length(e)))
  })
  tab <- data.frame(tab[1:3], round(tab$error, 4))
  cat(sprintf("\nMean error of S(t) (SE) over %d registries of %d subjects, %s\n", reps, n,
              if (censored) "flchain's follow-up after entry" else "no censoring"))
  for (name in names(designs)) {
    cat("\n", name, "\n", sep = "")
    x <- tab[tab$design == name, ]
    w <- stats::reshape(x[c("method", "time", "mean", "se")], idvar = "method",
                        timevar = "time", direction = "wide")
    w <- data.frame(method = w$method, lapply(times, function(t) {
      sprintf("%+.3f (%.3f)", w[[paste0("mean.", t)]], w[[paste0("se.", t)]])
    }))
    names(w)[-1] <- paste0("age", 50 + times)
    print(w, row.names = FALSE)
  }
  saveRDS(res, sprintf("/tmp/flchain-proxies-sim-%s.rds", if (censored) "censored" else "full"))
}
