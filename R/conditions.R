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

# One of `choices` (the first when `value` is the whole vector of them, as
# for an argument left at its default), or an error naming the argument:
# what match.arg() does, with this package's condition.
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    qbridge_abort(sprintf("`%s` must be %s.", arg,
                          paste0("\"", choices, "\"", collapse = " or ")), arg)
  }
  value
}

qbridge_inform <- function(message, class, arg = NULL, diagnostics = FALSE) {
  message(qbridge_condition(paste0(message, "\n"),
                            c(class, if (diagnostics) "qbridge_diagnostics"),
                            "message", arg))
}

# Evaluates `expr`, letting every condition through, and returns
# list(value, warnings): the value and the warnings of class
# "qbridge_diagnostics" that it raised, in order. A fit keeps these, and
# every answer built from it raises them again (R/answer.R).
collect_warnings <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(expr, qbridge_diagnostics = function(cnd) {
    if (inherits(cnd, "warning")) warnings[[length(warnings) + 1L]] <<- cnd
  })
  list(value = value, warnings = warnings)
}
