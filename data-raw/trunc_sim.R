# Generates data/trunc_sim.rda, the simulated left-truncated data set bundled
# with the package, from the package's one simulator (R/simulate.R, design
# "proximal", preset "A", in proximal_trunc_sim(); see there and ?trunc_sim
# for the design).  Run from the package root:
#
#   Rscript data-raw/trunc_sim.R
#
# An unmeasured factor u drives both entry and the event and is seen only
# through two noisy proxies, z1 (for Z) and w1 (for W); the binary a is
# observed and enters both too.  Entries spread over ten years; a subject
# enters the sample only if its truncation time lies before its event time.
# No censoring.  Entry times are floored to 0.05 so that the grid has ties,
# event times raised to 0.01, proxies rounded to 3 digits and weights to 2.
sim <- new.env()
for (file in c("R/utils.R", "R/conditions.R", "R/validate.R", "R/simulate.R",
                "R/simulate-proximal.R")) {
  sys.source(file, envir = sim)
}
trunc_sim <- sim$bundled_trunc_sim()
save(trunc_sim, file = "data/trunc_sim.rda", compress = "xz")
