#include "audio/local_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/base64.h"
#include "base/child_process.h"
#include "base/path_text.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr double kBytesPerMebibyte = 1048576.0;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMimeTypes{{
    {"wav", "audio/wav"},
    {"wave", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "audio/mp4"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
}};

// The last path component as given, ignoring trailing separators; nothing for "", "." and "..".
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::string_view text = path.native();
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    if (text.empty() || text == "." || text == "..") return std::nullopt;
    return std::string(text);
}

std::string display_name_or(const std::filesystem::path& path, std::string_view fallback) {
    const auto name = last_component(path);
    if (name && is_valid_utf8(*name)) return *name;
    return std::string(fallback);
}

std::string too_large_message(const std::filesystem::path& path, uint64_t size,
                              uint64_t max_bytes) {
    return fmt::format("Audio file {} is {:.1f} MB (maximum allowed is {:.1f} MB).",
                       display_name_or(path, "sample"),
                       static_cast<double>(size) / kBytesPerMebibyte,
                       static_cast<double>(max_bytes) / kBytesPerMebibyte);
}

// Reads the whole file, but never more than `max_bytes`: a file that grew since its metadata
// was checked is refused rather than read past the limit.
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path,
                                                     uint64_t expected_size, uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(path), system_error_text(errno)));
    }
    std::string bytes;
    bytes.resize(static_cast<size_t>(std::min(expected_size, max_bytes)) + 1);
    size_t done = 0;
    int err = 0;
    while (true) {
        if (done == bytes.size()) {
            if (done > max_bytes) break;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(2 * done, max_bytes + 1)));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (err != 0) {
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(path), system_error_text(err)));
    }
    if (done > max_bytes) {
        return std::unexpected(too_large_message(path, done, max_bytes));
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LocalAudioPayload& payload) {
    out = nlohmann::ordered_json::object();
    out["name"] = payload.name;
    out["path"] = payload.path;
    out["mime_type"] = payload.mime_type;
    out["size_bytes"] = payload.size_bytes;
    out["base64"] = payload.base64;
}

std::optional<std::string_view> audio_mime_for_path(const std::filesystem::path& path) {
    const auto name = last_component(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // A leading dot marks a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(*name).substr(dot + 1);
    if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
    const std::string lower = ascii_lower(ext);
    for (const auto& [known, mime] : kMimeTypes) {
        if (lower == known) return mime;
    }
    return std::nullopt;
}

std::expected<LocalAudioPayload, std::string> read_local_audio_file_base64(
    const std::filesystem::path& path, uint64_t max_bytes) {
    const std::string shown = path_text(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("Audio file does not exist: {}", shown));
    }
    const auto mime = audio_mime_for_path(path);
    if (!mime) {
        return std::unexpected(fmt::format(
            "Unsupported audio format for {}. Drop a WAV, MP3, FLAC, or OGG file.", shown));
    }
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("Failed reading metadata for {}: {}", shown, system_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Path is not a file: {}", shown));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return std::unexpected(fmt::format("Audio file is empty: {}", shown));
    if (size > max_bytes) {
        return std::unexpected(too_large_message(path, size, max_bytes));
    }
    auto bytes = read_bounded(path, size, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    return LocalAudioPayload{
        .name = display_name_or(path, "audio.wav"),
        .path = shown,
        .mime_type = std::string(*mime),
        .size_bytes = size,
        .base64 = base64_encode(*bytes),
    };
}

}  // namespace tavlo
