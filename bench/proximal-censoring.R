# Censoring in the proximal design: every treatment against the truth.
#
# Registries from simulate_truncated(n, "proximal") (presets A and B of
# simulate_proximal(), and a design C that no treatment was tuned on), with
# administrative censoring: residual follow-up uniform on (0, followup_max).
# At a few times per design, the mean error of S(t) over the data sets, its
# standard error, and the share of data sets where a method gave no curve:
#   de_km        delayed-entry Kaplan-Meier (survival::survfit)
#   km           ipcw = "km"                     (~ z | w)
#   outcome      ipcw = "outcome", default model  (~ z | w, outcome ~ z)
#   outcome_zwq  ipcw = "outcome", outcome ~ z + w + Q
#   latent       ipcw = "latent", the package's latent-factor model, as a
#                censored proxy fit gets it by default (~ z | w)
#   latent_select  q-bridge, censored at-risk status and mass from the
#                latent-factor model with its factor's law chosen by BIC
#                (latent_factor_select() of the research copy,
#                bench/proximal-latent/censoring-proximal.R); files written
#                before the package had the model name it "latent"
#   latent_gauss, latent_spline   the same with each of the two laws
#   latent_pop   the latent-factor model's own population curve
#   latent_grid  the latent-factor model with a free discrete law of the
#                factor on a grid of support points (base_df = Inf)
#   latent_grid_nph  the same, with the factor's effect on the hazard free
#                in each of `effect_groups` groups of event-time pieces
#   latent_grid_ax   latent_grid with the shared covariates' tilt apart for
#                the entry value many share (atom_by_x)
#   latent_grid_r01  latent_grid_ax with the ridge on the law's
#                coefficients at 0.01 instead of 1
#   latent_free  latent_grid_r01 as the model now fits it: its search
#                (nlminb) runs until the gradient vanishes, where the
#                earlier rows came from BFGS stopped at 500 iterations
#   latent_gauss_ax  latent_grid_ax with the Gaussian law (base_df = 0)
#   latent_spread    latent_grid_ax with 13 pieces of the baseline hazard,
#                half of them spread in log time over the late events
#                (cut_rule = "spread")
#   oracle       q-bridge, censored subjects spread by the true law of T
#                given the factor itself (not available to an analysis:
#                the best any imputation could do)
#
# Run from the package root with the package installed (else it is loaded
# with pkgload::load_all()):
#   Rscript bench/proximal-censoring.R [n] [sets] [designs] [methods] [file] [ngrid]
# e.g. Rscript bench/proximal-censoring.R 2000 100 A,B,C
# Writes bench/proximal-censoring-<n>.rds, or the file given as a fifth
# argument (one row per data set, method and time; a run that stops is
# continued by the same command) and prints the table. The markdown table of
# runs joined by registry:
#   Rscript bench/proximal-censoring.R table new.rds earlier.rds
# and of chunks of one run (other registries) taken together:
#   Rscript bench/proximal-censoring.R bind chunk1.rds chunk2.rds
# One process; about n/2000 x 6 s per data set.

methods_run <- c("de_km", "km", "outcome", "outcome_zwq", "latent", "latent_pop", "oracle")
# grid times of every bridge fit; a design whose entries and exits crowd
# between grid times needs more (the fit then warns, qbridge_coarse_grid)
ngrid <- getOption("prox.ngrid", 100L)

if (!exists("latent_factor_fit", mode = "function")) {
  if (requireNamespace("Selvarin", quietly = TRUE)) {
    library(Selvarin)
  } else {
    pkgload::load_all(".", quiet = TRUE)
  }
  # the research variants of the latent-factor treatment, read into an
  # environment that sees the package's internals (their model is the
  # package's); their functions come before the package's, whose signatures
  # differ
  ns <- new.env(parent = asNamespace("Selvarin"))
  sys.source("bench/proximal-latent/censoring-proximal.R", envir = ns)
  for (f in c("simulate_proximal", "simulate_truncated", "latent_factor_fit",
              "latent_factor_weights", "latent_factor_curve",
              "latent_factor_population", "proximal_exit", "spread_weights",
              "latent_factor_select",
              "spread_curve")) assign(f, get(f, ns))
}

