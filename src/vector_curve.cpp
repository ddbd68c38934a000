// Export pairs of `curve_eval`, `curve_discount` and `curve_forward`.
#include "plugin_frame.h"
#include "polars_functions/curve_eval.h"

// Registers three keyword-argument plugin functions that all name qv::vec::CurveEvalKwargs as
// their keyword type, so one argument struct serves evaluation, discounting and forward curves.
// Each line still names its own compute, output-type and operands functions.
QV_PLUGIN_FUNCTION_KW(curve_eval, qv::vec::CurveEvalKwargs, qv::vec::curve_eval, qv::vec::curve_eval_output_type,
                      qv::vec::curve_eval_operands)
QV_PLUGIN_FUNCTION_KW(curve_discount, qv::vec::CurveEvalKwargs, qv::vec::curve_discount,
                      qv::vec::curve_discount_output_type, qv::vec::curve_discount_operands)
QV_PLUGIN_FUNCTION_KW(curve_forward, qv::vec::CurveEvalKwargs, qv::vec::curve_forward,
                      qv::vec::curve_forward_output_type, qv::vec::curve_forward_operands)
