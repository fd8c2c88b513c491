#include "audio/wav_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/child_process.h"
#include "base/path_text.h"

namespace tavlo {
namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 65534;

uint16_t u16_at(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint16_t>(static_cast<uint8_t>(b[at + 1])) << 8));
}

uint32_t u32_at(std::string_view b, size_t at) {
    return static_cast<uint32_t>(u16_at(b, at)) | (static_cast<uint32_t>(u16_at(b, at + 2)) << 16);
}

// Random access to the source bytes, so that a long render on disk is read only as far as the
// preview needs: the chunk headers and the first seconds of sample data.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // `length` bytes at `offset`, both within size(); the view lives until the next call.
    virtual std::expected<std::string_view, std::string> read(uint64_t offset, size_t length) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    std::expected<std::string_view, std::string> read(uint64_t offset, size_t length) override {
        return bytes_.substr(static_cast<size_t>(offset), length);
    }

private:
    std::string_view bytes_;
};

class FileSource final : public ByteSource {
public:
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override { ::close(fd_); }

    static std::expected<std::unique_ptr<FileSource>, std::string> open(
        const std::filesystem::path& path) {
        // Non-blocking so that a FIFO in place of a render fails instead of hanging the worker.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::unexpected(read_error(path, system_error_text(errno)));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(read_error(path, system_error_text(err)));
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return std::unexpected(read_error(path, system_error_text(EISDIR)));
        }
        return std::unique_ptr<FileSource>(
            new FileSource(path, fd, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0))));
    }

    uint64_t size() const override { return size_; }

    std::expected<std::string_view, std::string> read(uint64_t offset, size_t length) override {
        if (length > capacity_) {
            // Uninitialised: the bytes are overwritten by the read at once.
            buffer_ = std::make_unique_for_overwrite<char[]>(length);
            capacity_ = length;
        }
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd_, buffer_.get() + done, length - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(read_error(path_, system_error_text(errno)));
            }
            if (n == 0) return std::unexpected(read_error(path_, "the file shrank while being read"));
            done += static_cast<size_t>(n);
        }
        return std::string_view(buffer_.get(), length);
    }

private:
    FileSource(std::filesystem::path path, int fd, uint64_t size)
        : path_(std::move(path)), fd_(fd), size_(size) {}

    static std::string read_error(const std::filesystem::path& path, std::string_view why) {
        return fmt::format("Failed to read rendered WAV {}: {}", path_text(path), why);
    }

    std::filesystem::path path_;
    int fd_;
    uint64_t size_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
};

struct WavFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits = 0;
    std::optional<uint16_t> sub_format;  // extensible streams with a full fmt body only
};

struct WavLayout {
    WavFormat format;
    uint64_t data_offset = 0;
    uint64_t data_length = 0;
};

// Walks the RIFF chunks. Bodies are clipped to the bytes present, so a size field larger than
// the file never leads past its end; offsets are 64-bit, so no 32-bit size can wrap them.
std::expected<WavLayout, std::string> walk_chunks(ByteSource& source) {
    const uint64_t size = source.size();
    if (size < kHeaderBytes) {
        return std::unexpected("WAV file is too short to contain a valid RIFF header");
    }
    auto head = source.read(0, 12);
    if (!head) return std::unexpected(head.error());
    if (head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "WAVE") {
        return std::unexpected("File is not a valid RIFF/WAVE stream");
    }

    WavLayout layout;
    bool fmt_seen = false;
    bool data_seen = false;
    uint64_t offset = 12;
    while (offset <= size && size - offset >= 8) {
        auto header = source.read(offset, 8);
        if (!header) return std::unexpected(header.error());
        const std::string id(header->substr(0, 4));
        const uint32_t declared = u32_at(*header, 4);
        const uint64_t body_offset = offset + 8;
        const uint64_t body_length = std::min<uint64_t>(declared, size - body_offset);
        if (id == "fmt ") {
            if (body_length < 16) return std::unexpected("WAV fmt chunk is truncated");
            auto body = source.read(body_offset, body_length >= 26 ? 26 : 16);
            if (!body) return std::unexpected(body.error());
            WavFormat& f = layout.format;
            f.tag = u16_at(*body, 0);
            f.channels = u16_at(*body, 2);
            f.sample_rate = u32_at(*body, 4);
            f.bits = u16_at(*body, 14);
            f.sub_format.reset();
            if (f.tag == kTagExtensible && body_length >= 26) f.sub_format = u16_at(*body, 24);
            fmt_seen = true;
        } else if (id == "data") {
            layout.data_offset = body_offset;
            layout.data_length = body_length;
            data_seen = true;
            if (fmt_seen) break;
        }
        const uint64_t next = body_offset + declared + (declared % 2);
        if (next <= offset) break;
        offset = next;
    }
    if (!fmt_seen) return std::unexpected("WAV stream missing fmt chunk");
    if (!data_seen) return std::unexpected("WAV stream missing data chunk");
    return layout;
}

