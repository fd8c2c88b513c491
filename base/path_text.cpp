/*
 * Validates and repairs UTF-8 and compares file extensions. next_sequence classifies the bytes at
 * one position, and both is_valid_utf8 and lossy_utf8 step through the input by the length it
 * returns. That length is at least 1 even for bad bytes, so the loops always advance.
 */
#include "base/path_text.h"

#include <cstdint>

namespace tavlo {
namespace {

struct Sequence {
    size_t length;  // bytes consumed
    bool valid;
};

// One UTF-8 sequence at i; an invalid one covers its maximal well-formed prefix, so that
// each bad sequence becomes exactly one U+FFFD.
Sequence next_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return {1, true};
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The second byte has a narrower range after some lead bytes: E0 and F0 exclude overlong
        // forms, ED excludes the surrogates, and F4 stops at U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) return {k, false};
        const uint8_t b = byte(i + k);
        const uint8_t min = k == 1 ? lo : 0x80;
        const uint8_t max = k == 1 ? hi : 0xBF;
        // The offending byte is not consumed. For E2 82 41 this returns length 2, so lossy_utf8
        // writes one U+FFFD and then reads 41 as 'A'.
        if (b < min || b > max) return {k, false};
    }
    return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const Sequence seq = next_sequence(bytes, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte grows to three.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Sequence seq = next_sequence(bytes, i);
        if (seq.valid) {
            out.append(bytes.substr(i, seq.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += seq.length;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool has_extension_ci(const std::filesystem::path& path, std::string_view ext) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // `ext` is given without its dot. A name such as ".wav" counts as having the extension "wav",
    // unlike with path::extension().
    const std::string_view got = std::string_view(name).substr(dot + 1);
    if (got.size() != ext.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(got[i]) != lower(ext[i])) return false;
    }
    return true;
}

}  // namespace tavlo
