#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavlo
