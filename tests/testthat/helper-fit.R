# Evaluates a fit with its diagnostics (the pseudo-inverse failure warning
# and the rank-deficiency message) muffled, for tests in which they are part
# of the fixture, not the subject.
quietly <- function(expr) {
  withCallingHandlers(expr, qbridge_diagnostics = function(cnd) {
    if (inherits(cnd, "warning")) invokeRestart("muffleWarning")
    if (inherits(cnd, "message")) invokeRestart("muffleMessage")
  })
}

# The same, but the warning of ipcw = "km" about its support is let through,
# for the tests about that warning.
quietly_except_support <- function(expr) {
  withCallingHandlers(expr, qbridge_diagnostics = function(cnd) {
    if (inherits(cnd, "qbridge_censoring_support")) return()
    if (inherits(cnd, "warning")) invokeRestart("muffleWarning")
    if (inherits(cnd, "message")) invokeRestart("muffleMessage")
  })
}

# 400 subjects of the simulator's "proxy" design (entry independent of
# everything, on (0, 3) in steps of 0.05), the bundled trunc_sim before it
# came from the proximal design. Tests of the fit's mechanics whose fixtures
# need its layout (a few subjects at risk at the first grid times, entries
# after a short grid, the printed figures) use it.
proxy_sim <- Selvarin:::simulate_truncated(400, "proxy", covariate_digits = 3,
                                           weight_digits = 2, seed = 20261216)
