#pragma once
// The environment naming another file or folder than the system's own, for tests and unusual machines.

#include <optional>
#include <string>

namespace tuvrek {

// The variable's value when it is set, even to the empty text; nothing when it is unset.
std::optional<std::string> env_override(const char* name);

}  // namespace tuvrek
