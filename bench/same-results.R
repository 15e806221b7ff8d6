# Do two builds give the same results? Saves the fits and answers of one
# build, then compares another build's with identical(), element by element.
#
#   Rscript bench/same-results.R --lib=/tmp/lib-main --save=/tmp/main.rds
#   Rscript bench/same-results.R --lib=/tmp/lib-mine --compare=/tmp/main.rds
#
# Cases: the bundled data sets (trunc_sim without censoring; registry_sim
# with "km" and "outcome", by group), flchain and nafld1 in the shapes of
# end-to-end.R (km and outcome, curve, curves by group, RMST, Cox), a
# cbind() response with split-follow-up-like ties, a user's weight matrix,
# a proxy fit with continuous covariates under "outcome" (curve at ten
# times; its sample kept subject by subject and a conditional curve), one
# bootstrap replicate's statistics under "outcome", and for registry_sim
# under "outcome" the doubly robust curve, its restricted mean and both by
# group, asked one after the other. Environments (of formulas and terms)
# are not compared; everything else is, to the bit. Prints one line per
# case and element that differs, with the largest relative difference of
# its numbers.

source("bench/bench-args.R")
lib <- bench_option("lib", "")
save_to <- bench_option("save", "")
compare_to <- bench_option("compare", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(survival)
  library(Selvarin)
})
cat("Selvarin from:", find.package("Selvarin"), "\n")
ns <- asNamespace("Selvarin")
quiet <- function(expr) suppressMessages(suppressWarnings(expr))

answers <- function(fit, by = NULL, cox = NULL, tau = NULL, times = NULL, dr = FALSE) {
  out <- list(fit = fit)
  if (dr) {
    # one after the other, as a user asks them: the later ones may reuse
    # what the earlier ones computed of the fit
    out$dr_curve <- quiet(qbridge_survival(fit, method = "dr"))
    out$dr_rmst <- quiet(qbridge_rmst(fit, tau = tau, method = "dr"))
    out$dr_by <- quiet(qbridge_survival(fit, by = by, method = "dr"))
    out$dr_rmst_by <- quiet(qbridge_rmst(fit, tau = tau, by = by, method = "dr"))
  }
  out$curve <- quiet(if (is.null(times)) qbridge_survival(fit) else qbridge_survival(fit, times = times))
  if (!is.null(by)) {
    out$by <- quiet(qbridge_survival(fit, by = by))
    out$rmst <- quiet(qbridge_rmst(fit, tau = tau, by = by))
  }
  if (!is.null(cox)) out$cox <- quiet(qbridge_coxph(fit, cox))
  out
}

cases <- list()
cases$trunc_sim <- function() {
  answers(quiet(qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)))
}
for (ipcw in c("km", "outcome")) local({
  ipcw <- ipcw
  cases[[paste0("registry_sim_", ipcw)]] <<- function() {
    fit <- quiet(qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = registry_sim, ipcw = ipcw))
    answers(fit, by = ~ z, cox = ~ z + x, tau = 2, dr = ipcw == "outcome")
  }
  cases[[paste0("flchain_", ipcw)]] <<- function() {
    d <- subset(survival::flchain, futime > 0)
    d <- data.frame(entry = d$age, exit = d$age + d$futime / 365.25, event = d$death, sex = d$sex)
    fit <- quiet(qbridge(Surv(entry, exit, event) ~ sex | sex, data = d, ipcw = ipcw, ngrid = 100))
    answers(fit, by = ~ sex, cox = ~ sex, tau = 90)
  }
  cases[[paste0("nafld1_", ipcw)]] <<- function() {
    d <- subset(survival::nafld1, futime > 0)
    d <- data.frame(entry = d$age * 365.25, exit = d$age * 365.25 + d$futime,
                    event = d$status, male = d$male)
    fit <- quiet(qbridge(Surv(entry, exit, event) ~ male | male, data = d, ipcw = ipcw,
                         ngrid = 500))
    answers(fit, by = ~ male, cox = ~ male, tau = 80 * 365.25)
  }
})
cases$split_rows <- function() {
  # rows of whole years, some starting where others end
  set.seed(3)
  n <- 600
  Q <- sample(40:70, n, replace = TRUE)
  TT <- Q + sample(1:15, n, replace = TRUE)
  again <- sample(n, 80)
  Q2 <- TT[again]
  d <- data.frame(Q = c(Q, Q2), TT = c(TT, Q2 + sample(1:5, 80, replace = TRUE)),
                  x = rbinom(n + 80, 1, 0.5))
  # ages to 0.001 years, 60 rows split: the warning fires
  Qc <- round(runif(n, 40, 70), 3)
  Tc <- round(Qc + rexp(n, 0.2) + 0.001, 3)
  Qs <- c(Qc, Tc[again])
  Ts <- c(Tc, round(Tc[again] + rexp(80, 0.3) + 0.001, 3))
  list(fit = withCallingHandlers(qbridge(cbind(Q, TT) ~ x | x, data = d),
                                 warning = function(w) invokeRestart("muffleWarning")),
       tally = ns$chained_entries(d$Q, d$TT),
       split = tryCatch(ns$warn_split_followup(Qs, Ts), warning = conditionMessage),
       resolution = c(ns$time_resolution(d$Q), ns$time_resolution(d$TT / 365.25),
                      ns$time_resolution(round(d$TT / 365.25, 3))))
}
cases$user_matrix <- function() {
  d <- registry_sim
  grid <- sort(unique(d$Q))[seq(1, length(unique(d$Q)), length.out = 40)]
  set.seed(5)
  w <- matrix(runif(nrow(d) * length(grid), 1, 2), nrow(d))
  list(fit = quiet(qbridge(Surv(Q, TT, status) ~ z | z, data = d, qtime = grid, ipcw = w)))
}
cases$proxy_outcome <- function() {
  d <- ns$simulate_proximal(3000, "A", seed = 11)
  fit <- quiet(qbridge(Surv(Q, TT, status) ~ z | w, data = d, ipcw = "outcome", ngrid = 200))
  answers(fit, times = seq(0.5, 5, by = 0.5))
}

