# The follow-up window and the candidates' spread against the truth.
#
# For every censored fit the package keeps the curves of the other
# treatments of its censoring and warns (qbridge_beyond_followup) when they
# disagree beyond the window t* = min(Q) + max(X - Q) by more than twice
# their noise (R/followup-window.R). This study draws registries from
# designs where the candidates should disagree (the proximal designs A, B
# and C, whose default outcome model is wrong) and where they should agree
# (covariate-induced truncation with Z = W: "reg", the simulator's additive
# design with entries over two years and follow-up at most two, "regsim",
# that of registry_sim, entries over ten years, and "exp", exponential
# censoring), and records per data set:
#   fired    whether the warning fired (binomial noise, no bootstrap)
#   start    the window t*; its truth is the earliest entry of the population
#            (0 in every design) plus the longest follow-up (followup_max)
#   spread   the largest spread beyond t*, and its noise there
#   error    the fit's error at the design's times beyond t*, and whether
#            the truth lies within the candidates' range widened by twice
#            the noise there (covered)
#
# Run from the package root with the package installed (else it is loaded
# with pkgload::load_all()):
#   Rscript bench/followup-window.R [n] [sets] [designs] [R]
# e.g. Rscript bench/followup-window.R 2000 30 A,B,C,reg,regsim,exp
# Writes bench/followup-window-<n>.rds (-boot<R> with R) and prints the
# table.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 2000L
sets <- if (length(args) >= 2L) as.integer(args[2L]) else 30L
designs <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1L]] else c("A", "B", "C", "reg", "regsim", "exp")
# with a 4th argument R > 0, each fit is bootstrapped with R replicates
# first, so that the warning compares with the bootstrap standard error
boot_R <- if (length(args) >= 4L) as.integer(args[4L]) else 0L
ngrid <- 100L

if (requireNamespace("Selvarin", quietly = TRUE)) {
  suppressMessages(library(Selvarin))
} else {
  pkgload::load_all(".", quiet = TRUE)
}
# the Z = W designs keep their candidates only when asked
options(Selvarin.followup_spread = TRUE)
ns <- asNamespace("Selvarin")
simulate_truncated <- get("simulate_truncated", ns)
simulate_proximal <- get("simulate_proximal", ns)
simulate_registry <- get("simulate_registry", ns)
followup_spread <- get("followup_spread", ns)

simulate_design <- function(n, design, seed) {
  switch(design,
    A = , B = simulate_proximal(n, design, seed = seed),
    # design C of bench/proximal-censoring.R, tuned on by nothing
    C = simulate_truncated(n, "proximal", tau = 8, alpha = 0.05, beta = 0.2,
                           u_law = "two_point", u_par = list(values = c(0, 1.5), prob = 0.4),
                           sd_z = 0.35, sd_w = 0.8, lambda = 0.15, gamma = 0.9, shape = 0.8,
                           p_a = 0.5, beta_a = 0.05, gamma_a = 0.4,
                           followup_max = 1.5, seed = seed),
    reg = simulate_truncated(n, "additive", followup_max = 2, seed = seed),
    regsim = simulate_registry(n, seed = seed),
    exp = simulate_truncated(n, "additive", censoring = 0.3, seed = seed))
}
design_formula <- function(design) {
  rhs <- switch(design, A = , B = "z | w", C = "a + z | a + w", reg = , regsim = , exp = "z + x | z + x")
  stats::as.formula(paste("survival::Surv(Q, TT, status) ~", rhs))
}
design_followup <- function(design) {
  switch(design, A = , B = , reg = , regsim = 2, C = 1.5, exp = Inf)
}

# Times where the true S is about 0.85, 0.7, 0.5, 0.3 and 0.15.
design_times <- function(design) {
  truth <- attr(simulate_design(200, design, seed = 1), "truth")$surv
  vapply(c(0.85, 0.7, 0.5, 0.3, 0.15), function(p) {
    stats::uniroot(function(t) truth(t) - p, c(1e-6, 200))$root
  }, 0)
}

