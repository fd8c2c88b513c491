/*
 * Turns a local audio file into a record of name, path, MIME type, byte count and Base64 text, or
 * into a message saying why it was refused. Checks on the path and its metadata come first, and
 * only a file that passes them is opened, read into the tail of the output string and encoded
 * there. A one-byte probe then asks whether the file holds more than its metadata promised; if so,
 * the bytes read so far move to a path that reads on up to the limit. Failures travel as
 * ready-to-show strings in std::expected.
 */
#include "audio/local_audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/path_text.h"
#include "base/system_error.h"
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
    // Without a slash the whole text is the component. "folder.wav/" has already lost its slash
    // and yields "folder.wav", while "/" has become empty.
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    if (text.empty() || text == "." || text == "..") return std::nullopt;
    return std::string(text);
}

// An invalid name is replaced whole, because the JSON library throws by default when it dumps a
// string that is not UTF-8.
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

// Closes the descriptor on every return path. A copy would close it a second time, so functions
// are handed the bare `fd` and the owner stays where it was opened.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string read_failure(const std::filesystem::path& path, int err) {
    return fmt::format("Failed reading {}: {}", path_text(path), system_error_text(err));
}

// Reads into [data, data + count) until it is full or the file ends: the bytes read, or errno.
std::expected<size_t, int> read_up_to(int fd, char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        // A read may deliver less than asked, so the loop continues from `done` until the range is
        // full.
        const ssize_t n = ::read(fd, data + done, count - done);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The file outgrew its metadata after `bytes`: reads on, but never more than one byte past
// `max_bytes`, so a file that grew past the limit is refused rather than read whole.
std::expected<std::string, std::string> encode_grown_file(const std::filesystem::path& path, int fd,
                                                          std::string bytes, uint64_t max_bytes) {
    // One byte over the limit is enough to prove the file too large.
    const auto limit = static_cast<size_t>(max_bytes) + 1;
    while (bytes.size() < limit) {
        const size_t done = bytes.size();
        // Roughly doubles the buffer each round, capped at the limit. From 101 bytes with a
        // maximum of 5,000, the sizes go to 4,298 and then 5,001.
        const size_t want = std::min(limit, 2 * done + 4096) - done;
        bytes.resize(done + want);
        auto n = read_up_to(fd, bytes.data() + done, want);
        if (!n) return std::unexpected(read_failure(path, n.error()));
        // Cuts the zero filler that resize added beyond the bytes really read; otherwise it would
        // be encoded as audio.
        bytes.resize(done + *n);
        // A short read means the end of the file, since read_up_to otherwise fills the range.
        if (*n < want) break;
    }
    if (bytes.size() > max_bytes) {
        return std::unexpected(too_large_message(path, bytes.size(), max_bytes));
    }
    return base64_encode(bytes);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LocalAudioPayload& payload) {
    // The explicit copy is a temporary, so this picks the moving overload and the key order is
    // written in one place. Passing `payload` itself would call this function again.
    to_json(out, LocalAudioPayload(payload));
}

void to_json(nlohmann::ordered_json& out, LocalAudioPayload&& payload) {
    out = nlohmann::ordered_json::object();
    out["name"] = std::move(payload.name);
    out["path"] = std::move(payload.path);
    out["mime_type"] = std::move(payload.mime_type);
    out["size_bytes"] = payload.size_bytes;
    out["base64"] = std::move(payload.base64);
}

// Only the text after the last dot of the last component counts, so "x.wav.bak" is looked up as
// "bak". The returned view points into the constant table and outlives `path`.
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

// The file is read into the tail of the Base64 buffer and encoded in place: one buffer of the
// final size, written once, and no copy of the raw bytes.
std::expected<std::string, std::string> read_file_base64(const std::filesystem::path& path,
                                                         uint64_t expected_size,
                                                         uint64_t max_bytes) {
    // Non-blocking keeps the open from hanging if a FIFO with no writer has taken the file's place
    // since the checks.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::unexpected(read_failure(path, errno));
    const auto size = static_cast<size_t>(expected_size);
    const size_t encoded_size = base64_encoded_size(size);
    std::string text;
    text.reserve(encoded_size);
    int err = 0;
    std::optional<std::string> grown;
    // The callback's result becomes the string's length. Failure and growth both return 0 and
    // leave through `err` and `grown`, which are examined afterwards.
    text.resize_and_overwrite(encoded_size, [&](char* out, size_t) -> size_t {
        // Three raw bytes become four characters, so text written from the front catches up with
        // the raw bytes only at the end. Six raw bytes start at offset 2 of 8: after the first
        // group, 4 characters are written and the next raw byte is at 5.
        char* in = out + (encoded_size - size);
        auto done = read_up_to(file.fd, in, size);
        if (done && *done == size) {
            // Filling the expected size does not prove the file ended there; only a further read
            // that returns nothing does.
            char probe = 0;
            auto more = read_up_to(file.fd, &probe, 1);
            if (more && *more > 0) {
                grown.emplace(in, size);
                // The probe has already taken this byte from the descriptor, so it must be kept or
                // the content would have a gap.
                grown->push_back(probe);
                return 0;
            }
            if (!more) done = std::unexpected(more.error());
        }
        if (!done) {
            err = done.error();
            return 0;
        }
        // A file that shrank since its metadata is encoded as far as it was read.
        return base64_encode_into(in, *done, out);
    });
    if (err != 0) return std::unexpected(read_failure(path, err));
    // Uses the same descriptor, whose position is just past the probed byte.
    if (grown) return encode_grown_file(path, file.fd, std::move(*grown), max_bytes);
    return text;
}

std::expected<LocalAudioPayload, std::string> read_local_audio_file_base64(
    const std::filesystem::path& path, uint64_t max_bytes) {
    const std::string shown = path_text(path);
    struct stat st {};
    // stat follows symbolic links, so a dangling link is reported as missing.
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("Audio file does not exist: {}", shown));
    }
    // The extension is judged before the file type, so a directory called "clips" is an
    // unsupported format, while "clips.wav" gets as far as the regular-file check.
    const auto mime = audio_mime_for_path(path);
    if (!mime) {
        return std::unexpected(fmt::format(
            "Unsupported audio format for {}. Drop a WAV, MP3, FLAC, or OGG file.", shown));
    }
    // Refreshes `st` for the type and size checks; a file that vanished since the first call is
    // reported here.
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
    auto base64 = read_file_base64(path, size, max_bytes);
    if (!base64) return std::unexpected(std::move(base64.error()));
    return LocalAudioPayload{
        .name = display_name_or(path, "audio.wav"),
        .path = shown,
        .mime_type = std::string(*mime),
        .size_bytes = size,
        .base64 = std::move(*base64),
    };
}

}  // namespace tavlo