enum class Encoding { Unsigned8, Signed16, Signed24, Signed32, Float32, Float64 };

uint16_t effective_tag(const WavFormat& f) {
    if (f.tag == kTagExtensible) return f.sub_format.value_or(kTagExtensible);
    return f.tag;
}

std::optional<Encoding> encoding_of(const WavFormat& f) {
    const uint16_t tag = effective_tag(f);
    if (tag == kTagPcm) {
        switch (f.bits) {
            case 8: return Encoding::Unsigned8;
            case 16: return Encoding::Signed16;
            case 24: return Encoding::Signed24;
            case 32: return Encoding::Signed32;
            default: return std::nullopt;
        }
    }
    if (tag == kTagFloat) {
        if (f.bits == 32) return Encoding::Float32;
        if (f.bits == 64) return Encoding::Float64;
    }
    return std::nullopt;
}

inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

template <Encoding E>
inline float decode_sample(const unsigned char* p) {
    if constexpr (E == Encoding::Unsigned8) {
        return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    } else if constexpr (E == Encoding::Signed16) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) * (1.0f / 32768.0f);
    } else if constexpr (E == Encoding::Signed24) {
        int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (v & 0x800000) v -= 0x1000000;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    } else if constexpr (E == Encoding::Signed32) {
        int32_t v;
        std::memcpy(&v, p, 4);  // little-endian host
        return static_cast<float>(v) * (1.0f / 2147483648.0f);
    } else if constexpr (E == Encoding::Float32) {
        float v;
        std::memcpy(&v, p, 4);
        return finite_or_zero(v);
    } else {
        double v;
        std::memcpy(&v, p, 8);
        return finite_or_zero(static_cast<float>(v));
    }
}

template <Encoding E>
void mix_to_mono(const unsigned char* data, size_t frames, unsigned channels, size_t sample_bytes,
                 float* out) {
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) {
            sum += decode_sample<E>(data);
            data += sample_bytes;
        }
        out[f] = std::clamp(sum * scale, -1.0f, 1.0f);
    }
}

void mix_to_mono(Encoding e, std::string_view data, size_t frames, unsigned channels,
                 size_t sample_bytes, float* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    switch (e) {
        case Encoding::Unsigned8: return mix_to_mono<Encoding::Unsigned8>(p, frames, channels, sample_bytes, out);
        case Encoding::Signed16: return mix_to_mono<Encoding::Signed16>(p, frames, channels, sample_bytes, out);
        case Encoding::Signed24: return mix_to_mono<Encoding::Signed24>(p, frames, channels, sample_bytes, out);
        case Encoding::Signed32: return mix_to_mono<Encoding::Signed32>(p, frames, channels, sample_bytes, out);
        case Encoding::Float32: return mix_to_mono<Encoding::Float32>(p, frames, channels, sample_bytes, out);
        case Encoding::Float64: return mix_to_mono<Encoding::Float64>(p, frames, channels, sample_bytes, out);
    }
}

// Rounds half away from zero and saturates into uint64 (NaN gives 0).
uint64_t round_to_u64(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// Resamples into at most `max_out` samples, so the output limit also bounds the work and the
// memory whatever the rates are.
std::vector<float> resample_bounded(std::span<const float> in, uint32_t source_rate,
                                    uint32_t target_rate, uint64_t max_out) {
    if (in.empty()) return {};
    if (source_rate == target_rate) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), max_out));
        return {in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    const size_t len = in.size();
    const size_t last = len - 1;
    const uint64_t full = std::max<uint64_t>(1, round_to_u64(static_cast<double>(len) / ratio));
    const size_t count = static_cast<size_t>(std::min(full, max_out));
    std::vector<float> out(count);
    // Clamps a non-negative index computed in double into [0, limit].
    auto index = [](double v, size_t limit) {
        return v >= static_cast<double>(limit) ? limit : static_cast<size_t>(v);
    };
    if (ratio > 1.0) {
        for (size_t i = 0; i < count; ++i) {
            const size_t start = index(std::floor(static_cast<double>(i) * ratio), last);
            const size_t end = index(std::ceil(static_cast<double>(i + 1) * ratio), len);
            if (end < start + 2) {
                out[i] = in[start];
                continue;
            }
            float sum = 0.0f;
            for (size_t k = start; k < end; ++k) sum += in[k];
            out[i] = sum / static_cast<float>(end - start);
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const double p = static_cast<double>(i) * ratio;
            const size_t j = index(std::floor(p), last);
            const float t = static_cast<float>(p - static_cast<double>(j));
            out[i] = (1.0f - t) * in[j] + t * in[std::min(j + 1, last)];
        }
    }
    return out;
}

