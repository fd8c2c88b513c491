/*
 * Hands files and web addresses to the desktop's opener as a child process. For a path the caller
 * waits and learns the opener's exit status. A URL is checked first, and after that only a failed
 * launch is reported, because a detached thread does the waiting.
 */
#include "environment/opener.h"

#include <thread>

#include "base/child_process.h"
#include "base/text.h"

namespace tavlo {

const char* system_opener_program() {
#ifdef __APPLE__
    return "open";
#else
    return "xdg-open";
#endif
}

std::expected<void, std::string> open_path_in_os(const std::filesystem::path& path) {
    auto child = ChildProcess::spawn({.program = system_opener_program(), .args = {path.string()}});
    if (!child) return std::unexpected("Failed launching FL Studio via open: " + child.error());
    auto status = child->wait();
    if (!status) return std::unexpected("Failed launching FL Studio via open: " + status.error());
    // The opener can start well and still fail to open the path, which shows only in its exit
    // status.
    if (!status->success())
        return std::unexpected("macOS open exited with status " + status->describe());
    return {};
}

namespace {

// Decodes one UTF-8 code point at i (input already known to be valid UTF-8 as a whole or not).
char32_t decode_at(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. C2 A0 has length 2 and becomes (0x02 << 6) | 0x20 = 0xA0, a
    // no-break space, which is_refused turns down.
    int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is taken as a single byte, so no read leaves the text
    // and i still advances.
    if (i + static_cast<size_t>(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(len);
    return cp;
}

bool is_refused(char32_t c) {
    // The ranges apply to code points, not bytes: C3 85 is U+00C5 and passes, although 0x85 alone
    // would be a control character.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    if (is_unicode_white_space(c)) return true;
    return c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`';
}

}  // namespace

std::expected<std::string, std::string> validate_external_http_url(std::string_view url) {
    // White space around the URL is forgiven, while white space inside it is refused below.
    const std::string_view trimmed = trim_unicode_white_space(url);
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) {
        return std::unexpected(
            std::string("Only http:// and https:// URLs can be opened externally"));
    }
    for (size_t i = 0; i < trimmed.size();) {
        if (is_refused(decode_at(trimmed, i))) {
            return std::unexpected(
                std::string("External URL contains invalid control or quote characters"));
        }
    }
    return std::string(trimmed);
}

std::expected<void, std::string> open_external_url_sync(std::string_view url) {
    auto valid = validate_external_http_url(url);
    if (!valid) return std::unexpected(valid.error());
    // The opener gets the trimmed text that passed the check, not the caller's own.
    auto child = ChildProcess::spawn({.program = system_opener_program(), .args = {*valid}});
    if (!child) return std::unexpected("Failed to open browser: " + child.error());
    // The browser is not waited for, but the opener is still reaped so no zombie is left.
    std::thread([opener = std::move(*child)]() mutable { (void)opener.wait(); }).detach();
    return {};
}

}  // namespace tavlo
