# The file-level call graph of R/: which file uses which, and the circles
# in it.
#
#   Rscript tools/callgraph.R            # summary: the largest circles
#   Rscript tools/callgraph.R --edges    # every edge, file -> file (function)
#   Rscript tools/callgraph.R --tokens   # the cruder count: any token that
#                                        # spells a top-level name is a use
#
# Every top-level object of R/*.R (functions and constants alike) is
# defined in one file. A file uses another when one of its functions refers
# to an object that the other defines: a call, or a function passed by name
# (fun = rmst_statistic). The references come from codetools::findGlobals(),
# which leaves out each function's own arguments and local variables, so a
# local `keep` is not taken for a top-level `keep`. With --tokens every
# symbol of a function's text that spells a top-level name counts, locals
# and list elements (x$valid) too: an upper bound, the count a text search
# gives. The circles are the
# strongly connected components of that graph (Tarjan's algorithm): files
# that reach each other through their uses. A tidy tree has none, or only
# small ones between files of one layer.
args <- commandArgs(trailingOnly = TRUE)
show_edges <- "--edges" %in% args
by_tokens <- "--tokens" %in% args
dir <- "R"
files <- sort(list.files(dir, pattern = "\\.[Rr]$"))

# Each file's top-level objects, by evaluating it in an environment of its
# own (the files define objects and do nothing else).
envs <- lapply(stats::setNames(nm = files), function(f) {
  env <- new.env(parent = baseenv())
  exprs <- parse(file.path(dir, f), keep.source = FALSE)
  for (e in exprs) {
    if (is.call(e) && is.name(e[[1L]]) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]])) {
      assign(as.character(e[[2L]]), eval(e[[3L]], env), envir = env)
    }
  }
  env
})
defined_in <- unlist(lapply(files, function(f) {
  stats::setNames(rep(f, length(ls(envs[[f]], all.names = TRUE))),
                  ls(envs[[f]], all.names = TRUE))
}))
if (anyDuplicated(names(defined_in))) {
  dup <- unique(names(defined_in)[duplicated(names(defined_in))])
  stop("defined in more than one file: ", paste(dup, collapse = ", "))
}

# Edges: file -> file, with the objects that make each.
edges <- list()
for (f in files) {
  for (name in ls(envs[[f]], all.names = TRUE)) {
    obj <- get(name, envir = envs[[f]])
    if (!is.function(obj)) next
    used <- if (by_tokens) {
      data <- utils::getParseData(parse(text = deparse(obj), keep.source = TRUE))
      unique(data$text[data$token %in% c("SYMBOL", "SYMBOL_FUNCTION_CALL")])
    } else {
      codetools::findGlobals(obj, merge = TRUE)
    }
    used <- intersect(used, names(defined_in))
    for (u in used) {
      to <- defined_in[[u]]
      if (to == f) next
      key <- paste(f, to, sep = " -> ")
      edges[[key]] <- c(edges[[key]], sprintf("%s uses %s", name, u))
    }
  }
}
from <- sub(" -> .*", "", names(edges))
to <- sub(".* -> ", "", names(edges))
adjacent <- lapply(stats::setNames(nm = files), function(f) to[from == f])

# Tarjan's strongly connected components.
index <- stats::setNames(rep(NA_integer_, length(files)), files)
low <- index
on_stack <- stats::setNames(rep(FALSE, length(files)), files)
stack <- character()
counter <- 0L
components <- list()
visit <- function(v) {
  counter <<- counter + 1L
  index[[v]] <<- counter
  low[[v]] <<- counter
  stack <<- c(stack, v)
  on_stack[[v]] <<- TRUE
  for (w in adjacent[[v]]) {
    if (is.na(index[[w]])) {
      visit(w)
      low[[v]] <<- min(low[[v]], low[[w]])
    } else if (on_stack[[w]]) {
      low[[v]] <<- min(low[[v]], index[[w]])
    }
  }
  if (low[[v]] == index[[v]]) {
    members <- character()
    repeat {
      w <- stack[length(stack)]
      stack <<- stack[-length(stack)]
      on_stack[[w]] <<- FALSE
      members <- c(members, w)
      if (w == v) break
    }
    components[[length(components) + 1L]] <<- sort(members)
  }
}
for (v in files) if (is.na(index[[v]])) visit(v)

sizes <- lengths(components)
circles <- components[sizes > 1L]
circles <- circles[order(-lengths(circles))]
mutual <- names(edges)[paste(to, from, sep = " -> ") %in% names(edges) & from < to]

cat(sprintf("%d files, %d file-to-file edges\n", length(files), length(edges)))
cat(sprintf("largest circle: %d of %d files\n", max(sizes), length(files)))
cat(sprintf("circles (more than one file): %d\n", length(circles)))
for (k in seq_along(circles)) {
  cat(sprintf("  [%d files] %s\n", length(circles[[k]]),
              paste(sub("\\.R$", "", circles[[k]]), collapse = ", ")))
}
cat(sprintf("pairs of files that use each other: %d\n", length(mutual)))
for (m in mutual) cat("  ", sub(" -> ", " <-> ", gsub("\\.R", "", m)), "\n", sep = "")
if (show_edges) {
  cat("\nedges:\n")
  for (k in order(names(edges))) {
    cat(sprintf("%s  (%s)\n", names(edges)[k], paste(unique(edges[[k]]), collapse = "; ")))
  }
}