# Design C: tuned on by nothing. A two-point factor, an observed binary
# covariate in entry and the event, unequal proxy noise (Z precise, W
# noisy), a decreasing Weibull hazard and a shorter follow-up.
# Design D: set after the latent-factor model was last changed, and never
# tuned on. A right-skewed (gamma) factor, an increasing Weibull hazard, Z
# noisier than W, 64% entering at the time origin, follow-up U(0, 2.5).
simulate_design <- function(n, design, seed) {
  if (design %in% c("A", "B")) return(simulate_proximal(n, design, seed = seed))
  if (design == "D") {
    return(simulate_truncated(n, "proximal", tau = 10, alpha = 0.06, beta = 0.12,
                              u_law = "gamma", u_par = list(shape = 2, rate = 2),
                              sd_z = 0.7, sd_w = 0.4, lambda = 0.12, gamma = 0.7,
                              shape = 1.4, followup_max = 2.5, seed = seed))
  }
  simulate_truncated(n, "proximal", tau = 8, alpha = 0.05, beta = 0.2,
                     u_law = "two_point", u_par = list(values = c(0, 1.5), prob = 0.4),
                     sd_z = 0.35, sd_w = 0.8, lambda = 0.15, gamma = 0.9, shape = 0.8,
                     p_a = 0.5, beta_a = 0.05, gamma_a = 0.4,
                     followup_max = 1.5, seed = seed)
}

# Times where the true S is about 0.85, 0.7, 0.5, 0.3 and 0.15.
design_times <- function(design) {
  truth <- attr(simulate_design(200, design, seed = 1), "truth")$surv
  vapply(c(0.85, 0.7, 0.5, 0.3, 0.15), function(p) {
    stats::uniroot(function(t) truth(t) - p, c(1e-6, 200))$root
  }, 0)
}

survival_at <- function(fit, times) {
  s <- qbridge_survival(fit, times = times)
  s$surv
}

