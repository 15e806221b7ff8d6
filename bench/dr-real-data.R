# Three curves on real registries with delayed entry: the delayed-entry
# Kaplan-Meier (survfit(), which assumes entry independent of the event),
# the q weights (method = "weights") and the doubly robust curve
# (method = "dr"), all from one fit per data set with W = Z (the covariate
# shown) and ipcw = "outcome". Ages are the time scale, so every curve is
# given as S(t2) / S(t1), among those event-free at t1 (the Kaplan-Meier
# starts at the first entry).
#   Rscript bench/dr-real-data.R   (with Selvarin, survival and boot)
library(Selvarin)
cases <- list(
  list(name = "Channing House (months of age), ~ sex", times = c(900, 1000, 1100),
       data = function() {
         d <- subset(boot::channing, exit > entry)
         data.frame(entry = d$entry, exit = d$exit, event = d$cens, group = d$sex)
       }),
  list(name = "flchain (years of age), ~ sex", times = c(60, 70, 80, 90),
       data = function() {
         d <- subset(survival::flchain, futime > 0)
         data.frame(entry = d$age, exit = d$age + d$futime / 365.25, event = d$death,
                    group = d$sex)
       }),
  list(name = "nafld1 (years of age), ~ male", times = c(40, 60, 80),
       data = function() {
         d <- subset(survival::nafld1, futime > 0)
         data.frame(entry = d$age, exit = d$age + d$futime / 365.25, event = d$status,
                    group = d$male)
       }))
for (case in cases) {
  d <- case$data()
  t1 <- case$times[1]
  later <- case$times[-1]
  fit <- suppressWarnings(qbridge(survival::Surv(entry, exit, event) ~ group | group,
                                  data = d, ipcw = "outcome", ngrid = 200))
  km <- summary(survival::survfit(survival::Surv(entry, exit, event) ~ 1, data = d),
                times = case$times, extend = TRUE)
  weights <- suppressWarnings(qbridge_survival(fit, times = later, start = t1))
  cost <- system.time(
    dr <- suppressWarnings(qbridge_survival(fit, times = later, start = t1, method = "dr")))
  cat(sprintf("\n%s: %d subjects, %d events; DR in %.1f s\n", case$name, nrow(d),
              sum(d$event), cost[["elapsed"]]))
  print(data.frame(time = later, km = km$surv[-1] / km$surv[1], weights = weights$surv,
                   dr = dr$surv, dr_std.err = dr$std.err), digits = 3, row.names = FALSE)
}
