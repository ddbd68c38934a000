// Export pair of `pv`.
#include "excel/pv.h"
#include "plugin_frame.h"

QV_PLUGIN_FUNCTION_KW(pv, qv::excel::PvKwargs, qv::excel::pv, qv::excel::pv_output_type, qv::excel::pv_operands)
