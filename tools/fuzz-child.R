# One batch of the fuzz run, executed in its own R process by tools/fuzz.R.
#
#   Rscript tools/fuzz-child.R SEED CALLS OUTFILE [PROGRESSFILE]
#
# Case i of the batch is generated from set.seed(SEED + i), so any case can be
# regenerated on its own.  Before each call the case number is written to
# PROGRESSFILE: if the process dies, the driver reads there which case did it.
# Each call must either return a well-formed result list or signal an error
# of one of the classes below with the message that class stands for; any
# other outcome (another class, a warning we do not expect, a malformed list)
# is counted as a failure.  Every 500 calls, and at the end, a fixed valid
# problem is solved again and must reproduce its first result bit for bit,
# which shows that the session is still usable.  At the end, R's memory in use
# after gc() is compared with the value measured after the first such call.

args <- commandArgs(trailingOnly = TRUE)
seed <- as.integer(args[1])
calls <- as.integer(args[2])
outfile <- args[3]
progress <- if (length(args) >= 4) args[4] else NULL

suppressPackageStartupMessages({
  library(methods)
  library(Selvarin)
})

setClass("FuzzS4", representation(x = "numeric"))

routines <- c("_Selvarin_qbridge", "_Selvarin_qbridge_IPCW")

# ---------------------------------------------------------------------------
# Outcomes that are allowed, by condition class.
# ---------------------------------------------------------------------------
validation_messages <- c(
  "Error: Length of Q does not match length of TT.",
  "Error: Number of rows in Z does not match length of TT.",
  "Error: Number of rows in W does not match length of TT.",
  "Error: Length of weights does not match length of TT.",
  "Error: TT, Q, qtime and weights must have fewer than 2147483647 elements.",
  paste("Error: ipcw must have at least as many rows as TT has elements",
        "and at least as many columns as qtime has elements.")
)
r_type_names <- c("NULL", "logical", "integer", "double", "complex", "raw",
                  "character", "list", "closure", "builtin", "special",
                  "environment", "S4", "symbol", "language", "pairlist",
                  "expression")
type_message <- sprintf("^Not compatible with requested type: \\[type=(%s); target=double\\]\\.$",
                        paste(r_type_names, collapse = "|"))
error_rules <- list(
  "Rcpp::not_compatible" = function(m) {
    grepl(type_message, m) || grepl("^Expecting a single value: \\[extent=[0-9]+\\]\\.$", m)
  },
  "Rcpp::not_a_matrix" = function(m) identical(m, "Not a matrix."),
  "Rcpp::exception" = function(m) m %in% validation_messages,
  "simpleError" = function(m) {
    grepl("^Incorrect number of arguments \\([0-9]+\\), expecting [78] for '_Selvarin_qbridge(_IPCW)?'$", m)
  }
)
condition_tail <- list(simpleError = c("error", "condition"))
# Warnings that R's own coercion of an accepted argument type may give.
allowed_warning <- "^imaginary parts discarded in coercion$"

# ---------------------------------------------------------------------------
# Argument generators.
clean <- FALSE
# ---------------------------------------------------------------------------
special_values <- c(NaN, NA, Inf, -Inf, 4.9e-324, 2.5e-310, -2.5e-310,
                    1e308, -1e308, 0, -0, -1, -3.5, 1e-300)

# A numeric value pool: mostly ordinary numbers, sometimes special ones.
numbers <- function(len) {
  x <- round(rnorm(len, 1, 2), sample(0:3, 1))
  if (len > 0 && runif(1) < 0.35) {
    hit <- runif(len) < runif(1, 0.05, 0.5)
    x[hit] <- sample(special_values, sum(hit), replace = TRUE)
  }
  x
}

