# The engine: the one road from R to the compiled estimator, the capture of
# the lines it writes to R's error console, and the one reader of those
# lines.
#
# call_estimator() is the only place in the package that issues the .Call:
# the fit, the refit of a bootstrap replicate and everything else go through
# it. It reaches the routines by their registered symbols, so it works
# unchanged on a worker process that has loaded the package.
#
# capture_console() diverts R's message stream while an expression runs and
# hands back the lines written there. It is written for the three things
# that went wrong with a plain sink:
#   * an error raised inside the expression is caught, the user's message
#     stream is put back, and only then is the error signalled again, so R
#     prints it on the user's console (once) and not into the capture file;
#   * a message sink that the user had set before stays in place afterwards;
#   * R's own garbage-collection reports (gcinfo(TRUE)) share the stream;
#     they are passed back to the user's stream and are not returned as the
#     estimator's lines.
#
# read_console() is the only code that reads the text of those lines. The
# text is the module's fixed contract: one line per grid index whose
# pseudo-inverse failed, "Pseudo-inverse failed at time index j = <k>" (k
# from 0), and lines that say "rank-deficient" for a grid matrix solved in
# the least-squares sense.

call_estimator <- function(TT, Q, qtime, Z, W, weights, ipcw, tol) {
  if (is.null(ipcw)) {
    .Call(`_Selvarin_qbridge`, TT, Q, qtime, Z, W, weights, tol)
  } else {
    .Call(`_Selvarin_qbridge_IPCW`, TT, Q, qtime, Z, W, ipcw, weights, tol)
  }
}

# Evaluates `expr` with the message stream diverted into a temporary file and
# returns list(value, lines). A file rather than a text connection: R writes
# its garbage-collection reports to the same stream from inside the
# collector, where a text connection, which allocates, must not be written
# to.
capture_console <- function(expr) {
  path <- tempfile("selvarin-console-")
  con <- file(path, open = "wt")
  # The message stream is one connection, not a stack: putting it back means
  # pointing it at the connection it had (2 is the console).
  previous <- sink.number(type = "message")
  previous_con <- if (previous != 2L) getConnection(previous)
  sink(con, type = "message")
  restored <- FALSE
  restore <- function() {
    if (restored) return(invisible())
    restored <<- TRUE
    if (is.null(previous_con)) sink(type = "message") else sink(previous_con, type = "message")
    close(con)
  }
  on.exit({
    restore()
    unlink(path)
  })
  failure <- NULL
  value <- tryCatch(expr, error = function(e) {
    failure <<- e
    NULL
  })
  restore()
  lines <- readLines(path, warn = FALSE)
  from_gc <- grepl(gc_report_pattern, lines)
  if (any(from_gc)) cat(lines[from_gc], sep = "\n", file = stderr())
  if (!is.null(failure)) signal_estimator_error(failure)
  list(value = value, lines = lines[!from_gc])
}

gc_report_pattern <- paste0("^(Garbage collection [0-9]+ = .*|",
                            "[0-9.]+ Mbytes of (cons cells|vectors) used \\([0-9]+%\\))$")

# Signals an error caught around the estimator again, now that the user's
# console is back. The module's own messages start with "Error: ", which R
# would print after its own "Error: "; that prefix is dropped. The condition
# keeps its classes, with "qbridge_error" in front.
signal_estimator_error <- function(e) {
  msg <- sub("^Error: ", "", conditionMessage(e))
  cls <- unique(c("qbridge_error", setdiff(class(e), c("error", "condition")),
                  "error", "condition"))
  stop(structure(class = cls, list(message = msg, call = NULL)))
}

failed_pattern <- "^Pseudo-inverse failed at time index j = ([0-9]+)$"
rank_pattern <- "rank-deficient"

# What the estimator's console lines say: `failed`, the 1-based grid
# positions whose pseudo-inverse failed (in ascending order); `n_rank`, the
# number of rank-deficient grid matrices; `kinds`, each line with its grid
# index folded to <k>, so that lines of one kind read alike.
read_console <- function(lines) {
  hit <- grepl(failed_pattern, lines)
  list(failed = sort(as.integer(sub(failed_pattern, "\\1", lines[hit])) + 1L),
       n_rank = sum(grepl(rank_pattern, lines, fixed = TRUE)),
       kinds = sub("time index j = [0-9]+$", "time index j = <k>", lines))
}
