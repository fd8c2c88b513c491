#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavlo {

// Base64 of a short preview WAV built from a rendered WAV file, or an error text.
std::expected<std::string, std::string> build_wav_preview_from_file(
    const std::filesystem::path& path);

}  // namespace tavlo
