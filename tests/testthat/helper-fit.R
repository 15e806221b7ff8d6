# Evaluates a fit with its diagnostics (the pseudo-inverse failure warning
# and the rank-deficiency message) muffled, for tests in which they are part
# of the fixture, not the subject; the warnings of the classes `except` are
# let through, for the tests about them.
quietly <- function(expr, except = character()) {
  withCallingHandlers(expr, qbridge_diagnostics = function(cnd) {
    if (inherits(cnd, except)) return()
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
