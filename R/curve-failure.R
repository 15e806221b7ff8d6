# Why a survival curve is NA after a failed grid time, in words.
#
# Where the pseudo-inverse fails at grid position k, the backward recursion
# restarts from zero below it, so B at k and every earlier grid time misses
# the later increments, and q is unknown for every subject who leaves at or
# before qtime[k]. S(t) = (mass beyond t) / (all the mass) needs every
# subject's mass, whatever t: one failure at a late grid time leaves the
# whole curve NA, also at times long before it. There is no curve "up to"
# the failed time: it is the early leavers whose weights are missing.
#
# The usual cause is a runaway B: an increment estimated at a grid time
# with few subjects at risk or few entries, or with large censoring
# weights, makes exp(Z'B) overflow for the subjects at risk at the next
# earlier grid time, whose matrix then holds infinities that no
# decomposition takes. The grid times after the failure then rest on that
# runaway increment too.

# Sentences for a fit with failed grid times: where, what it costs the
# curve, and why the matrix failed when that can be seen.
explain_failed_curve <- function(fit) {
  failed <- fit$failed
  if (!length(failed)) return("")
  k <- max(failed)
  sprintf(paste0(
    "%s So q is unknown for every subject who leaves at or before %s, and ",
    "every S(t), even at the earliest times, divides by the mass of all ",
    "subjects. %sA coarser grid (`ngrid`) pools sparse grid times; see fit$failed."),
    describe_failures_sentence(failed, fit$qtime), format(fit$qtime[k], digits = 6),
    failure_cause(fit, k))
}

# What went wrong at failed position k, when the fit shows it: exp(Z'B) of
# the subjects at risk there overflows with B at the next grid time, and
# the increment that drove B there.
failure_cause <- function(fit, k) {
  J <- length(fit$qtime)
  if (k >= J) return("")
  inputs <- fit$inputs
  s <- fit$qtime[k]
  at_risk <- which(inputs$Q <= s & s < inputs$risk_exit)
  if (!length(at_risk)) return("")
  lin <- drop(inputs$Z[at_risk, , drop = FALSE] %*% fit$B[k + 1L, ])
  if (all(is.finite(lin)) && max(lin) < log(.Machine$double.xmax)) {
    return(paste0("The grid matrix there could not be decomposed (look for ",
                  "non-finite or overflowing weights or covariates). "))
  }
  later <- seq.int(k + 1L, J)
  step <- abs(fit$B[later, , drop = FALSE] - fit$B[later + 1L, , drop = FALSE])
  j <- later[which.max(apply(step, 1L, max))]
  risk <- fit_risk(fit)
  sprintf(paste0(
    "There exp(Z'B) overflows for subjects at risk: B reached %s at the next ",
    "grid time, after an increment of %s at qtime = %s (%d at risk, %d %s), ",
    "and the estimates from there on rest on that runaway increment too. "),
    format(max(abs(fit$B[k + 1L, ])), digits = 3), format(max(step), digits = 3),
    format(fit$qtime[j], digits = 6), risk$n_risk[j], risk$n_entry[j],
    if (risk$n_entry[j] == 1L) "entry" else "entries")
}
