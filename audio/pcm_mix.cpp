/*
 * Mixes interleaved little-endian PCM down to mono floats, averages runs of floats to lower a
 * sample rate, and packs floats into 16-bit PCM. The three mixing entry points choose a format
 * type and share one template, which decodes a chunk into a stack buffer and then runs the one- or
 * two-channel loop over it. The hot loops are built for AVX2 and for the baseline processor, with
 * the choice made at run time. Both must give identical bits, so the order of the float operations
 * may not be changed freely.
 */
#include "audio/pcm_mix.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavlo {
namespace {

// Frames decoded per pass: the scratch stays in the first-level cache.
constexpr size_t kChunkFrames = 512;

// Byte-wise loads with a fixed stride are what the vectoriser turns into shuffles.
struct S16 {
    static constexpr size_t kBytes = 2;
    // Going through int16_t brings in the sign: 0x8000 becomes -32768 and decodes to -1. The scale
    // is a power of two, so multiplying by its reciprocal equals dividing.
    static float decode(const unsigned char* p) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
};

struct S24 {
    static constexpr size_t kBytes = 3;
    // For the bytes 00 00 80, `u` is 0x80000000 and the shift gives -8388608, which decodes to -1.
    // A float holds every 24-bit integer exactly, so nothing is rounded.
    static float decode(const unsigned char* p) {
        // Into the top three bytes, then an arithmetic shift back extends the sign.
        const uint32_t u = (static_cast<uint32_t>(p[0]) << 8) |
                           (static_cast<uint32_t>(p[1]) << 16) |
                           (static_cast<uint32_t>(p[2]) << 24);
        return static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
    }
};

struct F32 {
    static constexpr size_t kBytes = 4;
    static float decode(const unsigned char* p) {
        uint32_t bits;
        std::memcpy(&bits, p, 4);  // little-endian host
        // Infinity and NaN (all exponent bits set) count as silence.
        if ((bits & 0x7F800000u) == 0x7F800000u) bits = 0;
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
};

// NaN fails both comparisons and would pass through, so the decoders must not produce it. An
// infinite sum of two huge samples still clamps to 1 or -1.
inline float clamp_unit(float v) {
    v = v < -1.0f ? -1.0f : v;
    return v > 1.0f ? 1.0f : v;
}

// `__restrict` promises that input and output do not overlap; callers must keep to that.
template <typename Format>
__attribute__((target_clones("avx2", "default"))) void decode_run(
    const unsigned char* __restrict data, size_t samples, float* __restrict out) {
    for (size_t i = 0; i < samples; ++i) out[i] = Format::decode(data + i * Format::kBytes);
}

// Same operations in the same order as summing from 0 and scaling by 1/channels.
__attribute__((target_clones("avx2", "default"))) void mix_stereo(const float* __restrict in,
                                                                  size_t frames,
                                                                  float* __restrict out) {
    for (size_t f = 0; f < frames; ++f) {
        // The added zero is not redundant: it turns a negative zero into a positive one. Dropping
        // it would change the result's bits when both samples are -0.
        float sum = 0.0f + in[2 * f];
        sum += in[2 * f + 1];
        out[f] = clamp_unit(sum * 0.5f);
    }
}

__attribute__((target_clones("avx2", "default"))) void mix_mono(const float* __restrict in,
                                                                size_t frames,
                                                                float* __restrict out) {
    for (size_t f = 0; f < frames; ++f) out[f] = clamp_unit(0.0f + in[f]);
}

// `channels` must be 1 or 2: the scratch buffer has room for two samples per frame, and anything
// other than 2 is mixed as mono.
template <typename Format>
void mix_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    float scratch[2 * kChunkFrames];
    for (size_t done = 0; done < frames;) {
        // The last chunk may be short: 1,543 frames run as 512, 512, 512 and 7.
        const size_t n = frames - done < kChunkFrames ? frames - done : kChunkFrames;
        decode_run<Format>(data + done * channels * Format::kBytes, n * channels, scratch);
        if (channels == 2) {
            mix_stereo(scratch, n, out + done);
        } else {
            mix_mono(scratch, n, out + done);
        }
        done += n;
    }
}

// With the step known at compile time the inner loop can be unrolled. It must add in the same
// order as the general loop in average_windows, or the two would round differently.
template <size_t kStep>
__attribute__((target_clones("avx2", "default"))) void average_fixed(const float* __restrict in,
                                                                     size_t count,
                                                                     float* __restrict out) {
    for (size_t i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (size_t k = 0; k < kStep; ++k) sum += in[i * kStep + k];
        out[i] = sum / static_cast<float>(kStep);
    }
}

}  // namespace

// `in` must hold step * count samples and `step` must be at least 1. With step 3, the samples 0.1,
// 0.2 and 0.6 give one output of about 0.3.
void average_windows(const float* in, size_t step, size_t count, float* out) {
    switch (step) {  // the rates renders use: 32, 48 and 96 kHz to 16 kHz
        case 2:
            return average_fixed<2>(in, count, out);
        case 3:
            return average_fixed<3>(in, count, out);
        case 6:
            return average_fixed<6>(in, count, out);
        default:
            break;
    }
    for (size_t i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (size_t k = 0; k < step; ++k) sum += in[i * step + k];
        out[i] = sum / static_cast<float>(step);
    }
}

__attribute__((target_clones("avx2", "default"))) void float_to_pcm16le(
    const float* __restrict in, size_t count, unsigned char* __restrict out) {
    // Written without branches, for the vectoriser.
    for (size_t i = 0; i < count; ++i) {
        const float s = in[i];
        const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
        // `s == s` is false only for NaN, which has to become 0 before the conversion to int,
        // where it would be undefined. Clamping first makes the range symmetric, so the lowest
        // output is -32767.
        const float x = (s == s ? clamped : 0.0f) * 32767.0f;
        // |x| <= 32767 keeps x +- 0.5 exact; truncation then rounds half away from zero.
        const auto v = static_cast<int16_t>(static_cast<int>(x + std::copysign(0.5f, x)));
        std::memcpy(out + 2 * i, &v, 2);  // little-endian host
    }
}

void mix_s16_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    mix_to_mono<S16>(data, frames, channels, out);
}
void mix_s24_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    mix_to_mono<S24>(data, frames, channels, out);
}
void mix_f32_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    mix_to_mono<F32>(data, frames, channels, out);
}

}  // namespace tavlo
