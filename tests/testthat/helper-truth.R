# Checks against the known truth of the simulator's "additive" design
# (attr(d, "truth"), see R/simulate.R).

# The survival curve of the event time from the data and the TRUE weights:
# each event weighted by 1 / (P(Q < T | z, x) G(T - Q)), with G the true
# survival function of the residual follow-up. Its only error is sampling
# noise, estimated by the delta method for a ratio of means over the iid
# subjects of the sample: the standard error at time t is
# sd(m_i (1(T_i > t) - S(t))) / (mean(m) sqrt(n)), with m_i the weights
# (0 for the censored). Returns a data frame with time, surv, se and truth.
oracle_survival <- function(d, times) {
  truth <- attr(d, "truth")
  event <- d$status == 1
  covariates <- cbind(1, d$z, d$x)
  p_entered <- exp(-rowSums(truth$B(d$TT) * covariates))
  mass <- ifelse(event, 1 / (p_entered * truth$followup_surv(d$TT - d$Q)), 0)
  surv <- vapply(times, function(t) sum(mass[d$TT > t]) / sum(mass), 0)
  se <- vapply(seq_along(times), function(k) {
    stats::sd(mass * ((d$TT > times[k]) - surv[k])) / (mean(mass) * sqrt(nrow(d)))
  }, 0)
  data.frame(time = times, surv = surv, se = se, truth = truth$surv(times))
}
