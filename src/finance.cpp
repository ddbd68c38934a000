// Export pairs of the finance family: irr, pv, yearfrac, npv, xnpv, xirr.
#include "finance/irr.h"
#include "finance/npv.h"
#include "finance/pv.h"
#include "finance/xirr.h"
#include "finance/yearfrac.h"
#include "plugin_frame.h"

QV_PLUGIN_FUNCTION_KW(irr, qv::finance::IrrKwargs, qv::finance::irr, qv::finance::irr_output_type,
                      qv::finance::irr_operands)
// Export pair of `pv`.
QV_PLUGIN_FUNCTION_KW(pv, qv::finance::PvKwargs, qv::finance::pv, qv::finance::pv_output_type,
                      qv::finance::pv_operands)
// Export pairs of `npv`, `xnpv` and `xirr`.
QV_PLUGIN_FUNCTION(npv, qv::finance::npv, qv::finance::npv_output_type, qv::finance::npv_operands)
QV_PLUGIN_FUNCTION(xnpv, qv::finance::xnpv, qv::finance::xnpv_output_type, qv::finance::xnpv_operands)
QV_PLUGIN_FUNCTION_KW(xirr, qv::finance::IrrKwargs, qv::finance::xirr, qv::finance::xirr_output_type,
                      qv::finance::xirr_operands)
// Export pair of `yearfrac`.
QV_PLUGIN_FUNCTION_KW(yearfrac, qv::finance::YearFracKwargs, qv::finance::yearfrac,
                      qv::finance::yearfrac_output_type, qv::finance::yearfrac_operands)
