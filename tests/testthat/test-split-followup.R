# Follow-up split into several rows per subject, found without cluster(id):
# rows that start where other rows end more often than chance.

split_warnings <- function(Q, TT) {
  caught <- list()
  withCallingHandlers(Selvarin:::warn_split_followup(Q, TT),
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
  cases <- list(
    # Transplant splits: 69 rows start where the same patient's first row ends.
    list(name = "heart", Q = heart$start, TT = heart$stop, warns = TRUE),
    list(name = "continuous times, split", Q = split_in_two(continuous, cut)$Q,
         TT = split_in_two(continuous, cut)$TT, warns = TRUE),
    # Ages in months: more than half of the entries equal some exit by chance.
    list(name = "channing", Q = channing$entry, TT = channing$exit, warns = FALSE),
    list(name = "trunc_sim", Q = trunc_sim$Q, TT = trunc_sim$TT, warns = FALSE),
    list(name = "simulator, proxy", Q = proxy$Q, TT = proxy$TT, warns = FALSE),
    list(name = "simulator, whole days", Q = days$Q, TT = days$TT, warns = FALSE),
    list(name = "continuous times", Q = continuous$Q, TT = continuous$TT, warns = FALSE)
  )
  for (case in cases) {
    caught <- split_warnings(case$Q, case$TT)
    expect_length(caught, if (case$warns) 1L else 0L)
    if (case$warns) {
      expect_s3_class(caught[[1]], c("qbridge_split_followup", "qbridge_diagnostics", "warning"))
    }
  }
  expect_match(conditionMessage(split_warnings(heart$start, heart$stop)[[1]]),
               "^69 of 172 rows start exactly where another row ends")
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
