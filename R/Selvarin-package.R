#' Selvarin: q-bridge estimation for left-truncated data
#'
#' The compiled core is reached through two registered routines,
#' `_Selvarin_qbridge` and `_Selvarin_qbridge_IPCW`.
#'
#' @keywords internal
#' @useDynLib Selvarin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
