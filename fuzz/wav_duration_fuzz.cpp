// The length a run result reports for a render, read from the WAV file's headers.
#include <cmath>
#include <cstdint>

#include "audio/wav_preview.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::filesystem::path& render_path() {
    static tavlo::fuzz::ScratchDir dir;
    static const std::filesystem::path path = dir.path() / "render.wav";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavlo::fuzz::write_file(render_path(), tavlo::fuzz::as_text(data, size));
    const auto seconds = tavlo::wav_file_duration_seconds(render_path());
    if (!seconds) {
        if (seconds.error().empty()) __builtin_trap();
        return 0;
    }
    // A length the page can show: never negative, infinite or not a number.
    if (!std::isfinite(*seconds) || *seconds < 0) __builtin_trap();
    return 0;
}
