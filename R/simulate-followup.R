# The residual follow-up of the simulated registries, shared by the
# additive and the proximal designs (simulate.R, simulate-proximal.R).

# The residual follow-up C after entry: how to draw m of it, and its survival
# function P(C > u). Exponential at rate `censoring`, uniform on
# (0, followup_max), or none (C = Inf); not both of the first two.
followup_design <- function(censoring, followup_max) {
  if (is.null(followup_max)) {
    if (censoring > 0) {
      return(list(draw = function(m) stats::rexp(m, rate = censoring),
                  surv = function(u) exp(-censoring * pmax(u, 0))))
    }
    return(list(draw = function(m) rep(Inf, m), surv = function(u) rep(1, length(u))))
  }
  if (!is.numeric(followup_max) || length(followup_max) != 1L ||
      !is.finite(followup_max) || followup_max <= 0) {
    qbridge_abort(paste0("`followup_max` must be a single positive finite number, ",
                         "the longest residual follow-up after entry."), "followup_max")
  }
  if (censoring != 0) {
    qbridge_abort(paste0("`censoring` and `followup_max` are two ways of censoring; ",
                         "give one of them: `censoring` for exponential residual ",
                         "follow-up at that rate, `followup_max` for uniform on ",
                         "(0, followup_max)."), "censoring")
  }
  list(draw = function(m) stats::runif(m, 0, followup_max),
       surv = function(u) pmin(1, pmax(0, 1 - u / followup_max)))
}