# Change the storage type of a numeric object, keeping its attributes the way
# a user's object would have them.
retype <- function(x) {
  d <- dim(x)
  kind <- sample(c("double", "integer", "logical", "complex", "raw",
                   "altrep_int", "altrep_real"), 1,
                 prob = c(0.35, 0.2, 0.1, 0.1, 0.1, 0.075, 0.075))
  y <- switch(kind,
    double = as.double(x),
    integer = suppressWarnings(as.integer(pmin(pmax(x, -1e6), 1e6))),
    logical = as.logical(x),
    complex = complex(real = x, imaginary = sample(c(0, 1, NaN), length(x), TRUE)),
    raw = as.raw(suppressWarnings(pmin(pmax(as.integer(x), 0L), 255L)) %|% 0L),
    altrep_int = if (length(x)) seq_len(length(x)) else integer(0),
    altrep_real = if (length(x)) as.double(seq_len(length(x))) else double(0)
  )
  if (!is.null(d) && !startsWith(kind, "altrep")) dim(y) <- d
  y
}
`%|%` <- function(x, v) { x[is.na(x)] <- v; x }

# Objects that are not numeric vectors at all.
hostile <- function(len) {
  switch(sample(12, 1),
    NULL,
    as.character(numbers(len)),
    as.list(numbers(len)),
    data.frame(a = numbers(max(len, 1))),
    factor(sample(letters[1:3], len, TRUE)),
    function(x) x,
    new.env(),
    new("FuzzS4", x = 1),
    quote(a + b),
    as.name("x"),
    sum,
    expression(1)
  )
}

# A matrix argument, given the intended row count.
mat_arg <- function(nrow, ncol) {
  r <- if (clean) 0 else runif(1)
  if (r < 0.70) {
    m <- matrix(numbers(nrow * ncol), nrow, ncol)
    if (runif(1) < 0.3) m <- retype(m)
    if (clean && is.null(dim(m))) dim(m) <- c(nrow, ncol)  # the sequences drop dim
    return(m)
  }
  if (r < 0.78) return(numbers(nrow * ncol))                 # no dim
  if (r < 0.86) {                                            # another shape
    sh <- sample(list(c(0, 0), c(0, ncol), c(nrow, 0), c(1, 1),
                      c(nrow + 1, ncol), c(max(nrow - 1, 0), ncol),
                      c(nrow, ncol + 2), c(ncol, nrow)), 1)[[1]]
    return(matrix(numbers(prod(sh)), sh[1], sh[2]))
  }
  if (r < 0.90) {                                            # 3-d array
    return(array(numbers(nrow * ncol), c(nrow, ncol, 1)))
  }
  if (r < 0.93) {                                            # factor matrix
    f <- factor(sample(letters[1:3], nrow * ncol, TRUE)); dim(f) <- c(nrow, ncol)
    return(f)
  }
  hostile(nrow * ncol)
}

# A vector argument of intended length len.
vec_arg <- function(len, values = numbers) {
  r <- if (clean) 0 else runif(1)
  if (r < 0.72) {
    v <- values(len)
    return(if (runif(1) < 0.3) retype(v) else v)
  }
  if (r < 0.82) return(values(max(0, len + sample(c(-2, -1, 1, 3), 1))))  # length
  if (r < 0.88) return(matrix(values(len), len, 1))                        # with dim
  if (r < 0.91) return(structure(values(len), names = rep("a", len), foo = "bar"))
  hostile(len)
}

tol_arg <- function() {
  r <- if (clean) 0 else runif(1)
  if (r < 0.55) return(sample(c(0, 1e-10, 1e-3, 10, -1, NaN, Inf, 1e308), 1))
  if (r < 0.65) return(numeric(0))
  if (r < 0.75) return(c(0, 1))
  if (r < 0.82) return(retype(sample(c(0, 1), 1)))
  hostile(1)
}

