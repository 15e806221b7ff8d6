# Random numbers of the bootstrap: one L'Ecuyer-CMRG stream per replicate,
# and the save and restore of the session's generator around everything that
# touches it.
#
# Stream 1 is the state that `seed` sets, stream r + 1 is
# parallel::nextRNGStream() of stream r, and replicate r draws from the first
# substream of stream r. This is how future.apply derives its per-element
# streams from `future.seed = seed`; the streams are made here rather than by
# `future.seed` because the framework then seeds every element of the list it
# runs, and on multisession workers that bookkeeping cost about as much as a
# fast replicate. Every replicate keeps a stream of its own, so its resample
# does not depend on how the replicates are split between workers. The
# generator kinds are fixed (R's defaults for the normal and sample kinds)
# so that a session with other kinds set gets the same streams.

# The streams of replicates `keep` (a sorted subset of 1..R) for `seed`. The
# walk from one stream to the next is cheap; only the kept ones are stored,
# so that a chunk can be handed the stream of its first replicate alone.
boot_streams <- function(seed, R, keep = seq_len(R)) {
  restore <- boot_save_rng()
  on.exit(restore(), add = TRUE)
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
           sample.kind = "Rejection")
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  streams <- vector("list", length(keep))
  at <- 1L
  for (r in seq_len(if (length(keep)) max(keep) else 0L)) {
    if (r == keep[at]) {
      streams[[at]] <- s
      at <- at + 1L
    }
    s <- parallel::nextRNGStream(s)
  }
  streams
}

# Seeds the session's generator with the first substream of `stream` (the
# draws of one replicate) and returns the stream of the next replicate.
boot_enter_stream <- function(stream) {
  assign(".Random.seed", parallel::nextRNGSubStream(stream), envir = globalenv())
  parallel::nextRNGStream(stream)
}

# Returns a function that puts the session's generator back as it is now:
# the kinds (which set.seed() or a stream assigned to .Random.seed change for
# the rest of the session) and .Random.seed itself (removed if there was
# none).
boot_save_rng <- function() {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  function() {
    # R warns whenever the old "Rounding" sampler is chosen; it was the
    # session's own choice.
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    if (!is.null(old)) {
      assign(".Random.seed", old, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }
}
