// The run tool's raw result, as run-result interpretation reads it, and the mentions of
// rendered files found in any text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "audio/wav_preview.h"
#include "engine/run_result.h"
#include "fuzz/fuzz_support.h"

namespace {

struct KernelWorkspace {
    tavlo::fuzz::ScratchDir dir;
    tavlo::WavSnapshot before;

    // Renders the seeds mention: one that previews, one that does not. The snapshot is taken
    // after they are written, so only a mention can lead to them.
    KernelWorkspace() {
        const std::vector<float> samples(64, 0.25f);
        tavlo::fuzz::write_file(dir.path() / "renders" / "take.wav",
                                tavlo::encode_pcm16_mono_wav(samples, 8000));
        tavlo::fuzz::write_file(dir.path() / "broken.WAV", "RIFF");
        before = tavlo::snapshot_wav_files(dir.path());
    }
};

const KernelWorkspace& workspace() {
    static const KernelWorkspace instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = tavlo::fuzz::as_text(data, size);
    for (const auto& mention : tavlo::extract_wav_mentions(text)) {
        if (mention.size() < 4) __builtin_trap();
    }

    const auto raw = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (raw.is_discarded()) return 0;
    const auto& kernel = workspace();
    const auto record = tavlo::parse_mcp_run_result(raw, kernel.dir.path(), kernel.before, 7);
    // A preview comes with its MIME type and never without the render it was made from.
    if (record.render_preview_base64.has_value() != record.render_mime_type.has_value())
        __builtin_trap();
    if (record.render_preview_base64 && !record.render_wav_path) __builtin_trap();
    (void)tavlo::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
