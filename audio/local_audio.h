#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Largest reference clip the page may attach (6 MiB).
inline constexpr uint64_t kLocalAudioMaxBytes = 6 * 1024 * 1024;

struct LocalAudioPayload {
    std::string name;
    std::string path;
    std::string mime_type;
    uint64_t size_bytes = 0;
    std::string base64;
};

void to_json(nlohmann::ordered_json& out, const LocalAudioPayload& payload);
// Moves the strings: the Base64 of a clip is megabytes.
void to_json(nlohmann::ordered_json& out, LocalAudioPayload&& payload);

// MIME type of an audio file by its extension, nothing when the extension is not one we send.
std::optional<std::string_view> audio_mime_for_path(const std::filesystem::path& path);

// The Base64 of the whole file, whose metadata said it holds `expected_size` (at most
// `max_bytes`) bytes. A file that changed size since is encoded as read, unless it grew past
// `max_bytes`, which is refused with the size message.
std::expected<std::string, std::string> read_file_base64(const std::filesystem::path& path,
                                                         uint64_t expected_size,
                                                         uint64_t max_bytes);

// Checks the file from its metadata (so an oversized file is never read), then reads it whole.
std::expected<LocalAudioPayload, std::string> read_local_audio_file_base64(
    const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace tavlo