one_set <- function(design, n, seed, times) {
  d <- simulate_design(n, design, seed)
  truth <- attr(d, "truth")$surv(times)
  has_a <- "a" %in% names(d)
  Z <- if (has_a) cbind("(Intercept)" = 1, a = d$a, z = d$z) else cbind("(Intercept)" = 1, z = d$z)
  W <- if (has_a) cbind("(Intercept)" = 1, a = d$a, w = d$w) else cbind("(Intercept)" = 1, w = d$w)
  rhs <- if (has_a) "a + z | a + w" else "z | w"
  form <- stats::as.formula(paste("survival::Surv(Q, TT, status) ~", rhs))
  out <- list()
  # a method's warnings are counted by class (the first class of each),
  # not shown: they go with its rows and with the table
  warned <- list()
  quiet <- function(name, expr) {
    tryCatch(withCallingHandlers(expr, warning = function(w) {
      warned[[name]] <<- c(warned[[name]], class(w)[1L])
      invokeRestart("muffleWarning")
    }), error = function(e) rep(NA_real_, length(times)))
  }
  clock <- list()
  search <- list()
  choice <- NA_character_
  run <- function(name, expr) {
    if (!name %in% methods_run) return(invisible())
    t0 <- proc.time()[["elapsed"]]
    out[[name]] <<- quiet(name, expr)
    clock[[name]] <<- proc.time()[["elapsed"]] - t0
  }
  run("de_km", {
    km <- survival::survfit(survival::Surv(Q, TT, status) ~ 1, data = d)
    summary(km, times = times, extend = TRUE)$surv
  })
  run("km", survival_at(qbridge(form, data = d, ipcw = "km", ngrid = ngrid), times))
  run("outcome", survival_at(qbridge(form, data = d, ipcw = "outcome", ngrid = ngrid), times))
  # the package's latent-factor treatment, as a censored proxy fit gets it
  # by default
  run("latent", {
    fit <- qbridge(form, data = d, ngrid = ngrid)
    model <- fit$censoring$model
    search$latent <- c(model$convergence, model$iterations, model$gamma[1L])
    survival_at(fit, times)
  })
  run("outcome_zwq", {
    X <- cbind(Z[, -1, drop = FALSE], w = d$w, Q = d$Q)
    survival_at(qbridge_fit(d$TT, d$Q, Z, W, ngrid = ngrid, ipcw = "outcome",
                            status = d$status, outcome = X), times)
  })
  # The best any imputation can do: the censored subjects' at-risk status
  # and mass from the true law of T given the factor itself.
  run("oracle", {
    p <- attr(d, "truth")$parameters
    a <- if (has_a) d$a else numeric(nrow(d))
    H <- function(t, i) p$lambda * exp(p$gamma * d$u[i] + p$gamma_a * a[i]) * t^p$shape
    cond <- function(i, t) exp(H(d$TT[i], i) - H(t, i))
    exit <- proximal_exit(d$TT, d$status)
    qtime <- qbridge_fit(exit, d$Q, Z, W, ngrid = ngrid)$qtime
    ipcw <- spread_weights(cond, d$TT, d$status, rep(1, nrow(d)), qtime)
    fit <- qbridge_fit(exit, d$Q, Z, W, qtime = qtime, ipcw = ipcw)
    spread_curve(cond, d$TT, d$status, rep(1, nrow(d)), fit$B, Z, qtime, times)
  })
  if (any(c("latent_select", "latent_pop") %in% methods_run)) {
    # both base laws and the one BIC keeps (latent_factor_select()): one
    # fit each, a bridge fit for each
    model <- NULL
    exit <- proximal_exit(d$TT, d$status)
    qtime <- qbridge_fit(exit, d$Q, Z, W, ngrid = ngrid)$qtime
    bridge_curve <- function(m) {
      fit <- qbridge_fit(exit, d$Q, Z, W, qtime = qtime, ipcw = latent_factor_weights(m, qtime))
      latent_factor_curve(m, fit$B, Z, fit$qtime, times)
    }
    curves <- list()
    run("latent_select", {
      model <- do.call(latent_factor_select, c(list(d$Q, d$TT, d$status, Z, W),
                                               getOption("prox.latent", list())))
      curves$gaussian <- bridge_curve(model$candidates$gaussian)
      curves$spline <- bridge_curve(model$candidates$spline)
      curves[[model$choice]]
    })
    if (!is.null(model)) {
      out$latent_gauss <- curves$gaussian
      out$latent_spline <- curves$spline
      clock$latent_gauss <- clock$latent_spline <- NA_real_
      choice <- model$choice
    }
    run("latent_pop", latent_factor_population(model, times))
  }
  grid_args <- getOption("prox.grid", list(support = 20L))
  for (variant in c("latent_grid", "latent_grid_nph", "latent_grid_ax", "latent_spread",
                    "latent_grid_r01", "latent_gauss_ax", "latent_free")) {
    if (!variant %in% methods_run) next
    groups <- if (variant == "latent_grid_nph") getOption("prox.groups", 3L) else 1L
    exit <- proximal_exit(d$TT, d$status)
    qtime <- qbridge_fit(exit, d$Q, Z, W, ngrid = ngrid)$qtime
    m <- NULL
    run(variant, {
      m <- do.call(latent_factor_fit, c(list(d$Q, d$TT, d$status, Z, W,
                                             base_df = if (variant == "latent_gauss_ax") 0L else Inf,
                                             ridge = if (variant %in% c("latent_grid_r01", "latent_free")) 0.01 else 1,
                                             effect_groups = groups,
                                             atom_by_x = variant %in% c("latent_grid_ax", "latent_spread",
                                                                        "latent_grid_r01", "latent_gauss_ax",
                                                                        "latent_free"),
                                             cut_rule = if (variant == "latent_spread") "spread" else "events",
                                             pieces = if (variant == "latent_spread") 12L else 8L),
                                        grid_args))
      fit <- qbridge_fit(exit, d$Q, Z, W, qtime = qtime, ipcw = latent_factor_weights(m, qtime))
      latent_factor_curve(m, fit$B, Z, fit$qtime, times)
    })
    # the search's outcome goes with the row: a fit that did not converge
    # is counted, not used unseen
    if (!is.null(m)) search[[variant]] <- c(m$convergence, m$iterations)
  }
  do.call(rbind, lapply(names(out), function(m) {
    data.frame(design = design, n = n, seed = seed, method = m, time = times,
               truth = truth, estimate = out[[m]], seconds = clock[[m]],
               censored = mean(d$status == 0), choice = choice, ngrid = ngrid,
               converged = if (is.null(search[[m]][1])) NA else search[[m]][1] == 0,
               iterations = if (is.null(search[[m]][2])) NA_real_ else search[[m]][2],
               gamma = if (length(search[[m]]) < 3L) NA_real_ else search[[m]][3],
               warnings = paste(sort(warned[[m]]), collapse = ","))
  }))
}

summarise_runs <- function(runs) {
  key <- interaction(runs$design, runs$method, runs$time, drop = TRUE, lex.order = TRUE)
  rows <- lapply(split(runs, key), function(r) {
    err <- r$estimate - r$truth
    ok <- !is.na(err)
    data.frame(design = r$design[1], n = r$n[1], method = r$method[1],
               time = signif(r$time[1], 3), truth = round(r$truth[1], 3),
               sets = sum(ok), na = sum(!ok),
               mean_error = round(mean(err[ok]), 4),
               se = round(stats::sd(err[ok]) / sqrt(sum(ok)), 4),
               z = round(mean(err[ok]) / (stats::sd(err[ok]) / sqrt(sum(ok))), 1),
               unconverged = sum(r$converged %in% FALSE))
  })
  do.call(rbind, rows)
}

