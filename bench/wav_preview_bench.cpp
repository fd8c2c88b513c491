// The whole preview path as one process, for timing side by side with sox:
//   wav_preview_bench IN OUT
// builds the Base64 preview of IN exactly as run results carry it, then decodes it into OUT so
// that the two tools' outputs can be compared. The decoding is the bench's own and kept cheap:
// it is not part of the product path being measured.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "audio/wav_preview.h"
#include "base/io.h"

namespace {

constexpr std::array<uint8_t, 256> make_decode_table() {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<uint8_t, 256> table{};
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return table;
}

// Decodes padded Base64 that is known to be well formed (our own output) into `out`;
// returns the byte count.
size_t decode_base64(std::string_view text, char* out) {
    static constexpr auto kTable = make_decode_table();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t quads = text.size() / 4;
    size_t n = 0;
    for (size_t q = 0; q < quads; ++q, in += 4) {
        const uint32_t quad = (uint32_t{kTable[in[0]]} << 18) | (uint32_t{kTable[in[1]]} << 12) |
                              (uint32_t{kTable[in[2]]} << 6) | kTable[in[3]];
        // Three bytes, big-end first; only the last quad can carry padding.
        out[n] = static_cast<char>(quad >> 16);
        out[n + 1] = static_cast<char>((quad >> 8) & 0xFF);
        out[n + 2] = static_cast<char>(quad & 0xFF);
        n += 3;
    }
    if (quads > 0) n -= (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
    return n;
}

}  // namespace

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
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    // Decoded and written a piece at a time through one small buffer, as a streaming tool
    // would: fresh pages are costly, and the decoding is not what is being measured.
    static char wav[12 * 1024];
    const std::string_view text = *preview;
    for (size_t at = 0; at < text.size();) {
        const size_t take = std::min(text.size() - at, sizeof wav / 3 * 4);
        const size_t size = decode_base64(text.substr(at, take), wav);
        if (!tavlo::write_all(fd, std::string_view(wav, size))) {
            std::fprintf(stderr, "failed writing %s\n", argv[2]);
            return 1;
        }
        at += take;
    }
    if (::close(fd) != 0) {
        std::fprintf(stderr, "failed writing %s\n", argv[2]);
        return 1;
    }
    return 0;
}
