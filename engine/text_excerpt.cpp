#include "engine/text_excerpt.h"

#include <fmt/format.h>

#include "base/path_text.h"

namespace tavlo {

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    // Back up over continuation bytes to the start of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string excerpt(std::string_view bytes, size_t max_bytes) {
    if (bytes.size() <= max_bytes) return lossy_utf8(bytes);
    // Each invalid byte may grow into three, so convert the kept bytes first and cut after.
    const std::string text = lossy_utf8(bytes.substr(0, max_bytes));
    const std::string_view kept = utf8_prefix(text, max_bytes);
    return fmt::format("{}…[{} bytes in all]", kept, bytes.size());
}

}  // namespace tavlo
