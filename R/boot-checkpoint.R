# The checkpoint of a bootstrap: a directory that keeps every finished
# chunk's replicates, so that a run stopped by an interrupt, a killed job or
# a crashed worker goes on where it stopped.
#
#   checkpoint.rds                   what the replicates were drawn for: the
#                                    fingerprint of the data that the
#                                    replicates resample, the seed, R, and
#                                    the versions of R and Selvarin
#   replicates-<first>-<last>.rds    the list(stats, console) of replicates
#                                    first..last, one file per chunk
#
# Every file is written under a temporary name in the directory and then
# renamed, so that a file under its final name is complete. A replicate is
# a function of the data, the seed and its index alone, so replicates from
# the checkpoint and replicates run now make the same bands as one
# uninterrupted run, whatever plan or number of workers each run had. A
# checkpoint made for anything else is refused, never mixed in.

boot_checkpoint_file <- "checkpoint.rds"

# NULL without a checkpoint; otherwise list(path), after the directory has
# been made or its key checked against this call.
boot_checkpoint <- function(checkpoint, data, seed, R) {
  if (is.null(checkpoint)) return(NULL)
  key <- boot_checkpoint_key(data, seed, R)
  path <- checkpoint
  file <- file.path(path, boot_checkpoint_file)
  if (file.exists(file)) {
    old <- tryCatch(readRDS(file), error = function(e) NULL)
    boot_checkpoint_compare(old, key, path)
  } else {
    if (dir.exists(path) && length(list.files(path, all.files = TRUE, no.. = TRUE))) {
      qbridge_abort(sprintf(paste0(
        "`checkpoint` must be a new or empty directory, or one that an earlier ",
        "call of qbridge_boot() wrote; '%s' holds other files. Give another path."),
        path), "checkpoint")
    }
    if (!dir.exists(path) && !dir.create(path, recursive = TRUE, showWarnings = FALSE)) {
      qbridge_abort(sprintf(paste0(
        "`checkpoint` must be a directory that can be created; '%s' cannot. ",
        "Give a path in a writable directory."), path), "checkpoint")
    }
    boot_checkpoint_save(key, path, boot_checkpoint_file)
  }
  list(path = path)
}

boot_check_checkpoint <- function(checkpoint) {
  if (is.null(checkpoint)) return(invisible())
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !nzchar(checkpoint)) {
    qbridge_abort(paste0("`checkpoint` must be NULL or the path of a directory, ",
                         "for example checkpoint = \"boot-checkpoint\"."), "checkpoint")
  }
  invisible()
}

# The seed of an existing checkpoint, for a call with `seed = NULL`: the
# same call again must find its replicates.
boot_checkpoint_seed <- function(checkpoint, seed) {
  if (!is.null(seed) || is.null(checkpoint)) return(seed)
  file <- file.path(checkpoint, boot_checkpoint_file)
  if (!file.exists(file)) return(seed)
  old <- tryCatch(readRDS(file), error = function(e) NULL)
  if (is.list(old) && is.integer(old$seed) && length(old$seed) == 1L) old$seed else seed
}

boot_checkpoint_key <- function(data, seed, R) {
  list(fingerprint = boot_fingerprints(data), seed = seed, R = R,
       r_version = R.version$version.string,
       selvarin = as.character(utils::packageVersion("Selvarin")))
}

# The fingerprints of what the replicates are made from, in parts that a
# mismatch can name: `sums`, an MD5 sum per part, and `labels`, what a
# difference in each part means. The parts are the fit (the data the
# replicates resample) and each statistic of the payload: its `identity`
# (a list of parts, each list(label, value); a statistic of the user's has
# its text with the variables it carries, and the variables of `data` its
# sample holds) or, without one, the recipe itself.
boot_fingerprints <- function(data) {
  fit <- data
  fit$statistics <- NULL
  sums <- c(fit = boot_fingerprint(fit))
  labels <- c(fit = "a different fit")
  for (name in names(data$statistics)) {
    recipe <- data$statistics[[name]]
    parts <- recipe$identity
    if (is.null(parts)) parts <- list(list(label = sprintf("a different `%s`", name),
                                           value = recipe))
    for (k in seq_along(parts)) {
      part <- sprintf("%s.%d", name, k)
      sums[[part]] <- boot_fingerprint(parts[[k]]$value)
      labels[[part]] <- parts[[k]]$label
    }
  }
  list(sums = sums, labels = labels)
}

