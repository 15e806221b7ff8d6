# Garbage of code that writes a large result in place.
#
# R's collector runs when its heap reaches a threshold, and allocating a
# large result moves that threshold up by a fifth of the heap. A loop that
# then fills the result one column at a time, making vectors of up to n
# elements at each step, would hold up to a fifth of the result in dead
# vectors before anything is collected: at registry scale several hundred
# MB beyond the result, where its own working vectors take a few tens. So
# such code tells a collector the bytes of the vectors each step made, and
# the young generation is collected whenever they add up to `share` of the
# result's bytes, and at least `least` bytes. Even a collection of the
# young generation costs time in proportion to the objects alive (5 ms in
# a session with survival loaded, 20 ms with a fit beside it), whatever it
# frees, so the budget is not small: with 4 MB the km weights of 10^5
# subjects on 200 grid times (130 MB of such vectors) spent a quarter of
# their 0.6 s of CPU in 32 collections; with 32 MB, 0.46 s. A result of
# more than 1.6 GB gets the 2% share.
#
# A collection of the young generation frees only vectors that died since
# the previous one: a vector alive at a collection is moved to an older
# generation, which only the occasional full collection frees. So a step
# reports its bytes where its vectors are dead (after the function that
# made them has returned, or at the end of a loop's step), and large
# vectors are not kept alive across reports when they are not needed.

# Returns the function that code calls with the bytes it allocated.
garbage_collector <- function(result_bytes, share = 0.02, least = 32 * 2^20) {
  budget <- max(share * result_bytes, least)
  made <- 0
  function(bytes) {
    made <<- made + bytes
    if (made >= budget) {
      gc(verbose = FALSE, full = FALSE)
      made <<- 0
    }
    invisible()
  }
}

# What code that reports its vectors gets when nothing is to be collected.
no_collection <- function(bytes) invisible()
