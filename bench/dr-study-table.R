# The table of bench/README.md from the results of bench/dr-study.R:
# for each size, censoring and cell, at t = 1 (truth 0.317), the bias
# (with its Monte Carlo standard error), SD, and for DR the mean
# influence-function SE and the coverage of its 95% intervals, from the
# sets whose SE is of the kind most of the cell's sets have.
#   Rscript bench/dr-study-table.R [time]
args <- commandArgs(trailingOnly = TRUE)
at <- if (length(args)) as.numeric(args[1L]) else 1
files <- Sys.glob("bench/dr-study-*.rds")
files <- files[grepl("dr-study-[0-9]+\\.rds$", files)]
# what DR's standard error holds: sets run before `se_of` was kept had
# both models held
res <- do.call(rbind, lapply(files, function(f) {
  r <- readRDS(f)
  if (is.null(r$se_of)) r$se_of <- "both models held"
  r
}))
res <- res[res$time == at, ]
key <- with(res, paste(n, censoring, truncation, event, sep = "|"))
cell <- function(r, method) {
  r <- r[r$method == method, ]
  err <- r$estimate - r$truth
  out <- sprintf("%+.4f (%.4f) / %.4f", mean(err), stats::sd(r$estimate) / sqrt(nrow(r)),
                 stats::sd(r$estimate))
  if (method == "dr") {
    # the standard error of the kind most sets have (`se_of`), and how many
    kinds <- table(r$se_of)
    now <- r$se_of == names(which.max(kinds))
    out <- sprintf("%s / %.4f / %.2f%s", out, mean(r$se[now]),
                   mean((abs(err) <= stats::qnorm(0.975) * r$se)[now]),
                   if (length(kinds) > 1L) sprintf(" (SE of %d sets)", max(kinds)) else "")
  }
  out
}
cat(sprintf("t = %s; cells: bias (MC s.e.) / SD, and for DR / mean IF-SE / coverage\n\n", at))
cat("| n | censoring | truncation | event | sets | DR | weights | outcome |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (k in unique(key[order(res$n, res$censoring != "none", res$truncation, res$event)])) {
  r <- res[key == k, ]
  parts <- strsplit(k, "|", fixed = TRUE)[[1L]]
  cat(sprintf("| %s | %s | %s | %s | %d | %s | %s | %s |\n", parts[1], parts[2], parts[3],
              parts[4], length(unique(r$seed)), cell(r, "dr"), cell(r, "weights"),
              cell(r, "outcome")))
}
