// A stderr logger configured from the environment, as a second way to install
// the facade's sink (for native use without Python).
//
// QUORVANE_LOG is a comma-separated filter: a level ("debug") sets the default,
// "target=level" sets the level for targets starting with that module path
// ("quorvane_core_lib::assumptions=trace"), a bare target enables it fully. The
// longest matching target wins; without the variable only errors are shown.
// QUORVANE_LOG_STYLE is "auto" (colour when stderr is a terminal), "always" or
// "never".
#pragma once

#include <optional>
#include <string>

namespace qv::log {

// Reads the two variables and installs the stderr sink, raising the facade's
// maximum level to what the filter admits. Returns the installer's error text
// when that fails, which it always does once another sink is in.
std::optional<std::string> try_install_env_logger();

}  // namespace qv::log