# The table of the report: per design, one row per method, one column per
# time, "mean error (SE)".
markdown_table <- function(runs, methods = unique(runs$method)) {
  tab <- summarise_runs(runs)
  out <- character()
  for (g in unique(tab$design)) {
    t <- tab[tab$design == g & tab$method %in% methods, ]
    times <- sort(unique(t$time))
    sets <- max(t$sets + t$na)
    out <- c(out, sprintf("Design %s, n = %d, %d data sets, %.0f%% censored; true S at the times: %s",
                          g, t$n[1], sets,
                          100 * mean(runs$censored[runs$design == g]),
                          paste(unique(t$truth[order(t$time)]), collapse = ", ")), "",
             paste0("| method | ", paste0("t = ", times, collapse = " | "), " |"),
             paste0("|---|", strrep("---|", length(times))))
    for (m in methods[methods %in% t$method]) {
      r <- t[t$method == m, ][order(t$time[t$method == m]), ]
      cells <- sprintf("%+.4f (%.4f)%s", r$mean_error, r$se,
                       ifelse(abs(r$z) > 2, " *", ""))
      if (any(r$na > 0)) cells <- paste0(cells, sprintf(" [%d NA]", r$na))
      if (any(r$unconverged > 0)) {
        cells <- paste0(cells, sprintf(" [%d not converged]", r$unconverged))
      }
      out <- c(out, paste0("| ", m, " | ", paste(cells, collapse = " | "), " |"))
    }
    out <- c(out, "", warning_counts(runs[runs$design == g & runs$method %in% methods, ]), "")
  }
  paste(out, collapse = "\n")
}

# The warnings each method raised, counted by class over the data sets
# (each data set's run counted once per class); files from before the
# count say so.
warning_counts <- function(runs) {
  if (is.null(runs$warnings) || all(is.na(runs$warnings))) {
    return("Warnings: not counted in these runs.")
  }
  sets <- runs[!duplicated(paste(runs$method, runs$seed)), ]
  per <- vapply(split(sets, sets$method), function(r) {
    if (all(is.na(r$warnings))) return("not counted")
    classes <- unlist(lapply(strsplit(r$warnings[!is.na(r$warnings)], ","), unique))
    if (!length(classes)) return("none")
    counts <- table(classes)
    paste(sprintf("%s %d", names(counts), as.integer(counts)), collapse = ", ")
  }, "")
  paste0("Warnings (data sets of ", nrow(sets) / length(per), " that raised each class): ",
         paste(sprintf("%s: %s", names(per), per), collapse = "; "), ".")
}

# Beyond the window that follow-up shows (earliest entry + longest follow-up
# after entry, proximal_window()), how far apart the candidate curves of one
# data set lie, against twice the noise of their difference (the spread of
# each method over the data sets standing in for a bootstrap's standard
# error). Returns, per design and time, the mean spread and the share of
# data sets where proximal_spread() would warn.
spread_study <- function(runs, window, candidates = c("latent", "outcome", "latent_pop")) {
  r <- runs[runs$method %in% candidates, ]
  sd_of <- tapply(r$estimate, list(r$design, r$method, r$time), stats::sd, na.rm = TRUE)
  key <- split(r, list(r$design, r$seed, r$time), drop = TRUE)
  rows <- lapply(key, function(x) {
    x <- x[!is.na(x$estimate), ]
    if (nrow(x) < 2L) return(NULL)
    lo <- which.min(x$estimate)
    hi <- which.max(x$estimate)
    sds <- sd_of[x$design[1], , as.character(x$time[1])]
    noise <- 2 * sqrt(sds[x$method[lo]]^2 + sds[x$method[hi]]^2)
    data.frame(design = x$design[1], time = x$time[1],
               beyond = x$time[1] > window[[x$design[1]]],
               spread = x$estimate[hi] - x$estimate[lo],
               warn = x$time[1] > window[[x$design[1]]] && (x$estimate[hi] - x$estimate[lo]) > noise)
  })
  d <- do.call(rbind, rows)
  agg <- stats::aggregate(cbind(spread, warn) ~ design + time + beyond, data = d, FUN = mean)
  agg[order(agg$design, agg$time), ]
}

