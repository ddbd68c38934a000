// Export pair of `irr`.
#include "excel/irr.h"

#include "plugin_frame.h"

QV_PLUGIN_FUNCTION_KW(irr, qv::excel::IrrKwargs, qv::excel::irr, qv::excel::irr_output_type,
                      qv::excel::irr_operands)
