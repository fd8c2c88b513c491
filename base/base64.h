#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Characters of the Base64 of `byte_count` bytes.
constexpr size_t base64_encoded_size(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Writes the Base64 of in[0, count) to `out` and returns the characters written. The output may
// overlap the input when the input starts at least (count + 2) / 3 bytes after `out`: every group
// is read before it is written and the writing never catches up with the unread input, so a
// buffer can be read into its tail and encoded in place.
size_t base64_encode_into(const char* in, size_t count, char* out);

}  // namespace tavlo
