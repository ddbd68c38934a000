// Python bindings of the assumption-table registry.
#pragma once

#include <nanobind/nanobind.h>

// Adds the class `PyAssumptionTableRegistry` to the extension module.
void init_assumptions(nanobind::module_& m);
