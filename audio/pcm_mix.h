#pragma once

#include <cstddef>

namespace tavlo {

// Mono mixes of the common render layouts (1 or 2 channels of little-endian signed 16-bit,
// signed 24-bit or 32-bit float), each output the channels' average clamped to [-1, 1] with
// non-finite float samples as 0. Vectorised where the processor allows; bit-identical to the
// sample-at-a-time mix.
void mix_s16_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out);
void mix_s24_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out);
void mix_f32_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out);

// out[i] = the average of in[i * step] .. in[i * step + step - 1], summed in order from 0 and
// divided by step.
void average_windows(const float* in, size_t step, size_t count, float* out);

// 16-bit little-endian PCM of samples in [-1, 1] (clamped; NaN as 0), scaled by 32767 and
// rounded half away from zero.
void float_to_pcm16le(const float* in, size_t count, unsigned char* out);

}  // namespace tavlo
