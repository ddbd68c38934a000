// Export pair of `yearfrac`.
#include "excel/yearfrac.h"
#include "plugin_frame.h"

// Keyword arguments arrive as YearFracKwargs; the rest name yearfrac's functions.
QV_PLUGIN_FUNCTION_KW(yearfrac, qv::excel::YearFracKwargs, qv::excel::yearfrac, qv::excel::yearfrac_output_type,
                      qv::excel::yearfrac_operands)
