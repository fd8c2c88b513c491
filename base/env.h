#pragma once

#include <optional>
#include <string>

namespace tavlo {

// The value of an environment variable; unset and empty alike give nothing. Every variable
// the system reads goes through here.
std::optional<std::string> env_var(const char* name);

}  // namespace tavlo
