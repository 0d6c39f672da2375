library(testthat)
library(Quenby)

test_check("Quenby")
