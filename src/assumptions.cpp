#include "assumptions.h"

namespace {

// Stand-in until the registry's methods are bound here.
struct PyAssumptionTableRegistry {};

}  // namespace

void init_assumptions(nanobind::module_& m) {
  nanobind::class_<PyAssumptionTableRegistry>(m, "PyAssumptionTableRegistry");
}