# An MD5 sum of `x`, taken over its serialization. Functions enter by their
# text, which does not change when R compiles them.
boot_fingerprint <- function(x) {
  plain <- if (is.list(x)) {
    rapply(x, function(f) deparse(f), classes = "function", how = "replace")
  } else if (is.function(x)) deparse(x) else x
  file <- tempfile("selvarin-fingerprint-")
  on.exit(unlink(file))
  saveRDS(plain, file, compress = FALSE, version = 3L)
  unname(tools::md5sum(file))
}

# What differs between the fingerprints of a checkpoint and of this call,
# in words: a part that differs or is in one of them only, the first of
# each statistic.
boot_fingerprint_differs <- function(old, new) {
  if (!is.list(old) || !is.character(old$sums)) return("a different fit")
  parts <- union(names(new$sums), names(old$sums))
  labels <- c(new$labels, old$labels)
  differs <- parts[vapply(parts, function(p) !identical(old$sums[p], new$sums[p]), logical(1))]
  # a statistic made from another fit differs with it
  if ("fit" %in% differs) return(labels[["fit"]])
  statistic <- sub("[.][0-9]+$", "", differs)
  unname(labels[differs[!duplicated(statistic)]])
}

boot_checkpoint_compare <- function(old, key, path) {
  if (!is.list(old) || !all(names(key) %in% names(old))) {
    qbridge_abort(sprintf(paste0(
      "`checkpoint` '%s' has a key file that cannot be read; give another path, ",
      "or delete the directory to start over."), path), "checkpoint")
  }
  differs <- c(
    boot_fingerprint_differs(old$fingerprint, key$fingerprint),
    if (!identical(old$seed, key$seed))
      sprintf("seed = %d, not %d", old$seed, key$seed),
    if (!identical(old$R, key$R))
      sprintf("R = %d replicates, not %d", old$R, key$R),
    if (!identical(old$r_version, key$r_version))
      sprintf("%s, not %s", old$r_version, key$r_version),
    if (!identical(old$selvarin, key$selvarin))
      sprintf("Selvarin %s, not %s", old$selvarin, key$selvarin))
  if (length(differs)) {
    qbridge_abort(sprintf(paste0(
      "`checkpoint` '%s' holds replicates of another bootstrap: %s. Its ",
      "replicates would not be those of this call. Give another path, or call ",
      "with the arguments it was made for."),
      path, paste(differs, collapse = "; ")), "checkpoint")
  }
  invisible()
}

boot_checkpoint_save <- function(object, path, name) {
  tmp <- tempfile(".partial-", tmpdir = path)
  saveRDS(object, tmp)
  if (!file.rename(tmp, file.path(path, name))) {
    unlink(tmp)
    qbridge_abort(sprintf(paste0(
      "`checkpoint` '%s' cannot be written to; give a path in a writable ",
      "directory."), path), "checkpoint")
  }
  invisible()
}

# Writes replicates first, first + 1, ... of `reps`.
boot_checkpoint_write <- function(store, first, reps) {
  if (is.null(store) || !length(reps)) return(invisible())
  last <- first + length(reps) - 1L
  boot_checkpoint_save(reps, store$path,
                       sprintf("replicates-%d-%d.rds", first, last))
}

# A list of R elements: the replicates found in the checkpoint, NULL for the
# others. A file that cannot be read, or whose content does not match its
# name, is passed over: its replicates are run again and written anew.
boot_checkpoint_read <- function(store, R) {
  reps <- vector("list", R)
  if (is.null(store)) return(reps)
  files <- list.files(store$path, pattern = "^replicates-[0-9]+-[0-9]+\\.rds$")
  for (name in files) {
    range <- as.integer(strsplit(sub("^replicates-([0-9]+)-([0-9]+)\\.rds$", "\\1 \\2", name),
                                 " ", fixed = TRUE)[[1L]])
    if (anyNA(range) || range[1L] < 1L || range[2L] > R || range[2L] < range[1L]) next
    value <- tryCatch(readRDS(file.path(store$path, name)), error = function(e) NULL)
    ok <- is.list(value) && length(value) == range[2L] - range[1L] + 1L &&
      all(vapply(value, function(x) is.list(x) && is.list(x$stats), logical(1)))
    if (ok) reps[range[1L]:range[2L]] <- value
  }
  reps
}
