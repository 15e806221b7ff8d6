# Diagnostics of the weights a fit gives its subjects.
#
# q_i = exp(Z_i' B+(X_i)) is the inverse of subject i's probability of having
# entered by its exit time, so it cannot be below 1 in the population. An
# estimate below 1 (an entry probability above 1) comes from cumulative
# coefficients that sparse grid times have pulled too far: log q_i is the sum
# over the grid times k at or after X_i of Z_i' (B_k - B_{k+1}), and a single
# grid time with a handful of subjects at risk can dominate that sum.
#
# The survival curve weighs each event by its mass w_i d_i q_i; when one
# subject holds a large share of the total mass the curve rests on it.

# The fit warns when some q lies below this. Estimates scatter around the
# true q, so a subject whose true q is close to 1 (one that exits after most
# entries) is often estimated just below 1: in simulations of a correctly
# specified model with a few hundred subjects more than half the fits have
# some q in (0.95, 1). Such values barely change any weighted estimate and
# are not worth a warning; a q well below 1 is. Once the fit warns, every
# subject below 1 is counted.
entry_probability_alarm <- 0.9

# q below 1 by more than this counts as below 1; q of exactly 1 (an exit
# after the last grid time) and rounding in exp(Z' B) do not.
entry_probability_tolerance <- 1e-8


# One warning after a fit in which some subject has q below
# entry_probability_alarm. It counts the subjects with q < 1 and names the
# grid times whose increments of B pull their log q down most, with the
# subjects at risk and the entries there. Subjects whose q is NA (at or
# before a failed grid time) are left out.
warn_entry_probability <- function(fit, same = same_design(fit$inputs$Z, fit$inputs$W)) {
  # With proxies, exp(Z'B) is a bridge, not an inverse probability (bridge-mean.R).
  if (!same) return(warn_bridge_mean(fit))
  q <- fit_q(fit)
  if (!any(q < entry_probability_alarm, na.rm = TRUE)) return(invisible())
  low <- which(q < 1 - entry_probability_tolerance)
  drivers <- entry_probability_pull(fit, low)
  risk <- fit_risk(fit)
  lowest <- low[which.min(q[low])]
  n_used <- sum(!is.na(q))
  text <- sprintf(paste0(
    "q-bridge fit: %d of %d subjects %s a weight q below 1 (smallest %s, ",
    "%s), that is an estimated probability of having entered, 1/q, ",
    "above 1. %s"),
    length(low), n_used, plural(length(low), "has", "have"),
    format(q[lowest], digits = 4), name_subject(fit, lowest),
    describe_pull(drivers, fit$qtime, risk$n_risk, risk$n_entry))
  qbridge_warn(text, class = "qbridge_entry_probability", diagnostics = TRUE)
  invisible()
}

# 'row "17"' when the fit's rows have names (the data's row names), else
# "subject 17", the position among the subjects of the fit.
name_subject <- function(fit, i) {
  names <- rownames(fit$inputs$Z)
  if (is.null(names)) sprintf("subject %d", i) else sprintf("row \"%s\"", names[i])
}

# For each grid position k, the sum over the subjects `low` of the part of
# log q_i that grid time k contributes: Z_i' (B_k - B_{k+1}) for the subjects
# whose exit lies at or before qtime[k] (their B+ includes k). O(n pZ + J pZ),
# through the cumulative sums of Z over the subjects' first grid positions.
entry_probability_pull <- function(fit, low) {
  J <- length(fit$qtime)
  B <- fit$B
  step <- B[seq_len(J), , drop = FALSE] - B[seq_len(J) + 1L, , drop = FALSE]
  step[!fit_valid(fit), ] <- 0
  first <- grid_position(fit_exit(fit)[low], fit$qtime)
  Z <- fit$inputs$Z[low, , drop = FALSE]
  inside <- first <= J
  by_position <- matrix(0, J, ncol(Z))
  if (any(inside)) {
    sums <- rowsum(Z[inside, , drop = FALSE], first[inside])
    by_position[as.integer(rownames(sums)), ] <- sums
  }
  rowSums(apply(by_position, 2L, cumsum) * step)
}

# "Their log q is pulled down most at qtime = ... (n at risk, m entries)",
# the share of the downward pull each grid time holds, and what to do.
describe_pull <- function(pull, qtime, n_risk, n_entry) {
  down <- which(pull < 0)
  advice <- paste0(
    "An increment of B estimated from few entries or few subjects at risk is ",
    "noisy: a coarser grid (`ngrid`) pools such grid times with their ",
    "neighbours, and bootstrap bands (qbridge_boot()) show how uncertain the ",
    "coefficients are. fitted(fit) < 1 marks the subjects.")
  if (length(down) == 0L) return(advice)
  top <- down[order(pull[down])][seq_len(min(length(down), entry_probability_drivers))]
  share <- pull[top] / sum(pull[down])
  where <- sprintf("qtime = %s (%d at risk, %d %s; %s%% of the pull)",
                   vapply(qtime[top], format_times, ""), n_risk[top], n_entry[top],
                   ifelse(n_entry[top] == 1L, "entry", "entries"),
                   format(round(100 * share)))
  paste0(sprintf("Their log q is pulled down most by the increments of B at %s. ",
                 paste(where, collapse = ", ")), advice)
}

# Effective number and concentration of the masses of a weighted estimate:
# `ess` = (sum m)^2 / sum m^2, `max_share` the largest mass's share of the
# total, `which` its position. NA when a mass is NA or the total is 0.
mass_summary <- function(mass) {
  total <- sum(mass)
  if (is.na(total) || total == 0) {
    return(list(ess = NA_real_, max_share = NA_real_, which = NA_integer_))
  }
  largest <- unname(which.max(mass))
  list(ess = total^2 / sum(mass^2), max_share = mass[[largest]] / total,
       which = largest)
}

# The share of the total mass above which one subject is reported.
mass_concentration_share <- 0.1

# One warning when a single subject holds more than 10% of the total mass.
# `label` says which estimate the masses make (for example "the survival
# curve"); the subject is named by names(mass) when there are names, else by
# its position.
warn_mass_concentration <- function(mass, label) {
  s <- mass_summary(mass)
  if (is.na(s$max_share) || s$max_share <= mass_concentration_share) {
    return(invisible(s))
  }
  subject <- if (!is.null(names(mass))) {
    sprintf("the subject of row \"%s\"", names(mass)[s$which])
  } else {
    sprintf("subject %d", s$which)
  }
  text <- sprintf(paste0(
    "In %s, %s holds %s%% of the total mass (the effective ",
    "number of subjects is %s of %d with positive mass), so the estimate rests ",
    "largely on it. Look at that subject's covariates, entry and exit time and ",
    "at which of its weights (q, case weight, censoring weight) is large; a q ",
    "that large often comes from grid times with few subjects at risk. A ",
    "coarser grid (`ngrid`) pools such grid times, and bootstrap bands ",
    "(qbridge_boot()) show how much the estimate depends on that subject."),
    label, subject, format(round(100 * s$max_share, 1)),
    format(round(s$ess, 1)), sum(mass > 0))
  qbridge_warn(text, class = "qbridge_mass_concentration", diagnostics = TRUE)
  invisible(s)
}
