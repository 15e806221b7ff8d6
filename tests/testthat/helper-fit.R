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
