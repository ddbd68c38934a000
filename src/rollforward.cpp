// Export pair of `rollforward`. Its field rule takes the program too: the
// Struct it announces depends on the program's captures and labels.
#include "plugin_frame.h"
#include "rollforward/inputs.h"
#include "rollforward/kernel.h"
#include "rollforward/program.h"

QV_PLUGIN_FUNCTION_KW(rollforward, qv::rollforward::RollforwardKwargs, qv::rollforward::rollforward_kernel,
                      qv::rollforward::rollforward_output_type, qv::rollforward::rollforward_operands)
