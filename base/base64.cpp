/*
 * Encoding packs three bytes into a 24-bit number and cuts it into four 6-bit alphabet indexes;
 * decoding reverses this through a table built at compile time from the same alphabet. The string
 * encoder sizes its result and hands the storage to the raw-buffer encoder, so both share one
 * loop. Decoding is strict and returns nullopt for malformed text.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tavlo {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

size_t base64_encode_into(const char* in, size_t count, char* out) {
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    char* dst = out;
    size_t i = 0;
    // Each group's bytes are read before its characters are stored.
    for (; i + 3 <= count; i += 3) {
        // "foo" gives 0x666F6F, whose 6-bit parts 25, 38, 61 and 47 become "Zm9v". The top part
        // needs no mask because v stays below 2^24.
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = kAlphabet[(v >> 6) & 63];
        dst[3] = kAlphabet[v & 63];
        dst += 4;
    }
    const size_t rest = count - i;
    if (rest > 0) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
        dst[0] = kAlphabet[(v >> 18) & 63];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
    }
    return static_cast<size_t>(dst - out);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // The callback's return value becomes the string's length, so it must not exceed the size
    // requested here.
    out.resize_and_overwrite(base64_encoded_size(bytes.size()), [&](char* p, size_t) {
        return base64_encode_into(bytes.data(), bytes.size(), p);
    });
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<size_t>(k)];
            // Padding counts only in the last two places of the final group; elsewhere '=' falls
            // through to the table, which rejects it.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[k] = kDecode[static_cast<uint8_t>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) |
                           (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        // One '=' leaves two bytes and two leave one, so "Zg==" yields just "f".
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace tavlo
