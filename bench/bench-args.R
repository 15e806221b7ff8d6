# The command line of a bench script: `bench_option(name, default)` reads
# --name=value (the last one given), TRUE for a bare --name, else `default`.
# Sourced from the package's root: source("bench/bench-args.R").
bench_args <- commandArgs(trailingOnly = TRUE)
bench_option <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), bench_args, value = TRUE)
  if (!length(hit)) return(default)
  if (!grepl("=", hit[length(hit)])) return(TRUE)
  sub("^[^=]*=", "", hit[length(hit)])
}