one_set <- function(design, seed, times) {
  d <- simulate_design(n, design, seed)
  truth <- attr(d, "truth")$surv(times)
  fired <- FALSE
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(qbridge(design_formula(design), data = d, ipcw = "outcome",
                                  ngrid = ngrid))
  if (boot_R > 0L) {
    fit <- suppressWarnings(suppressMessages(qbridge_boot(fit, R = boot_R, seed = seed)))
  }
  s <- withCallingHandlers(qbridge_survival(fit, times = times),
                           qbridge_beyond_followup = function(w) {
                             fired <<- TRUE
                             invokeRestart("muffleWarning")
                           }, warning = function(w) invokeRestart("muffleWarning"))
  seconds <- proc.time()[["elapsed"]] - started
  spread <- followup_spread(fit)
  k <- spread$worst
  noise_at <- approx(spread$times, spread$noise, times, method = "constant", rule = 2)$y
  data.frame(design = design, seed = seed, time = times, truth = truth,
             estimate = s$surv, low = s$spread.low, high = s$spread.high,
             beyond = times > spread$start, noise = noise_at,
             covered = truth >= s$spread.low - 2 * noise_at &
               truth <= s$spread.high + 2 * noise_at,
             fired = fired, start = spread$start, true_start = design_followup(design),
             max_spread = if (is.na(k)) NA_real_ else spread$high[k] - spread$low[k],
             noise_worst = if (is.na(k)) NA_real_ else spread$noise[k],
             exceeds = spread$exceeds, terms_p = spread$terms_p,
             candidates = paste(spread$labels, collapse = "; "),
             censored = mean(d$status == 0), seconds = seconds)
}

out <- file.path("bench", sprintf("followup-window-%d%s.rds", n,
                                   if (boot_R > 0L) sprintf("-boot%d", boot_R) else ""))
rows <- list()
for (design in designs) {
  times <- design_times(design)
  for (i in seq_len(sets)) {
    rows[[length(rows) + 1L]] <- one_set(design, 5000L + i, times)
  }
  saveRDS(do.call(rbind, rows), out)
  message(design, " done")
}
res <- do.call(rbind, rows)
saveRDS(res, out)

per_set <- res[!duplicated(res[c("design", "seed")]), ]
cat(sprintf("\nn = %d, %d data sets per design, ngrid = %d\n\n", n, sets, ngrid))
cat("| design | censored | fired | window t* (mean, range) | true t* | largest spread beyond (median) | its noise (median) | candidates | seconds/set |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (design in designs) {
  p <- per_set[per_set$design == design, ]
  cat(sprintf("| %s | %.0f%% | %d / %d | %.3f (%.3f-%.3f) | %s | %.3f | %.4f | %s | %.1f |\n",
              design, 100 * mean(p$censored), sum(p$fired), nrow(p), mean(p$start),
              min(p$start), max(p$start), format(p$true_start[1L]),
              stats::median(p$max_spread, na.rm = TRUE),
              stats::median(p$noise_worst, na.rm = TRUE), p$candidates[1L],
              mean(p$seconds)))
}
cat("\nBeyond the window, at the design's times: the fit's mean error (SE) and how often\n")
cat("the truth lies within the candidates' range widened by twice the noise\n\n")
cat("| design | time | truth | beyond t* | mean error (SE) | covered |\n|---|---|---|---|---|---|\n")
for (design in designs) {
  r <- res[res$design == design, ]
  for (t in unique(r$time)) {
    x <- r[r$time == t, ]
    err <- x$estimate - x$truth
    cat(sprintf("| %s | %.3g | %.2f | %s | %+.4f (%.4f) | %d / %d |\n", design, t,
                x$truth[1L], if (all(x$beyond)) "yes" else if (any(x$beyond)) "some" else "no",
                mean(err), stats::sd(err) / sqrt(nrow(x)), sum(x$covered), nrow(x)))
  }
}
