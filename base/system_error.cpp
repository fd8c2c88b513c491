/*
 * Joins strerror's message and the number, as in "... (os error 2)" for 2.
 */
#include "base/system_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tavlo {

std::string system_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace tavlo
