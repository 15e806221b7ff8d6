# The times of a curve when none are asked for: the distinct event times of
# the stratum (after `start`), at which alone its curve falls. Under
# ipcw = "outcome" a stratum's censored subjects are spread over the event
# times of all subjects, so every stratum takes `shared`, those of all
# subjects; and as the cost grows with their number, at most `max_times` of
# them, at evenly spaced quantiles.
curve_default_times <- function(censoring, event_exits, start, shared = NULL,
                                max_times = getOption("Selvarin.curve_times", 2000L)) {
  UseMethod("curve_default_times")
}

curve_default_times.censoring <- function(censoring, event_exits, start, shared = NULL,
                                          max_times = getOption("Selvarin.curve_times", 2000L)) {
  times <- sorted_distinct(event_exits)
  if (!is.null(start)) times <- times[times > start]
  times
}

curve_default_times.censoring_outcome <- function(censoring, event_exits, start, shared = NULL,
                                                  max_times = getOption("Selvarin.curve_times",
                                                                        2000L)) {
  if (!is.null(shared)) return(shared)
  quantile_grid(NextMethod(), max_times)
}

# Under "latent" too, a stratum's censored subjects are spread over every
# subject's event times.
curve_default_times.censoring_latent <- curve_default_times.censoring_outcome
