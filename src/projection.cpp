// Export pairs of the projection: per policy (`projection`, elementwise) and
// portfolio totals (`projection_totals`, an aggregation). Their field rule
// takes the program: the Struct they announce depends on its outputs.
#include "plugin_frame.h"
#include "projection/engine.h"
#include "projection/program.h"

QV_PLUGIN_FUNCTION_KW(projection, qv::projection::ProjectionKwargs, qv::projection::projection_kernel,
                      qv::projection::projection_output_type)
QV_PLUGIN_FUNCTION_KW(projection_totals, qv::projection::ProjectionKwargs,
                      qv::projection::projection_totals_kernel, qv::projection::projection_output_type)
