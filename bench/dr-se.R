# The doubly robust curve's influence-function standard error against the
# spread of S(1), on the study's design (bench/dr-study.R, n = 1000).
#
# No censoring: each nuisance either known (the design's own G or S) or
# estimated (the fit's bridge ~ z + x | z + x, or its event model), the
# event model right (z and x) or wrong (x dropped: a fixed rate exp(0.7 z +
# 0.5), or a Cox model on z). "held" is the standard error with both models
# held at their values; "bridge" (for a fitted bridge) adds the bridge's own
# estimation (R/dr-bridge-influence.R), the event model still held.
# Then the user's path, qbridge_survival(method = "dr") with both models
# fitted and right, without censoring and with registry censoring (follow-up
# uniform on (0, 1.5), ipcw = "outcome"): there the event model also weights
# the bridge's censored subjects and fills in their terms; the standard
# error carries its estimation (R/dr-event-influence.R).
#   Rscript bench/dr-se.R [sets]     (writes bench/dr-se.rds, resumable)
#   Rscript bench/dr-se.R [sets] --user
#       recomputes the user's path of the sets in bench/dr-se.rds and keeps
#       the other columns (held models: the event model's estimation does
#       not enter them), for a change that touches only the user's path
library(Selvarin)
args <- commandArgs(trailingOnly = TRUE)
user_only <- "--user" %in% args
args <- setdiff(args, "--user")
sets <- if (length(args)) as.integer(args[1L]) else 100L
ns <- asNamespace("Selvarin")
for (name in c("dr_terms", "dr_ratio", "dr_curve_moments", "dr_curve_bridge_se",
               "fit_curve_inputs", "fit_valid_rows", "grid_position")) {
  assign(name, get(name, ns))
}
s <- 1
cells <- expand.grid(G = c("known", "fitted"), F = c("known", "known wrong", "fitted wrong"),
                     stringsAsFactors = FALSE)
labels <- c(sprintf("G %-6s F %-12s", cells$G, cells$F),
            "user's path, no censoring", "user's path, registry censoring")

# An event model in the form the package keeps: the baseline `cumhaz` as a
# step function through every time at which it is read, and the linear
# predictor `lp`.
event_model <- function(cumhaz, lp, knots) {
  knots <- sort(unique(knots))
  list(coef = numeric(), lp = lp, time = knots, cumhaz = cumhaz(knots))
}

one <- function(seed) {
  d <- Selvarin:::simulate_truncated(1000, "additive", seed = seed)
  d$status <- 1
  n <- nrow(d)
  truth <- attr(d, "truth")
  Z <- cbind(1, d$z, d$x)
  fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d))
  grid <- fit$qtime
  J <- length(grid)
  B_true <- rbind(c(50, 0, 0), truth$B(grid[-J]), 0)
  B_true[1L, ] <- truth$B(grid[1L] / 2)
  pos <- grid_position(d$Q, grid)
  wrong_cox <- survival::coxph(survival::Surv(Q, TT, status) ~ z, data = d)
  base <- survival::basehaz(wrong_cox, centered = FALSE)
  inputs <- fit_curve_inputs(fit)
  inputs$W <- fit$inputs$W
  knots <- c(grid, d$TT, d$Q, s)
  out <- numeric(0)
  for (i in seq_len(nrow(cells))) {
    B <- if (cells$G[i] == "known") B_true else fit$B
    valid <- if (cells$G[i] == "known") rep(TRUE, J + 1L) else fit_valid_rows(fit)
    if (cells$F[i] == "fitted wrong") {
      cumhaz <- stats::stepfun(base$time, c(0, base$hazard))
      lp <- coef(wrong_cox) * d$z
    } else {
      cumhaz <- function(t) 0.5 * pmax(t, 0)
      lp <- if (cells$F[i] == "known") 0.7 * d$z + d$x else 0.7 * d$z + 0.5
    }
    tm <- dr_terms(Z, B, grid, valid, pos, d$Q, d$TT, rep(TRUE, n), cumhaz, exp(lp), s)
    r <- dr_ratio(tm$u, tm$u1, rep(1, n))
    bridge <- NA
    if (cells$G[i] == "fitted") {
      model <- event_model(cumhaz, lp, knots)
      est <- dr_curve_moments(inputs, model, rep(TRUE, n), s, NULL, rep(1, n), rep(1L, n), 1L)
      bridge <- dr_curve_bridge_se(inputs, model, rep(TRUE, n), s, NULL, rep(1, n),
                                   rep(1L, n), 1L, est)[1L]
    }
    out <- c(out, r$estimate, r$se, bridge)
  }
  user <- function(d) {
    fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                    ipcw = "outcome", outcome = ~ z + x))
    curve <- suppressWarnings(qbridge_survival(fit, times = s, method = "dr"))
    c(curve$surv, NA, curve$std.err)
  }
  censored <- Selvarin:::simulate_truncated(1000, "additive", followup_max = 1.5, seed = seed)
  c(out, user(d), user(censored))
}

# the user's path alone, for --user: the same data as one()
user_path <- function(seed) {
  d <- Selvarin:::simulate_truncated(1000, "additive", seed = seed)
  d$status <- 1
  censored <- Selvarin:::simulate_truncated(1000, "additive", followup_max = 1.5, seed = seed)
  fit_curve <- function(d) {
    fit <- suppressWarnings(qbridge(survival::Surv(Q, TT, status) ~ z + x | z + x, data = d,
                                    ipcw = "outcome", outcome = ~ z + x))
    curve <- suppressWarnings(qbridge_survival(fit, times = s, method = "dr"))
    c(curve$surv, NA, curve$std.err)
  }
  c(fit_curve(d), fit_curve(censored))
}

file <- "bench/dr-se.rds"
res <- if (file.exists(file)) readRDS(file) else NULL
if (user_only) {
  done_file <- "bench/dr-se-user.rds"
  done <- if (file.exists(done_file)) readRDS(done_file) else integer()
  user_cols <- ncol(res) - 5L:0L
  for (r in which(res$seed <= sets & !res$seed %in% done)) {
    res[r, user_cols] <- user_path(res$seed[r])
    done <- c(done, res$seed[r])
    saveRDS(res, file)
    saveRDS(done, done_file)
  }
  unlink(done_file)
}
for (seed in seq_len(sets)) {
  if (!is.null(res) && seed %in% res$seed) next
  res <- rbind(res, data.frame(seed = seed, t(one(seed))))
  saveRDS(res, file)
}
res <- res[res$seed <= sets, ]
theta <- attr(Selvarin:::simulate_truncated(10, "additive", seed = 1), "truth")$surv(s)
values <- as.matrix(res[, -1L])
for (i in seq_along(labels)) {
  est <- values[, 3L * i - 2L]
  for (kind in c("held", "bridge")) {
    se <- values[, 3L * i - if (kind == "held") 1L else 0L]
    if (all(is.na(se))) next
    cat(sprintf("%s SE %-6s: %d sets, bias %+.4f, SD %.4f, mean IF-SE %.4f (%.2f of SD), coverage %.2f\n",
                labels[i], kind, nrow(values), mean(est) - theta, sd(est), mean(se),
                mean(se) / sd(est), mean(abs(est - theta) <= 1.96 * se)))
  }
}
