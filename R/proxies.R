# What a fit with two different parts, Z != W, assumes: the conditions
# under which the proxies identify the curve, shown in ?qbridge and
# ?qbridge_fit.

#' @section Proxies:
#'   Entry often depends on a factor `U` that nobody measured (frailty,
#'   severity), which also drives the event time. Then neither the
#'   delayed-entry Kaplan-Meier curve (which assumes entry independent of
#'   the event time) nor a fit with `Z = W` (which assumes entry independent
#'   of the event time given `Z`) is right. When the data hold two proxies of
#'   `U`, one in each part (`cbind(Q, TT) ~ a + z | a + w`, with `a` observed
#'   covariates that enter both parts), the fit recovers the distribution of
#'   the event time in the whole population under four conditions, all given
#'   `U` and the observed covariates:
#'   \enumerate{
#'   \item `Z` is independent of `(Q, T, W)`: the proxy of the bridge is
#'     related to entry, the event and the other proxy only through `U`;
#'   \item `Q` is independent of `(T, W)`: entry depends on the event time
#'     and on `W` only through `U`;
#'   \item a bridge exists in the model's form: coefficients `B+(s)` with
#'     `E[exp(Z'B+(s)) | U] = 1 / P(Q < s | U)` at every `s`. The log of the
#'     bridge is linear in the columns of `Z`, so transform `Z` (add terms)
#'     when that is implausible;
#'   \item `W` is relevant for `U`: it varies with `U` strongly enough that
#'     its moments pin the bridge down. A `W` unrelated to `U` leaves the
#'     equations undetermined: the estimates are then noise, however large
#'     the sample.
#'   }
#'   Under the first two conditions the bridge weights a subject as the
#'   inverse probability of entry given `U` would, on average over `Z`, and
#'   the equations, moments in `W`, hold only for the right bridge (the
#'   third and fourth). The classic pair is two measurements of the factor
#'   with independent errors, such as two laboratory markers of one
#'   disease process, or a measurement repeated on two occasions.
#'
#'   With `Z != W`, `q = exp(Z'B+(X))` is a bridge, not an inverse
#'   probability: its mean given `U` is at least 1, but a single subject's
#'   value may lie below 1, as the noise of its proxy scatters it. The fit's
#'   check therefore differs (see the section Diagnostics): it warns (class
#'   `"qbridge_entry_probability"`) when the mean of the bridge over the
#'   subjects at risk at some grid time `t`, which estimates
#'   `1 / P(Q <= t | T > t)` and is at least 1, falls clearly below 1. The
#'   data cannot check the four conditions themselves; they come from what
#'   is known about how the data arose. The bundled [trunc_sim] is such a
#'   design, with its true curve.
#'
#'   With censoring, the four conditions are not enough. A censored
#'   subject's at-risk status must be filled in, and neither treatment of
#'   censoring is right under them: `"outcome"` assumes `Q` and `T`
#'   independent given the outcome model's covariates, which the factor
#'   breaks, and `"km"` needs follow-up after entry as long as the spread of
#'   entry times. Where follow-up ends at a study's close, the curve beyond
#'   the follow-up rests on a model no data check; the fit says where that
#'   starts and how far the candidate answers are apart beyond it (the
#'   section Follow-up window of [qbridge_survival()]).
#' @rdname qbridge
#' @name qbridge
NULL

#' @inheritSection qbridge Proxies
#' @rdname qbridge_fit
#' @name qbridge_fit
NULL
