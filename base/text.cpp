#include "base/text.h"

#include <cstdint>

namespace tavlo {
namespace {

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Length of the white-space character starting at i, or 0 when none starts there.
size_t white_space_at_front(std::string_view s, size_t i) {
    const uint8_t b0 = byte_at(s, i);
    if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
    size_t len = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        smallest = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        smallest = 0x800;
    } else {
        return 0;  // no white space needs four bytes
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const uint8_t b = byte_at(s, i + k);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // An overlong form ("\xC0\xA0" for a space) is not the character it spells.
    if (c < smallest) return 0;
    return is_unicode_white_space(c) ? len : 0;
}

// Length of the white-space character ending just before `end`, or 0.
size_t white_space_at_back(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        if ((byte_at(s, start) & 0xC0) == 0x80) continue;  // continuation byte: look further back
        return white_space_at_front(s, start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = white_space_at_front(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = white_space_at_back(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tavlo
