# Clusters of subjects, from survival::cluster(id) in the formula.
#
# Every row's Q counts as an entry (a truncation event). Follow-up split into
# several rows per subject (start, stop] -- for time-varying covariates --
# is therefore not valid input: each later row's start would be an entry that
# never happened. Such rows chain: one row's Q equals another row's TT within
# the same id. Several subjects sharing an id, each with its own entry, are a
# genuine cluster and are accepted. Without ids, qbridge() warns when rows
# chain more often than chance (R/fit-split-followup.R).

# Call heads in an expression: "strata" for strata(x) and for
# survival::strata(x).
call_heads <- function(expr) {
  if (!is.call(expr)) return(character())
  head <- expr[[1L]]
  name <- if (is.name(head)) {
    as.character(head)
  } else if (is.call(head) && as.character(head[[1L]]) %in% c("::", ":::")) {
    as.character(head[[3L]])
  } else {
    character()
  }
  c(name, unlist(lapply(as.list(expr)[-1L], call_heads)))
}

# The right-hand side without its cluster() terms, and the argument of the
# (single) cluster() term, or NULL.
split_cluster <- function(rhs) {
  found <- list()
  strip <- function(e) {
    if (is.call(e) && identical(call_heads(e)[1L], "cluster")) {
      found[[length(found) + 1L]] <<- e[[2L]]
      return(NULL)
    }
    if (is.call(e) && identical(e[[1L]], as.name("+"))) {
      parts <- lapply(as.list(e)[-1L], strip)
      parts <- parts[!vapply(parts, is.null, logical(1))]
      if (length(parts) == 0L) return(NULL)
      if (length(parts) == 1L) return(if (length(e) == 3L) parts[[1L]] else e)
      return(as.call(c(as.name("+"), parts)))
    }
    if (is.call(e) && identical(e[[1L]], as.name("|"))) {
      parts <- lapply(as.list(e)[-1L], function(p) {
        out <- strip(p)
        if (is.null(out)) 1 else out
      })
      return(as.call(c(as.name("|"), parts)))
    }
    if (is.call(e) && identical(e[[1L]], as.name("("))) {
      out <- strip(e[[2L]])
      return(if (is.null(out)) NULL else out)
    }
    e
  }
  stripped <- strip(rhs)
  if (length(found) > 1L) {
    qbridge_abort("`formula` has more than one cluster() term; give one, cluster(id).",
                  "formula")
  }
  list(rhs = if (is.null(stripped)) 1 else stripped,
       id = if (length(found)) found[[1L]])
}

# Refuses ids whose rows chain: a row's Q equal to the TT of another row of
# the same id. Exact comparison of times, in O(n) through hashing.
check_clusters <- function(id, Q, TT) {
  if (anyNA(id)) {
    qbridge_abort("the ids in cluster() have missing values; give every row an id.", "cluster")
  }
  code <- match(id, unique(id))
  start <- complex(real = Q, imaginary = code)
  stop <- complex(real = TT, imaginary = code)
  hit <- match(start, stop)
  chained <- which(!is.na(hit))
  if (length(chained)) {
    first <- chained[1L]
    qbridge_abort(sprintf(paste0(
      "%d %s where another row of the same cluster() id ends (for example ",
      "row %d, id %s, enters at %s where row %d exits). Every row's Q counts as an ",
      "entry (truncation) event, so follow-up split into several rows per subject ",
      "is not valid input: give one row per subject, from its entry to its event ",
      "time. Subjects that share an id but each have their own entry are fine."),
      length(chained), plural(length(chained), "row starts", "rows start"), first,
      format(id[first]), format(Q[first], digits = 6), hit[first]), "cluster")
  }
  invisible(TRUE)
}
