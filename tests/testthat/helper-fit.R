# Evaluates a fit with the one-line diagnostics summary muffled, for tests in
# which rank-deficient grid matrices are part of the fixture, not the subject.
quietly <- function(expr) {
  withCallingHandlers(expr, qbridge_diagnostics = function(w) invokeRestart("muffleWarning"))
}
