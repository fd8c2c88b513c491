// The whole preview path as one process, for timing side by side with sox:
//   wav_preview_bench IN OUT
// builds the Base64 preview of IN exactly as run results carry it, then decodes it into OUT so
// that the two tools' outputs can be compared.
#include <cstdio>
#include <string_view>

#include "audio/wav_preview.h"
#include "base/base64.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: wav_preview_bench IN OUT\n", stderr);
        return 2;
    }
    const auto preview = tavlo::build_wav_preview_from_file(argv[1]);
    if (!preview) {
        std::fprintf(stderr, "%s\n", preview.error().c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    // Slices of whole Base64 quads: the bench adds no second copy of the preview.
    constexpr size_t kSlice = 64 * 1024;
    const std::string_view text = *preview;
    for (size_t at = 0; at < text.size(); at += kSlice) {
        const auto bytes = tavlo::base64_decode(text.substr(at, kSlice));
        if (!bytes || std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size()) {
            std::fputs("failed writing the preview\n", stderr);
            std::fclose(out);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
