// Export pair of `curve_eval`.
#include "plugin_frame.h"
#include "polars_functions/curve_eval.h"

QV_PLUGIN_FUNCTION_KW(curve_eval, qv::vec::CurveEvalKwargs, qv::vec::curve_eval, qv::vec::curve_eval_output_type)
