/*
 * Checks the encoder against fixed vectors and a separate bitwise implementation, then decodes the
 * results to confirm the round trip. Random inputs use fixed seeds, so a failing length can be
 * reproduced. Further tests cover overlapping input and output buffers and text the decoder must
 * refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavlo {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Bit by bit, as the alphabet's definition reads: nothing shared with the encoder under test.
std::string reference_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t bits = 0;
    uint32_t acc = 0;
    for (unsigned char c : bytes) {
        // Old bits may shift out of the top harmlessly: at most four are pending before a byte
        // arrives, so only the low twelve matter.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 63]);
        }
    }
    // Leftover bits move to the top of a 6-bit index with zeros below. "f" leaves binary 10, which
    // becomes 32, or 'g'.
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

TEST(Base64, KnownVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    // The last case holds a zero byte, hence its explicit length, and bytes above 0x7F; its text
    // reaches both '+' and '/'.
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64, MatchesReferenceAndRoundTripsAtEveryLength) {
    for (size_t n = 0; n < 70; ++n) {
        const std::string bytes = random_bytes(n, static_cast<uint32_t>(n));
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, reference_encode(bytes)) << n;
        ASSERT_EQ(text.size(), base64_encoded_size(n));
        ASSERT_EQ(base64_decode(text), bytes) << n;
    }
    // 100,003 is one more than a multiple of three, so this long input also ends in a padded
    // group.
    const std::string big = random_bytes(100'003, 7);
    EXPECT_EQ(base64_encode(big), reference_encode(big));
}

// The input read into the tail of the output buffer, or as close to its head as allowed.
TEST(Base64, EncodesInPlace) {
    std::vector<size_t> sizes;
    for (size_t n = 0; n < 40; ++n) sizes.push_back(n);
    sizes.insert(sizes.end(), {1000, 1001, 1002, 65'537});
    for (size_t n : sizes) {
        const std::string bytes = random_bytes(n, static_cast<uint32_t>(n + 100));
        const std::string expected = reference_encode(bytes);
        const size_t encoded = base64_encoded_size(n);
        // For four bytes the text takes eight characters, so the input starts at 4, flush with the
        // buffer's end, or at 2, the smallest offset the encoder permits.
        for (size_t offset : {encoded - n, (n + 2) / 3}) {
            SCOPED_TRACE(testing::Message() << "size " << n << " input at " << offset);
            std::string buffer(std::max(encoded, offset + n), '#');
            buffer.replace(offset, n, bytes);
            const size_t written = base64_encode_into(buffer.data() + offset, n, buffer.data());
            ASSERT_EQ(written, encoded);
            ASSERT_EQ(buffer.substr(0, written), expected);
        }
    }
}

TEST(Base64, DecodeRefusesMalformedText) {
    // In order: a length not divisible by four, data after padding, padding in the second place, a
    // character outside the alphabet, leading padding, and padding before the final group.
    for (const std::string text : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
}

}  // namespace
}  // namespace tavlo
