/*
 * Turns a byte stream into text lines of bounded size. Each call to next puts the bytes held in
 * carry_ before what it reads, then either strips the line break or, after a cut, holds back a
 * split character for the following call.
 */
#include "environment/installer_lines.h"

#include <string_view>
#include <utility>

#include "base/path_text.h"

namespace tavlo {
namespace {

// Where a UTF-8 sequence that the cut split begins; the end when none was split.
size_t incomplete_tail_start(std::string_view text) {
    size_t start = text.size();
    while (start > 0 && text.size() - start < 3 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) return text.size();
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    // For a text ending in E2 82, the loop steps back over 82 and finds the lead E2. It calls for
    // 3 bytes and 2 are there, so the tail starts at E2.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > text.size() - (start - 1) ? start - 1 : text.size();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> InstallerLineReader::next() {
    // At most three bytes are carried, so the limit stays at 4093 or more and each piece keeps
    // within kMaxLineBytes before decoding.
    auto got = reader_.read_line(kMaxLineBytes - carry_.size());
    if (!got) return std::unexpected(got.error());
    std::string line = std::exchange(carry_, std::string()) + std::move(got->bytes);
    // Tested after the carried bytes are joined on, so a character broken off by the end of the
    // stream is still delivered before the end is reported.
    if (line.empty()) return std::nullopt;
    if (got->cut) {
        carry_ = line.substr(incomplete_tail_start(line));
        line.resize(line.size() - carry_.size());
    } else if (line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return std::optional<std::string>(lossy_utf8(line));
}

}  // namespace tavlo
