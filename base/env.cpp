#include "base/env.h"

#include <cstdlib>

namespace tavlo {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    // `VAR= tavlo` is how a shell clears a variable: every reader treats it as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace tavlo
