#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

inline constexpr uint32_t kPreviewSampleRate = 16000;
inline constexpr uint64_t kPreviewMaxBytes = 2 * 1024 * 1024;
inline constexpr double kPreviewMaxSeconds = 12.0;

// A short mono 16-bit PCM WAV made from a WAV file's bytes: at most `max_seconds` of the
// source, resampled to max(target_rate, 8000) Hz, at most `max_output_bytes` long. A source in
// an encoding we cannot decode is returned unchanged when it already fits the output limit.
std::expected<std::string, std::string> build_wav_preview(std::string_view wav_bytes,
                                                          uint32_t target_rate,
                                                          uint64_t max_output_bytes,
                                                          double max_seconds);

// The Base64 text of the preview of a rendered WAV file (16 kHz, 12 s, 2 MiB).
std::expected<std::string, std::string> build_wav_preview_from_file(
    const std::filesystem::path& path);

// How long a WAV file plays, from its fmt chunk and the data present; reads only the chunk
// headers, so a render of any length costs the same.
std::expected<double, std::string> wav_file_duration_seconds(const std::filesystem::path& path);

// Box-filter decimation when downsampling, linear interpolation when upsampling.
std::vector<float> resample_mono(std::span<const float> samples, uint32_t source_rate,
                                 uint32_t target_rate);

// A canonical 44-byte-header PCM WAV. Samples past what the 32-bit size fields can describe
// are dropped.
std::string encode_pcm16_mono_wav(std::span<const float> samples, uint32_t sample_rate);

}  // namespace tavlo
