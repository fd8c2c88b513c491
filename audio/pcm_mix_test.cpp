/*
 * Compares the fast PCM routines with plain loops written separately here. The mixing and
 * averaging tests demand equal bits rather than close values, because the routines promise the
 * same result as the simple calculation. Input comes from fixed seeds, and its lengths are chosen
 * so that full chunks and leftover tails are both processed. The 16-bit packing is checked against
 * a table of inputs and expected integers instead.
 */
#include "audio/pcm_mix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tavlo {
namespace {

// Sample-at-a-time references, written the plain way.
float ref_s16(const unsigned char* p) {
    // Divides where the kernel multiplies by a reciprocal; with a power of two both give the same
    // bits.
    return static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
}
// Extends the sign by subtraction instead of shifting: 0xFFFFFF is 16777215, and taking away
// 16777216 leaves -1.
float ref_s24(const unsigned char* p) {
    int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    if (v & 0x800000) v -= 0x1000000;
    return static_cast<float>(v) / 8388608.0f;
}
float ref_f32(const unsigned char* p) {
    float v;
    std::memcpy(&v, p, 4);
    return std::isfinite(v) ? v : 0.0f;
}

// Frames are interleaved, so channel `c` of frame `f` is sample f * channels + c. The sum starts
// from 0, which the kernels have to reproduce for the sign of zero to agree.
std::vector<float> ref_mix(float (*decode)(const unsigned char*), size_t width,
                           const std::vector<unsigned char>& bytes, unsigned channels) {
    const size_t frames = bytes.size() / width / channels;
    std::vector<float> out(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) sum += decode(&bytes[(f * channels + c) * width]);
        // For one and two channels the factor is exactly 1 or 0.5, so the general formula adds no
        // rounding of its own.
        out[f] = std::clamp(sum * (1.0f / static_cast<float>(channels)), -1.0f, 1.0f);
    }
    return out;
}

// Random bytes plus the extremes of each width, long enough to cross the kernels' chunks and
// leave an odd tail.
std::vector<unsigned char> sample_bytes(size_t width) {
    std::mt19937 rng(7);
    // Enough for 1,543 stereo or 3,086 mono frames. In chunks of 512 these leave tails of 7 and
    // 14.
    std::vector<unsigned char> bytes(width * 2 * 1543);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    // Only the first `width` bytes of each row are copied, so one table serves all three formats.
    const std::vector<std::vector<unsigned char>> extremes = {
        {0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F},
        {0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x80, 0x7F}, {0x00, 0x00, 0xC0, 0x7F},
        {0x00, 0x00, 0x80, 0xFF}, {0x01, 0x00, 0x80, 0x7F}, {0x00, 0x00, 0xA0, 0x40}};
    for (size_t i = 0; i < extremes.size(); ++i) {
        // A spacing of three samples puts the rows on even and odd positions in turn, so in stereo
        // both channels receive some of them.
        std::memcpy(&bytes[(i * 3) * width], extremes[i].data(), width);
    }
    return bytes;
}

// Compares bit patterns because == treats 0 and -0 as equal and would hide a difference in sign.
void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(want[i]), std::bit_cast<uint32_t>(got[i]))
            << "frame " << i << ": " << want[i] << " vs " << got[i];
    }
}

TEST(PcmMix, KernelsMatchSampleAtATimeMixBitForBit) {
    struct Case {
        const char* name;
        size_t width;
        float (*ref)(const unsigned char*);
        void (*kernel)(const unsigned char*, size_t, unsigned, float*);
    };
    const Case cases[] = {{"s16", 2, ref_s16, mix_s16_to_mono},
                          {"s24", 3, ref_s24, mix_s24_to_mono},
                          {"f32", 4, ref_f32, mix_f32_to_mono}};
    for (const auto& c : cases) {
        // The only channel counts the kernels accept.
        for (unsigned channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << " x" << channels);
            const auto bytes = sample_bytes(c.width);
            const auto want = ref_mix(c.ref, c.width, bytes, channels);
            std::vector<float> got(want.size());
            c.kernel(bytes.data(), got.size(), channels, got.data());
            expect_same_bits(want, got);
        }
    }
}

TEST(PcmMix, AverageWindowsMatchesInOrderSumForEveryStep) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Steps 2, 3 and 6 reach the fixed-size versions, while 4 and 5 go through the general loop.
    for (size_t step : {2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(step);
        // An odd count leaves a remainder after any even vector width.
        const size_t count = 301;
        std::vector<float> in(step * count);
        for (auto& v : in) v = dist(rng);
        std::vector<float> want(count), got(count);
        for (size_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            // Float addition depends on its order, so this sum must run from the first sample to
            // the last, as the tested code does.
            for (size_t k = 0; k < step; ++k) sum += in[i * step + k];
            want[i] = sum / static_cast<float>(step);
        }
        average_windows(in.data(), step, count, got.data());
        expect_same_bits(want, got);
    }
}

TEST(PcmMix, Pcm16RoundsHalfAwayFromZeroClampsAndSilencesNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Inputs written as k / 32767 land on or near k after scaling, which puts them at the rounding
    // boundary: 1.5 goes to 2, -2.5 to -3, and 0.49 stays at 0. Values outside [-1, 1], infinities
    // included, must end at 32767 or -32767.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{0.0f, 0},
                 {-0.0f, 0},
                 {1.0f, 32767},
                 {-1.0f, -32767},
                 {2.5f, 32767},
                 {-7.0f, -32767},
                 {inf, 32767},
                 {-inf, -32767},
                 {nan, 0},
                 {0.5f / 32767.0f, 1},
                 {-0.5f / 32767.0f, -1},
                 {0.49f / 32767.0f, 0},
                 {1.5f / 32767.0f, 2},
                 {-2.5f / 32767.0f, -3}};
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    // Repeat past a vector width so the cases land in both the vector body and the tail.
    for (int r = 0; r < 3; ++r) in.insert(in.end(), in.begin(), in.begin() + std::size(cases));
    // Two output bytes for each sample.
    std::vector<unsigned char> out(2 * in.size());
    float_to_pcm16le(in.data(), in.size(), out.data());
    for (size_t i = 0; i < in.size(); ++i) {
        // Rebuilds the value with the low byte first, so the byte order of the output is checked
        // along with the number.
        const auto got = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
        // The inputs are the table repeated, so the remainder finds the row each one came from.
        EXPECT_EQ(got, cases[i % std::size(cases)].out) << "input " << in[i];
    }
}

}  // namespace
}  // namespace tavlo
