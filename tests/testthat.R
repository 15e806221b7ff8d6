library(testthat)
library(Selvarin)

test_check("Selvarin")
