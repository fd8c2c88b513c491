#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVLO_BASE64_SSSE3 1
#endif

namespace tavlo {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

// The two characters of every 12-bit value: half the look-ups of a per-character table.
using CharPair = std::array<char, 2>;
constexpr std::array<CharPair, 4096> make_pair_table() {
    std::array<CharPair, 4096> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return table;
}
constexpr auto kPairs = make_pair_table();

inline void put_pair(char* out, uint64_t twelve_bits) {
    std::memcpy(out, kPairs[twelve_bits & 0xFFF].data(), 2);
}

#ifdef TAVLO_BASE64_SSSE3
// Twelve bytes to sixteen characters per step with byte shuffles (SSSE3, on every x86-64 CPU
// of the last fifteen years; checked at run time). Returns the bytes consumed, a multiple of 12;
// each step loads 16 bytes, so it stops while 16 remain, and stores only after loading.
__attribute__((target("ssse3"))) size_t encode_ssse3(const unsigned char* src, size_t count,
                                                     char* dst) {
    // Each 3-byte group [a b c] becomes the 32-bit lane of bytes [b a c b]: the words a:b and
    // b:c, from which two multiplies shift the four 6-bit indices into the lane's four bytes.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i first_third = _mm_set1_epi32(0x0FC0FC00);
    const __m128i first_third_shift = _mm_set1_epi32(0x04000040);
    const __m128i second_fourth = _mm_set1_epi32(0x003F03F0);
    const __m128i second_fourth_shift = _mm_set1_epi32(0x01000010);
    // Index ranges of the alphabet: A-Z, a-z, 0-9, '+', '/'; the offset from index to character
    // of each, looked up by a shuffle.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 16 <= count; i += 12) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i lanes = _mm_shuffle_epi8(bytes, spread);
        const __m128i indices =
            _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(lanes, first_third), first_third_shift),
                         _mm_mullo_epi16(_mm_and_si128(lanes, second_fourth), second_fourth_shift));
        // 0 for a-z, 1..10 for the digits, 11 for '+', 12 for '/', 13 for A-Z.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(indices, _mm_shuffle_epi8(offsets, range));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i / 3 * 4), chars);
    }
    return i;
}
#endif
}  // namespace

size_t base64_encode_into(const char* in, size_t count, char* out) {
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    char* dst = out;
    size_t i = 0;
#ifdef TAVLO_BASE64_SSSE3
    if (count >= 16 && __builtin_cpu_supports("ssse3")) {
        i = encode_ssse3(src, count, out);
        dst += i / 3 * 4;
    }
#endif
    // Six bytes make eight characters; the bytes are all read before any character is stored.
    for (; i + 6 <= count; i += 6) {
        const uint64_t v = (uint64_t{src[i]} << 40) | (uint64_t{src[i + 1]} << 32) |
                           (uint64_t{src[i + 2]} << 24) | (uint64_t{src[i + 3]} << 16) |
                           (uint64_t{src[i + 4]} << 8) | uint64_t{src[i + 5]};
        char chars[8];
        put_pair(chars, v >> 36);
        put_pair(chars + 2, v >> 24);
        put_pair(chars + 4, v >> 12);
        put_pair(chars + 6, v);
        std::memcpy(dst, chars, 8);
        dst += 8;
    }
    for (; i + 3 <= count; i += 3) {
        const uint64_t v = (uint64_t{src[i]} << 16) | (uint64_t{src[i + 1]} << 8) | src[i + 2];
        char chars[4];
        put_pair(chars, v >> 12);
        put_pair(chars + 2, v);
        std::memcpy(dst, chars, 4);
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
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[k] = kDecode[static_cast<uint8_t>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace tavlo
