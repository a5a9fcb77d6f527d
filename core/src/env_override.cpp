/*
 * Reads an environment variable, telling an unset variable from one set empty.
 */
#include "env_override.hpp"

#include <cstdlib>

namespace tuvrek {

std::optional<std::string> env_override(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace tuvrek
