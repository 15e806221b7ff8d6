# The package's conditions, from one small family of constructors. Every
# condition has a class of its own in front of the base classes, so callers
# can catch or muffle exactly it; `arg` names the argument it concerns (NULL
# when none does).
#
#   qbridge_abort()   errors, class "qbridge_error"
#   qbridge_warn()    warnings, with the class given
#   qbridge_inform()  messages, with the class given
#
# Diagnostics of what the data can support inherit "qbridge_diagnostics",
# which the tests' quietly() and users' handlers can muffle as one family.

qbridge_condition <- function(message, class, type, arg = NULL) {
  structure(class = c(class, type, "condition"),
            list(message = message, call = NULL, arg = arg))
}

qbridge_abort <- function(message, arg = NULL, class = NULL) {
  stop(qbridge_condition(message, c(class, "qbridge_error"), "error", arg))
}

qbridge_warn <- function(message, class, arg = NULL, diagnostics = FALSE) {
  warning(qbridge_condition(message,
                            c(class, if (diagnostics) "qbridge_diagnostics"),
                            "warning", arg))
}

qbridge_inform <- function(message, class, arg = NULL, diagnostics = FALSE) {
  message(qbridge_condition(paste0(message, "\n"),
                            c(class, if (diagnostics) "qbridge_diagnostics"),
                            "message", arg))
}
