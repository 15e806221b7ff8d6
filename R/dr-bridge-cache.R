# The bridge's pieces of one fit, kept between its doubly robust answers.
#
# Every standard error of a doubly robust answer (a curve, its strata, a
# restricted mean) reads the same n x J pieces of the bridge's estimating
# equations (dr_bridge_pieces(): the scores, the systems' terms, q and the
# event model's 1 / S on the grid), several times an answer. They depend on
# the fit alone, not on the answer's times or strata, so the last fit's are
# kept here, in the package's own environment and never in the fit (a saved
# or lean fit stays as it was), with the very objects they were computed
# from as the key: identical() of the same objects is immediate, and any
# other sample (another fit, a bootstrap replicate's refit, a refitted event
# model) differs in one of them and computes its own. Only a sample whose
# pieces fit in one chunk (getOption("Selvarin.replay_cells", 2e7) values)
# is kept; a larger one computes them chunk by chunk, every time.

dr_bridge_cache <- new.env(parent = emptyenv())

# The pieces of the number of values `cells` are kept when they fit in a
# chunk.
dr_bridge_cacheable <- function(cells) {
  cells <= getOption("Selvarin.replay_cells", 2e7)
}

# What the pieces are computed from.
dr_bridge_key <- function(inputs, model, event, w) {
  list(Z = inputs$Z, W = inputs$W, B = inputs$B, qtime = inputs$qtime, entry = inputs$entry,
       exit = inputs$exit, event = event, w = w, lp = model$lp, strata = model$strata,
       time = model$time, cumhaz = model$cumhaz, baselines = model$baselines)
}

# The pieces of all subjects of `inputs`, from the cache or computed (with
# `compute(i)`) and kept; NULL when they are too large to keep.
dr_bridge_cached <- function(inputs, model, event, w, compute) {
  n <- length(event)
  if (!dr_bridge_cacheable(6 * as.double(n) * length(inputs$qtime))) return(NULL)
  key <- dr_bridge_key(inputs, model, event, w)
  if (!identical(dr_bridge_cache$key, key)) {
    dr_bridge_cache$key <- NULL
    dr_bridge_cache$pieces <- compute(seq_len(n))
    dr_bridge_cache$key <- key
  }
  dr_bridge_cache$pieces
}

# The rows `i` of the pieces `p`.
dr_bridge_rows_of <- function(p, i) {
  out <- lapply(p, function(x) if (is.matrix(x)) x[i, , drop = FALSE] else x[i])
  out
}

# Forget the kept pieces.
dr_bridge_forget <- function() {
  rm(list = ls(dr_bridge_cache), envir = dr_bridge_cache)
  invisible()
}
