#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavlo {

// Text form of bytes that should be UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A file-system path as text for records and messages.
std::string path_text(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view bytes);

// Extension test: text after the last dot of the file name, ASCII letters compared without case.
bool has_extension_ci(const std::filesystem::path& path, std::string_view ext);

}  // namespace tavlo