# The study: `sets` registries of each design at size n, saved as they come
# (every 10 sets) so that a long run can be read before it ends; `first`
# continues an earlier run with the registries after it.
run_study <- function(n, sets, designs, methods, file = sprintf("bench/proximal-censoring-%d.rds", n),
                      first = 1L) {
  # resumable: the sets already in `file` (same design, seed and methods)
  # are kept and not run again
  runs <- if (file.exists(file)) readRDS(file) else NULL
  done <- if (is.null(runs)) character() else unique(paste(runs$design, runs$seed))
  methods_run <<- methods
  if (getOption("prox.verbose", TRUE)) cat(sprintf("%s, R %s, %s cores, load %s\n", Sys.info()[["nodename"]], getRversion(),
              parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
  # registries by seed, the designs in turn, so that a run cut short
  # leaves every design with about as many
  times <- lapply(stats::setNames(designs, designs), design_times)
  for (s in seq(first, length.out = sets)) {
    for (design in designs) {
      seed <- 1000L * match(design, LETTERS) + s
      if (paste(design, seed) %in% done) next
      r <- one_set(design, n, seed = seed, times[[design]])
      # a file from before a column was added gets it, empty
      for (col in setdiff(names(r), names(runs))) runs[[col]] <- rep(NA, NROW(runs))
      for (col in setdiff(names(runs), names(r))) r[[col]] <- NA
      runs <- rbind(runs, r[names(runs)])
      saveRDS(runs, file)
    }
  }
  saveRDS(runs, file)
  runs
}

# Runs of the same registries from several files (the same design and seed
# draw the same data), a design's method kept from the first file that has
# it: the registries of the first file only, and of another file only rows
# at the first file's times for the design (a preset changed between runs
# moves its times, and its registries are other data then).
join_runs <- function(files) {
  runs <- lapply(files, readRDS)
  first <- runs[[1]]
  keys <- unique(paste(first$design, first$seed))
  times <- unique(paste(first$design, signif(first$time, 8)))
  out <- NULL
  for (r in runs) {
    r <- r[paste(r$design, r$seed) %in% keys &
             paste(r$design, signif(r$time, 8)) %in% times &
             !paste(r$design, r$method) %in% paste(out$design, out$method), ]
    if (is.null(r$converged)) r$converged <- NA
    if (is.null(r$warnings)) r$warnings <- NA_character_
    out <- rbind(out, r[, c("design", "n", "seed", "method", "time", "truth", "estimate",
                            "censored", "converged", "warnings")])
  }
  out
}

# Runs of other registries from several files, taken together: the chunks
# of one run (as bench/proximal-censoring-latent-grid400-10000-A1.rds and
# -A21.rds, registries 1001-1020 and 1021-1040).
bind_runs <- function(files) {
  runs <- lapply(files, function(f) {
    r <- readRDS(f)
    if (is.null(r$converged)) r$converged <- NA
    if (is.null(r$warnings)) r$warnings <- NA_character_
    r[, c("design", "n", "seed", "method", "time", "truth", "estimate", "censored",
          "converged", "warnings")]
  })
  out <- do.call(rbind, runs)
  if (anyDuplicated(out[, c("design", "seed", "method", "time")])) {
    stop("the files share registries: use `table`, which joins them by registry")
  }
  out
}

if (sys.nframe() == 0L && commandArgs(trailingOnly = TRUE)[1] %in% c("table", "bind")) {
  # Rscript bench/proximal-censoring.R table new.rds [earlier.rds ...]
  # Rscript bench/proximal-censoring.R bind chunk1.rds chunk2.rds ...
  files <- commandArgs(trailingOnly = TRUE)[-1]
  runs <- if (commandArgs(trailingOnly = TRUE)[1] == "table") join_runs(files) else
    bind_runs(files)
  cat(markdown_table(runs, intersect(c("de_km", "km", "outcome", "outcome_zwq", "latent",
                                       "latent_select",
                                       "latent_grid", "latent_grid_ax", "latent_grid_r01",
                                       "latent_free",
                                       "oracle"),
                                     unique(runs$method))), "\n")
} else if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
  sets <- if (length(args) >= 2) as.integer(args[2]) else 40L
  designs <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("A", "B", "C")
  if (length(args) >= 4) methods_run <- strsplit(args[4], ",")[[1]]
  file <- if (length(args) >= 5) args[5] else sprintf("bench/proximal-censoring-%d.rds", n)
  if (length(args) >= 6) ngrid <- as.integer(args[6])
  runs <- run_study(n, sets, designs, methods_run, file)
  print(summarise_runs(runs), row.names = FALSE)
}
