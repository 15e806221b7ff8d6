# Generates data/registry_sim.rda, the simulated registry bundled with the
# package, from the package's one simulator (R/simulate.R: design "additive"
# with uniform residual follow-up, in simulate_registry(); see there and
# ?registry_sim for the design). Run from the package root:
#
#   Rscript data-raw/registry_sim.R
#
# It also prints what the documentation of the data set quotes: the share
# censored, the spread of the entry times, the true survival of the event
# time in the whole population and the delayed-entry Kaplan-Meier curve of
# the data, at the times of the table in ?registry_sim.
sim <- new.env()
sys.source("R/validate.R", envir = sim)
sys.source("R/simulate.R", envir = sim)
registry_sim <- sim$bundled_registry_sim()
save(registry_sim, file = "data/registry_sim.rda", compress = "xz")

times <- c(0.5, 1, 2, 3, 5)
truth <- attr(sim$simulate_registry(10), "truth")
cat(sprintf("%d subjects, %.1f%% censored, %.1f%% entered at time 0\n",
            nrow(registry_sim), 100 * mean(registry_sim$status == 0),
            100 * mean(registry_sim$Q == 0)))
cat("entry times, quantiles 10/50/90/100%:",
    format(quantile(registry_sim$Q, c(0.1, 0.5, 0.9, 1)), digits = 3), "\n")
cat("residual follow-up TT - Q, max:", format(max(registry_sim$TT - registry_sim$Q), digits = 3), "\n")
table <- data.frame(time = times, truth = truth$surv(times))
if (requireNamespace("survival", quietly = TRUE)) {
  km <- function(f) summary(survival::survfit(f, data = registry_sim), times = times,
                            extend = TRUE)$surv
  table$delayed_entry_km <- km(survival::Surv(Q, TT, status) ~ 1)
  table$km_ignoring_entry <- km(survival::Surv(TT, status) ~ 1)
}
print(format(table, digits = 3), row.names = FALSE)