# the spread kept subject by subject (continuous covariates), a
# conditional curve, and one bootstrap replicate's statistics
cases$proxy_outcome_sample <- function() {
  d <- ns$simulate_proximal(3000, "A", seed = 12)
  fit <- quiet(qbridge(Surv(Q, TT, status) ~ z | w, data = d, ipcw = "outcome", ngrid = 100))
  list(sample = quiet(qbridge_sample(fit)),
       conditional = quiet(qbridge_survival(fit, times = c(1, 2, 3), start = 0.5)))
}
cases$replicate_outcome <- function() {
  fit <- quiet(qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = registry_sim,
                       ipcw = "outcome"))
  data <- ns$boot_data(fit, ns$boot_kept_statistics(fit))
  set.seed(7)
  idx <- ns$boot_resample(data)
  refit <- quiet(ns$boot_refit(data, idx))
  quiet(ns$boot_statistics(refit, data, idx))
}

run <- function() lapply(cases, function(case) case())

# Compare without the environments of formulas and terms.
strip <- function(x) {
  if (is.environment(x)) return(NULL)
  if (is.function(x)) return(deparse(x))
  at <- attributes(x)
  if (is.list(x)) {
    x <- lapply(x, strip)
    attributes(x) <- at
  }
  if (!is.null(attr(x, ".Environment"))) attr(x, ".Environment") <- NULL
  x
}

differences <- function(a, b, path = "") {
  if (identical(a, b)) return(character())
  if (is.list(a) && is.list(b) && identical(names(a), names(b)) && length(a) == length(b)) {
    return(unlist(lapply(seq_along(a), function(i) {
      differences(a[[i]], b[[i]], paste0(path, "$", if (is.null(names(a))) i else names(a)[i]))
    })))
  }
  gap <- if (is.numeric(a) && is.numeric(b) && length(a) == length(b)) {
    both <- is.finite(a) & is.finite(b)
    rel <- abs(a[both] - b[both]) / pmax(abs(a[both]), abs(b[both]), .Machine$double.xmin)
    sprintf("largest relative difference %.3g", if (length(rel)) max(rel) else NA)
  } else {
    "not comparable element by element"
  }
  sprintf("%s: %s", path, gap)
}

results <- lapply(run(), strip)
if (nzchar(save_to)) {
  saveRDS(results, save_to)
  cat("saved", length(results), "cases to", save_to, "\n")
}
if (nzchar(compare_to)) {
  before <- readRDS(compare_to)
  all_same <- TRUE
  for (nm in names(before)) {
    d <- differences(before[[nm]], results[[nm]], nm)
    if (length(d)) all_same <- FALSE
    cat(if (length(d)) paste(d, collapse = "\n") else paste(nm, ": identical"), "\n")
  }
  cat(if (all_same) "All cases identical.\n" else "Some cases differ (above).\n")
}