std::expected<std::string, std::string> build_preview(ByteSource& source, uint32_t target_rate,
                                                      uint64_t max_output_bytes,
                                                      double max_seconds) {
    auto walked = walk_chunks(source);
    if (!walked) return std::unexpected(walked.error());
    const WavLayout& layout = *walked;
    const WavFormat& format = layout.format;
    if (format.channels == 0 || format.sample_rate == 0) {
        return std::unexpected("WAV fmt chunk has zero channels or zero sample rate");
    }
    const std::optional<Encoding> encoding = encoding_of(format);
    if (!encoding) {
        if (source.size() <= max_output_bytes) {
            auto whole = source.read(0, static_cast<size_t>(source.size()));
            if (!whole) return std::unexpected(whole.error());
            return std::string(*whole);
        }
        return std::unexpected(
            fmt::format("Unsupported WAV encoding tag={} bits={}", effective_tag(format), format.bits));
    }

    // Frame size from the sample width, not the declared block align, so a mismatching block
    // align can never make us step past the data.
    const size_t sample_bytes = format.bits / 8u;
    const uint64_t frame_bytes = static_cast<uint64_t>(sample_bytes) * format.channels;
    const uint64_t frames_available = layout.data_length / frame_bytes;
    const double seconds = std::isnan(max_seconds) ? 0.1 : std::max(max_seconds, 0.1);
    const uint64_t frame_limit = round_to_u64(static_cast<double>(format.sample_rate) * seconds);
    const auto frames = static_cast<size_t>(std::min(frames_available, frame_limit));

    std::vector<float> mono(frames);
    if (frames > 0) {
        auto data = source.read(layout.data_offset, static_cast<size_t>(frames * frame_bytes));
        if (!data) return std::unexpected(data.error());
        mix_to_mono(*encoding, *data, frames, format.channels, sample_bytes, mono.data());
    }

    const uint32_t rate = std::max<uint32_t>(target_rate, 8000);
    const uint64_t half = max_output_bytes / 2;
    const uint64_t keep = half > kHeaderBytes / 2 ? half - kHeaderBytes / 2 : 0;
    const std::vector<float> resampled = resample_bounded(mono, format.sample_rate, rate, keep);
    return encode_pcm16_mono_wav(resampled, rate);
}

void put_u16(char*& p, uint16_t v) {
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
}

void put_u32(char*& p, uint32_t v) {
    put_u16(p, static_cast<uint16_t>(v & 0xFFFF));
    put_u16(p, static_cast<uint16_t>(v >> 16));
}

void put_tag(char*& p, const char (&tag)[5]) {
    std::memcpy(p, tag, 4);
    p += 4;
}

}  // namespace

std::vector<float> resample_mono(std::span<const float> samples, uint32_t source_rate,
                                 uint32_t target_rate) {
    return resample_bounded(samples, source_rate, target_rate,
                            std::numeric_limits<uint64_t>::max());
}

std::string encode_pcm16_mono_wav(std::span<const float> samples, uint32_t sample_rate) {
    constexpr uint64_t kMaxSamples = (std::numeric_limits<uint32_t>::max() - 36u) / 2u;
    const auto n = static_cast<size_t>(std::min<uint64_t>(samples.size(), kMaxSamples));
    const auto data_bytes = static_cast<uint32_t>(2 * n);
    const uint32_t byte_rate = sample_rate > std::numeric_limits<uint32_t>::max() / 2
                                   ? std::numeric_limits<uint32_t>::max()
                                   : sample_rate * 2;
    std::string out(kHeaderBytes + 2 * n, '\0');
    char* p = out.data();
    put_tag(p, "RIFF");
    put_u32(p, 36 + data_bytes);
    put_tag(p, "WAVE");
    put_tag(p, "fmt ");
    put_u32(p, 16);
    put_u16(p, 1);
    put_u16(p, 1);
    put_u32(p, sample_rate);
    put_u32(p, byte_rate);
    put_u16(p, 2);
    put_u16(p, 16);
    put_tag(p, "data");
    put_u32(p, data_bytes);
    for (size_t i = 0; i < n; ++i) {
        const float s = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        const float scaled = std::clamp(std::round(s * 32767.0f), -32768.0f, 32767.0f);
        put_u16(p, static_cast<uint16_t>(static_cast<int16_t>(scaled)));
    }
    return out;
}

std::expected<std::string, std::string> build_wav_preview(std::string_view wav_bytes,
                                                          uint32_t target_rate,
                                                          uint64_t max_output_bytes,
                                                          double max_seconds) {
    MemorySource source(wav_bytes);
    return build_preview(source, target_rate, max_output_bytes, max_seconds);
}

std::expected<std::string, std::string> build_wav_preview_from_file(
    const std::filesystem::path& path) {
    auto source = FileSource::open(path);
    if (!source) return std::unexpected(source.error());
    auto wav = build_preview(**source, kPreviewSampleRate, kPreviewMaxBytes, kPreviewMaxSeconds);
    if (!wav) return std::unexpected(wav.error());
    return base64_encode(*wav);
}

}  // namespace tavlo
