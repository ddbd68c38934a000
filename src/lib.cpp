// The CPython extension module `_internal`.
//
// Single-phase initialisation, once per process: the module's globals are the
// plugin's globals, so a second module object (or one in a second interpreter)
// would only pretend to be separate. Re-imports get the same object back.
#include <nanobind/nanobind.h>

#include <exception>

#include "tables_registry.h"
#include "host_allocator.h"
#include "support/error.h"
#include "log_bridge.h"
#include "support/env_logger.h"
#include "support/log.h"
#include "support/row_split.h"

namespace nb = nanobind;

namespace {

constexpr const char* kTarget = "quorvane_core_python";
// Set by the build from pyproject.toml, the one place the version is written.
#ifndef QUORVANE_VERSION
#error "QUORVANE_VERSION is not defined: build through CMake"
#endif
constexpr const char* kVersion = QUORVANE_VERSION;
constexpr const char* kRegistryClass = "PyAssumptionTableRegistry";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module of this process. Guarded by the GIL.
PyObject* g_module = nullptr;

// nanobind keeps its state alive through a capsule in a module's dict. It gets
// a private module of its own, so `_internal` holds exactly its documented
// attributes; like `_internal`, that module lives until the process ends.
bool set_up_nanobind() {
  static PyObject* anchor = nullptr;
  if (anchor != nullptr) return true;
  PyObject* module = PyModule_New("quorvane._internal.nanobind");
  if (module == nullptr) return false;
  if (!nb::register_module(module)) {
    Py_DECREF(module);
    return false;
  }
  anchor = module;
  return true;
}

// Names an attribute in __all__, creating the list on first use.
void list_in_all(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  m.attr("__all__").attr("append")(name);
}

void init_module(nb::module_& m) {
  if (!qv::pylog::install_python_log_bridge())
    qv::throw_fatal("the logging bridge cannot be installed: another logging sink is in place");
  if (auto error = qv::log::try_install_env_logger())
    QV_LOG_DEBUG(kTarget,
                 "The QUORVANE_LOG environment logger was already initialized or could not "
                 "be installed: {}",
                 *error);
  install_host_allocator();
  QV_LOG_INFO(kTarget, "Initializing quorvane");
  QV_LOG_DEBUG(kTarget, "Debug logging enabled");

  m.attr("__version__") = kVersion;
  list_in_all(m, "__version__");
  init_assumptions(m);
  // Private: the package passes Polars' thread count in at import; tests set a low threshold.
  m.def(
      "_parallel",
      [](int threads, int64_t min_work) {
        qv::split::configure(threads, min_work);
        return nb::make_tuple(qv::split::threads(), qv::split::min_work());
      },
      nb::arg("threads") = 0, nb::arg("min_work") = 0,
      "Sets the threads a large call is split over and the work that splits it (0 keeps a setting); "
      "returns both.");
  if (!nb::hasattr(m, kRegistryClass)) qv::throw_fatal("init_assumptions added no registry class");
  list_in_all(m, kRegistryClass);
}

// Runs the module body; on failure leaves a Python error set.
bool run_module_body(PyObject* module) {
  try {
    nb::module_ m = nb::borrow<nb::module_>(module);
    init_module(m);
    return true;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "quorvane._internal: unknown failure during initialization");
  }
  return false;
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__internal() {
  // The logging bridge takes the GIL through PyGILState, which knows only the
  // main interpreter: inside another one it would wait for itself.
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (interpreter != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvane._internal does not support sub-interpreters: import it in the "
                    "main interpreter only");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  if (!set_up_nanobind()) return nullptr;

  PyObject* module = PyModule_Create2(&g_module_def, PYTHON_API_VERSION);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED);
#endif
  if (!run_module_body(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);
  return module;
}
