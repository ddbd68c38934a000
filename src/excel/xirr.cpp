// Export pairs of `npv`, `xnpv` and `xirr`.
#include "excel/xirr.h"
#include "plugin_frame.h"

// npv and xnpv take no kwargs type, hence the plain macro; xirr reuses IrrKwargs, the kwargs type
// irr also uses.
QV_PLUGIN_FUNCTION(npv, qv::excel::npv, qv::excel::npv_output_type, qv::excel::npv_operands)
QV_PLUGIN_FUNCTION(xnpv, qv::excel::xnpv, qv::excel::xnpv_output_type, qv::excel::xnpv_operands)
QV_PLUGIN_FUNCTION_KW(xirr, qv::excel::IrrKwargs, qv::excel::xirr, qv::excel::xirr_output_type,
                      qv::excel::xirr_operands)
