#pragma once

#include <string>

namespace tavlo {

// System error text for an errno value, with the number for searching.
std::string system_error_text(int err);

}  // namespace tavlo
