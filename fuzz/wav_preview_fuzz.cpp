// The WAV preview decoder on the bytes of a rendered file.
#include <cstdint>
#include <string_view>

#include "audio/wav_preview.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tavlo::fuzz::as_text(data, size);

    // What a render meets: 16 kHz, 12 s, 2 MiB. Whatever the file, the preview fits the limit.
    const auto preview = tavlo::build_wav_preview(
        bytes, tavlo::kPreviewSampleRate, tavlo::kPreviewMaxBytes, tavlo::kPreviewMaxSeconds);
    if (preview && preview->size() > tavlo::kPreviewMaxBytes) __builtin_trap();

    // Tight limits reach what small inputs cannot otherwise: an undecodable file too large to
    // pass on unchanged, the output cut short, upsampling from any source rate.
    constexpr uint64_t kSmallLimit = 1024;
    const auto small = tavlo::build_wav_preview(bytes, 11025, kSmallLimit, 0.05);
    if (small && small->size() > kSmallLimit) __builtin_trap();
    return 0;
}
