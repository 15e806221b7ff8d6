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
#                depends on the factor or not (--reps, --n, --censored)
#   Rscript bench/flchain-proxies.R --part=data
#   Rscript bench/flchain-proxies.R --part=sim --reps=20 --n=4000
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

  cat("\n2. The proxies against the age at sample\n")
  for (v in c("lk", "ll")) {
    m <- stats::lm(stats::reformulate(c("age", "male"), v), data = d)
    cat(sprintf("%s ~ age + male: %.4f per year (SE %.4f), R^2 %.3f\n", v,
                stats::coef(m)[["age"]], sqrt(diag(stats::vcov(m)))[["age"]],
                summary(m)$r.squared))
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
