// Export pairs of `curve_eval`, `curve_discount` and `curve_forward`.
#include "plugin_frame.h"
#include "curves/curve_eval.h"

// All three entries share CurveEvalKwargs; each passes its exported name, then its compute,
// output-type and operands functions, in the same order as the other export files.
QV_PLUGIN_FUNCTION_KW(curve_eval, qv::curves::CurveEvalKwargs, qv::curves::curve_eval,
                      qv::curves::curve_eval_output_type, qv::curves::curve_eval_operands)
QV_PLUGIN_FUNCTION_KW(curve_discount, qv::curves::CurveEvalKwargs, qv::curves::curve_discount,
                      qv::curves::curve_discount_output_type, qv::curves::curve_discount_operands)
QV_PLUGIN_FUNCTION_KW(curve_forward, qv::curves::CurveEvalKwargs, qv::curves::curve_forward,
                      qv::curves::curve_forward_output_type, qv::curves::curve_forward_operands)