make_case <- function(i) {
  set.seed(seed + i)
  routine <- routines[1 + (i %% 2)]
  # Two cases in five keep every argument of an accepted type and shape (the
  # values may still be anything); the others mutate each argument at will.
  clean <<- runif(1) < 0.4
  n <- sample(c(0:6, 10, 25, 300), 1, prob = c(0.04, 0.06, rep(0.12, 5), 0.13, 0.13, 0.04))
  J <- sample(c(0:5, 12), 1, prob = c(0.06, 0.2, rep(0.17, 4), 0.06))
  pZ <- sample(0:3, 1, prob = c(0.06, 0.3, 0.4, 0.24))
  pW <- sample(0:3, 1, prob = c(0.06, 0.3, 0.4, 0.24))
  times <- function(len) round(runif(len, 0, 5), 1)
  with_specials <- function(len) {
    x <- times(len)
    if (len > 0 && runif(1) < 0.2) x[sample(len, 1)] <- sample(special_values, 1)
    x
  }
  Q <- times(n)
  qtime <- if (runif(1) < 0.7 && n > 0) sort(unique(Q))[seq_len(min(J, length(unique(Q))))] else times(J)
  J <- length(qtime)
  a <- list(
    TT = vec_arg(n, function(len) Q[seq_len(len)] + round(runif(len, 0, 3), 1) %|% 1),
    Q = vec_arg(n, function(len) c(Q, times(len))[seq_len(len)]),
    qtime = vec_arg(J, function(len) c(qtime, with_specials(len))[seq_len(len)]),
    Z = mat_arg(n, pZ),
    W = mat_arg(n, pW)
  )
  if (routine == "_Selvarin_qbridge_IPCW") {
    ish <- if (clean) c(n, J) + sample(0:1, 2, TRUE) else sample(list(c(n, J), c(n, J), c(n, J), c(2 * n, J + 1), c(max(n - 1, 0), J),
                       c(n, max(J - 1, 0)), c(0, 0)), 1)[[1]]
    ip <- if (runif(1) < 0.85) {
      m <- matrix(abs(numbers(prod(ish))), ish[1], ish[2])
      if (runif(1) < 0.2) retype(m) else m
    } else mat_arg(n, J)
    a["ipcw"] <- list(ip)  # list(): a NULL argument must stay in place
  }
  a["weights"] <- list(vec_arg(n))
  a["tol"] <- list(tol_arg())
  # Now and then one argument too few or too many: R itself refuses the call
  # against the registered count, before the routine runs.
  if (!clean && runif(1) < 0.01) {
    a <- if (runif(1) < 0.5) a[-length(a)] else c(a, list(extra = 1))
  }
  list(routine = routine, args = a)
}

# ---------------------------------------------------------------------------
# Result checks.
# ---------------------------------------------------------------------------
result_names <- c("dN", "risk_q", "dB", "B", "B_int", "dB_int", "B_numer", "B_denom", "qtime")

is_dmat <- function(m, nr, nc) {
  is.double(m) && identical(names(attributes(m)), "dim") &&
    identical(dim(m), as.integer(c(nr, nc)))
}

# The value the result's qtime must have: the argument itself when double,
# R's coercion of it otherwise (attributes kept).
check_result <- function(r, a) {
  if (!is.list(r) || length(r) != 9L || !identical(names(r), result_names)) {
    return("result is not the nine-element named list")
  }
  if (!identical(names(attributes(r)), "names")) return("result list has extra attributes")
  n <- length(a$TT); J <- length(a$qtime)
  pZ <- ncol(a$Z); pW <- ncol(a$W)
  ok <- c(
    dN = is_dmat(r$dN, n, J), risk_q = is_dmat(r$risk_q, n, J),
    dB = is_dmat(r$dB, J, pZ), B = is_dmat(r$B, J + 1, pZ),
    B_int = is_dmat(r$B_int, n, J + 1), dB_int = is_dmat(r$dB_int, n, J),
    B_numer = is.double(r$B_numer) && is.null(attributes(r$B_numer)) &&
      length(r$B_numer) == pW,
    B_denom = is_dmat(r$B_denom, pW, pZ),
    qtime = is.double(r$qtime) && length(r$qtime) == J &&
      identical(attributes(r$qtime), attributes(a$qtime)) &&
      identical(as.vector(unclass(r$qtime)),
                suppressWarnings(as.double(as.vector(unclass(a$qtime)))))
  )
  if (!all(ok)) return(paste("malformed element(s):", paste(names(ok)[!ok], collapse = ", ")))
  # The values that the recursion defines without arithmetic.
  if (J > 0 && n > 0) {
    if (!all(r$dN %in% c(0, -1)) || !all(r$risk_q %in% c(0, 1))) return("dN or risk_q not 0/1")
  }
  if (!all(r$B[J + 1, ] == 0) || !all(r$B_int[, J + 1] == 0)) return("last row of B or column of B_int not zero")
  NULL
}

