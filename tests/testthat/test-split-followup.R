# Follow-up split into several rows per subject, found without cluster(id):
# rows that start where other rows end more often than chance.

split_warnings <- function(Q, TT, status = NULL) {
  caught <- list()
  withCallingHandlers(Selvarin:::warn_split_followup(Q, TT, status),
                      qbridge_split_followup = function(w) {
                        caught[[length(caught) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  caught
}

# Every subject's follow-up cut into two rows at a time between entry and
# exit, as a time-varying covariate would cut it.
split_in_two <- function(d, at) {
  data.frame(Q = c(d$Q, at), TT = c(at, d$TT))
}

# Ages as registries record them: whole days since birth / 365.25, rounded
# to 0.001 years, so that only about one value in 2.7 of the 0.001 lattice
# can be recorded. One row per person; `cut` is a day inside each follow-up,
# where a split would put a row's end and the next row's start.
day_ages <- function(n, seed) {
  withr::local_seed(seed)
  birth <- sample(0:(40 * 365), n, replace = TRUE)
  entry <- birth + round(365.25 * stats::runif(n, 60, 62))
  exit <- entry + pmax(2, round(365.25 * stats::rexp(n, 1 / 5)))
  end <- round(82 * 365.25)
  status <- as.numeric(exit < end)
  exit <- pmin(exit, end)
  age <- function(day) round((day - birth) / 365.25, 3)
  d <- data.frame(Q = age(entry), TT = age(exit), status = status,
                  cut = age(round((entry + exit) / 2)))
  d[d$Q < d$cut & d$cut < d$TT, ]
}

# The first `k` persons' follow-up cut in two; the first row ends censored.
split_first <- function(d, k) {
  i <- seq_len(nrow(d)) <= k
  data.frame(Q = c(d$Q, d$cut[i]), TT = c(ifelse(i, d$cut, d$TT), d$TT[i]),
             status = c(ifelse(i, 0, d$status), d$status[i]))
}

# eha's oldmort as one row per person: the first entry, the last exit and
# its event.
oldmort_rows <- function(collapse) {
  env <- new.env()
  utils::data("oldmort", package = "eha", envir = env)
  o <- env$oldmort[order(env$oldmort$id, env$oldmort$enter), ]
  if (!collapse) return(data.frame(Q = o$enter, TT = o$exit, status = as.numeric(o$event)))
  first <- !duplicated(o$id)
  last <- !duplicated(o$id, fromLast = TRUE)
  data.frame(Q = o$enter[first], TT = o$exit[last], status = as.numeric(o$event[last]))
}

test_that("split follow-up warns once; chance ties of rounded times do not", {
  skip_if_not_installed("survival")
  skip_if_not_installed("boot")
  heart <- survival::heart
  channing <- subset(boot::channing, exit > entry)
  continuous <- Selvarin:::simulate_truncated(300, "additive", seed = 4)
  cut <- with(continuous, Q + (TT - Q) * 0.4)
  proxy <- Selvarin:::simulate_truncated(800, "proxy", seed = 2)
  days <- Selvarin:::simulate_truncated(600, "proxy", entry_step = 1, entry_max = 10,
                                        time_digits = 0, seed = 3)
  ages <- day_ages(2000, seed = 1)
  # rows that end in their event and equal an entry: no subject goes on
  # after its event, so these are no chains
  after_death <- data.frame(Q = c(ages$Q, ages$cut), TT = c(ages$cut, ages$TT),
                            status = c(rep(1, nrow(ages)), ages$status))
  cases <- list(
    # Transplant splits: 69 rows start where the same patient's first row ends.
    list(name = "heart", Q = heart$start, TT = heart$stop, status = heart$event, warns = TRUE),
    list(name = "heart, no status", Q = heart$start, TT = heart$stop, warns = TRUE),
    list(name = "continuous times, split", Q = split_in_two(continuous, cut)$Q,
         TT = split_in_two(continuous, cut)$TT, warns = TRUE),
    list(name = "ages in days, 300 of 2000 split", Q = split_first(ages, 300)$Q,
         TT = split_first(ages, 300)$TT, status = split_first(ages, 300)$status, warns = TRUE),
    # Ages in months: more than half of the entries equal some exit by chance.
    list(name = "channing", Q = channing$entry, TT = channing$exit, status = channing$cens,
         warns = FALSE),
    list(name = "trunc_sim", Q = trunc_sim$Q, TT = trunc_sim$TT, warns = FALSE),
    list(name = "simulator, proxy", Q = proxy$Q, TT = proxy$TT, warns = FALSE),
    list(name = "simulator, whole days", Q = days$Q, TT = days$TT, warns = FALSE),
    list(name = "continuous times", Q = continuous$Q, TT = continuous$TT, warns = FALSE),
    # no 0.001 step between two ages: the lattice's gaps alone would call
    # every tie a chain, and its neighbours would miss two in three
    list(name = "ages in days, one row per person", Q = ages$Q, TT = ages$TT,
         status = ages$status, warns = FALSE),
    list(name = "ages in days, chained at events", Q = after_death$Q, TT = after_death$TT,
         status = after_death$status, warns = FALSE)
  )
  for (case in cases) {
    caught <- split_warnings(case$Q, case$TT, case$status)
    expect_length(caught, if (case$warns) 1L else 0L)
    if (case$warns) {
      expect_s3_class(caught[[1]], c("qbridge_split_followup", "qbridge_diagnostics", "warning"))
    }
  }
  expect_match(conditionMessage(split_warnings(heart$start, heart$stop, heart$event)[[1]]),
               "^69 of 172 rows start exactly where another row ends without its event")
  expect_identical(Selvarin:::time_resolution(ages$TT), 0.001)
})

test_that("a resolution holds while at most 5% of the times lie off its lattice", {
  # quarter days on a scale of age in days: the gaps are large multiples of
  # the step, and each time off the lattice breaks two of them
  set.seed(8)
  on_lattice <- 7000 + 0.25 * sort(sample(0:120000, 3000))
  moved <- function(share) {
    x <- on_lattice
    i <- sample(length(x), round(share * length(x)))
    x[i] <- x[i] + 0.1
    x
  }
  cases <- list(list(share = 0, h = 0.25), list(share = 0.045, h = 0.25),
                list(share = 0.07, h = NULL))
  for (case in cases) {
    h <- Selvarin:::time_resolution(moved(case$share))
    if (is.null(case$h)) expect_false(isTRUE(all.equal(h, 0.25)), info = case$share)
    else expect_identical(h, case$h, info = case$share)
  }
})

test_that("eha's oldmort: quiet on one row per person, a warning on its split rows", {
  skip_if_not_installed("eha")
  one <- oldmort_rows(collapse = TRUE)
  split <- oldmort_rows(collapse = FALSE)
  expect_identical(c(nrow(one), nrow(split)), c(4603L, 6495L))
  # 237 persons enter at an age at which another is censored, fewer than
  # the grid of days gives by chance
  tally <- Selvarin:::chained_entries(one$Q, one$TT, one$status)
  expect_identical(tally$observed, 237L)
  expect_gt(tally$tau, 2)
  expect_lt(tally$observed, tally$expected)
  expect_length(split_warnings(one$Q, one$TT, one$status), 0L)
  expect_length(split_warnings(split$Q, split$TT, split$status), 1L)
})

test_that("qbridge() warns about split rows without cluster(), and refuses them with it", {
  skip_if_not_installed("survival")
  heart <- survival::heart
  w <- expect_warning(
    fit <- qbridge(survival::Surv(start, stop, event) ~ age | age, data = heart, ipcw = "km"),
    class = "qbridge_split_followup")
  expect_snapshot(writeLines(conditionMessage(w)))
  expect_s3_class(fit, "qbridge")
  err <- expect_error(
    qbridge(survival::Surv(start, stop, event) ~ age + cluster(id) | age, data = heart,
            ipcw = "km"),
    class = "qbridge_error")
  expect_identical(err$arg, "cluster")
})
