# Evaluates a fit with its diagnostics (the pseudo-inverse failure warning
# and the rank-deficiency message) muffled, for tests in which they are part
# of the fixture, not the subject.
quietly <- function(expr) {
  withCallingHandlers(expr, qbridge_diagnostics = function(cnd) {
    if (inherits(cnd, "warning")) invokeRestart("muffleWarning")
    if (inherits(cnd, "message")) invokeRestart("muffleMessage")
  })
}
