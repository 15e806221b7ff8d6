# The main job on the bundled example: the survival curve of the event time
# in the whole population, with bootstrap bands, from registry_sim, a
# simulated registry whose entry depends on the covariates and whose
# follow-up ends at the study's close (see ?registry_sim).
#
# The q-bridge with Z = W = (1, z, x) models entry; ipcw = "outcome" fills in
# the censored subjects from a delayed-entry Cox model in z and x. The curve
# is printed beside the delayed-entry Kaplan-Meier curve and the known true
# curve, and drawn to qbridge-survival.png (the cumulative coefficients to
# qbridge-coef.png) in the working directory.
suppressPackageStartupMessages({
  library(Selvarin)
  library(survival)
})
fit <- qbridge(Surv(Q, TT, status) ~ z + x | z + x, data = registry_sim,
               ipcw = "outcome", ngrid = 200)
print(fit)

fit <- qbridge_boot(fit, R = 200, seed = 2026)
times <- c(0.5, 1, 2, 3, 5)
curve <- qbridge_survival(fit, times = times)
cat("\n")
print(curve)

km <- survfit(Surv(Q, TT, status) ~ 1, data = registry_sim)
truth <- attr(Selvarin:::simulate_registry(10), "truth")$surv(times)
side_by_side <- data.frame(
  time = times,
  q_bridge = curve$surv, lower = curve$lower, upper = curve$upper,
  delayed_entry_km = summary(km, times = times, extend = TRUE)$surv,
  truth = truth)
cat("\nThe q-bridge curve beside the delayed-entry Kaplan-Meier curve, which\n",
    "takes entry to be independent of the event time, and the true curve:\n", sep = "")
print(format(side_by_side, digits = 3), row.names = FALSE)
cat("\nThe median survival time, with its band, from the curve at every event time\n",
    "(truth ", format(uniroot(function(t) attr(Selvarin:::simulate_registry(10), "truth")$surv(t) - 0.5,
                            c(0.01, 10))$root, digits = 3), "):\n", sep = "")
print(median(qbridge_survival(fit)))

png_file <- file.path(getwd(), "qbridge-survival.png")
grDevices::png(png_file, width = 1000, height = 640, res = 120)
plot(qbridge_survival(fit), km = fit, xlab = "Years since diagnosis")
invisible(grDevices::dev.off())
coef_file <- file.path(getwd(), "qbridge-coef.png")
grDevices::png(coef_file, width = 1500, height = 520, res = 120)
plot(fit)
invisible(grDevices::dev.off())
cat("\nSurvival curve written to ", png_file, "\nCoefficient plot written to ",
    coef_file, "\n", sep = "")