run_case <- function(case) {
  warnings <- character(0)
  out <- withCallingHandlers(
    tryCatch({
      r <- do.call(.Call, c(list(case$routine), unname(case$args), PACKAGE = "Selvarin"),
                   quote = TRUE)
      list(value = r)
    }, error = function(e) list(error = e)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  bad_w <- warnings[!grepl(allowed_warning, warnings)]
  if (length(bad_w)) return(list(status = "failure", detail = paste("warning:", bad_w[1])))
  if (!is.null(out$error)) {
    e <- out$error
    cls <- class(e)[1]
    rule <- error_rules[[cls]]
    tail <- if (is.null(condition_tail[[cls]])) c("C++Error", "error", "condition") else condition_tail[[cls]]
    if (is.null(rule) || !identical(class(e)[-1], tail)) {
      return(list(status = "failure", detail = paste0("error of class ", paste(class(e), collapse = "/"),
                                                      ": ", conditionMessage(e))))
    }
    if (!rule(conditionMessage(e))) {
      return(list(status = "failure", detail = paste0("unexpected message for ", cls, ": ", conditionMessage(e))))
    }
    return(list(status = cls))
  }
  problem <- check_result(out$value, case$args)
  if (!is.null(problem)) return(list(status = "failure", detail = problem))
  list(status = "result")
}

# A fixed valid problem, solved at the start and again and again: the session
# must stay usable and the estimator must keep returning the same bits.
sanity <- function() {
  TT <- c(2.5, 3, 1.5, 4, 2, 3.5); Q <- c(0.5, 1, 0, 1.5, 0.5, 1)
  Z <- cbind(1, c(0.3, -1, 2, 0.1, 0.7, -0.4)); W <- cbind(1, c(1, 0, 1, 1, 0, 0))
  list(.Call("_Selvarin_qbridge", TT, Q, c(0, 0.5, 1, 1.5), Z, W, rep(1, 6), 0, PACKAGE = "Selvarin"),
       .Call("_Selvarin_qbridge_IPCW", TT, Q, c(0, 0.5, 1, 1.5), Z, W, matrix(1.25, 6, 4),
             rep(1, 6), 0, PACKAGE = "Selvarin"))
}

# The routines' console diagnostics (rank warnings, failure lines) go to R's
# message stream; it is sunk for the whole batch rather than captured call by
# call, because capture.output() itself keeps a little memory per use and
# would blur the leak check below.
devnull <- file(nullfile(), "w")
sink(devnull, type = "message")
reference <- sanity()
# Warm-up: the first use of each R function compiles it and fills caches,
# which keeps memory for good; 200 cases outside the batch's own are run
# before the baseline is taken, so that only what the calls keep shows.
for (i in seq_len(200)) invisible(run_case(make_case(-i)))
# Bytes in use by R's heap after a full collection: cons cells are 56 bytes,
# vector cells 8.
mem_used <- function() { invisible(gc()); sum(gc()[, 1] * c(56, 8)) }
baseline <- mem_used()

tally <- integer(0)
failures <- character(0)
pcon <- if (!is.null(progress)) file(progress, "w") else NULL
for (i in seq_len(calls)) {
  if (!is.null(pcon)) { writeLines(as.character(i), pcon); flush(pcon) }
  case <- make_case(i)
  res <- run_case(case)
  tally[res$status] <- (if (is.na(tally[res$status])) 0 else tally[res$status]) + 1
  if (res$status == "failure" && length(failures) < 20) {
    failures <- c(failures, sprintf("seed %d case %d (%s): %s", seed, i, case$routine, res$detail))
  }
  if (i %% 500 == 0 || i == calls) {
    if (!identical(sanity(), reference)) {
      failures <- c(failures, sprintf("seed %d after case %d: fixed problem no longer reproduces", seed, i))
      tally["failure"] <- (if (is.na(tally["failure"])) 0 else tally["failure"]) + 1
    }
  }
}
if (!is.null(pcon)) close(pcon)
rm(case, res)
growth <- (mem_used() - baseline) / 2^20
sink(type = "message")
close(devnull)
saveRDS(list(tally = tally, failures = failures, mem_growth_mb = growth, calls = calls),
        outfile)
