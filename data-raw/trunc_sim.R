# Generates data/trunc_sim.rda, the simulated left-truncated data set bundled
# with the package, from the package's one simulator (R/simulate.R, design
# "proxy", in bundled_trunc_sim(); see there for the design).  Run from the
# package root:
#
#   Rscript data-raw/trunc_sim.R
#
# An unmeasured factor u drives both the hazard and one proxy of it in each
# of Z (z1) and W (w1).  Event times are exponential given (a, u); truncation
# times are uniform on (0, 3) and rounded to 0.05 so that the grid has ties;
# a subject enters the sample only if its truncation time lies before its
# event time.  Covariates are rounded to 3 digits and weights to 2.
sim <- new.env()
sys.source("R/validate.R", envir = sim)
sys.source("R/simulate.R", envir = sim)
trunc_sim <- sim$bundled_trunc_sim()
save(trunc_sim, file = "data/trunc_sim.rda", compress = "xz")
