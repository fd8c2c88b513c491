#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
constexpr size_t base64_encoded_size(size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes the encoding of `bytes` to `out`, which has room for base64_encoded_size of them;
// returns the characters written.
size_t base64_encode_to(std::string_view bytes, char* out);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavlo
