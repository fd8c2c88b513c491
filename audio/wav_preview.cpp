#include "audio/wav_preview.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "audio/pcm_mix.h"
#include "base/base64.h"
#include "base/path_text.h"
#include "base/system_error.h"

namespace tavlo {
namespace {

constexpr size_t kHeaderBytes = 44;
// Renders carry a handful of chunks (fmt, data, a few metadata lists). The walk reads every
// chunk header while the engine is locked, so a stream of empty chunks must not make it read
// the whole file eight bytes at a time.
constexpr size_t kMaxWalkedChunks = 1024;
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
            if (n == 0)
                return std::unexpected(read_error(path_, "the file shrank while being read"));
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
    size_t walked = 0;
    while (offset <= size && size - offset >= 8) {
        if (++walked > kMaxWalkedChunks) {
            return std::unexpected(fmt::format(
                "WAV stream has more than {} chunks before its samples", kMaxWalkedChunks));
        }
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
            case 8:
                return Encoding::Unsigned8;
            case 16:
                return Encoding::Signed16;
            case 24:
                return Encoding::Signed24;
            case 32:
                return Encoding::Signed32;
            default:
                return std::nullopt;
        }
    }
    if (tag == kTagFloat) {
        if (f.bits == 32) return Encoding::Float32;
        if (f.bits == 64) return Encoding::Float64;
    }
    return std::nullopt;
}

inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Written as two selects so that they compile to min/max instructions rather than branches.
inline float clamp_unit(float v) {
    v = v < -1.0f ? -1.0f : v;
    return v > 1.0f ? 1.0f : v;
}

template <Encoding E>
inline float decode_sample(const unsigned char* p) {
    if constexpr (E == Encoding::Unsigned8) {
        return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    } else if constexpr (E == Encoding::Signed16) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) * (1.0f / 32768.0f);
    } else if constexpr (E == Encoding::Signed24) {
        // Into the top three bytes, then an arithmetic shift back extends the sign.
        const uint32_t u = (static_cast<uint32_t>(p[0]) << 8) |
                           (static_cast<uint32_t>(p[1]) << 16) |
                           (static_cast<uint32_t>(p[2]) << 24);
        return static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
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

constexpr size_t sample_bytes_of(Encoding e) {
    switch (e) {
        case Encoding::Unsigned8:
            return 1;
        case Encoding::Signed16:
            return 2;
        case Encoding::Signed24:
            return 3;
        case Encoding::Signed32:
        case Encoding::Float32:
            return 4;
        case Encoding::Float64:
            return 8;
    }
    return 0;
}

// kChannels is the channel count when known at compile time, 0 for any other count.
template <Encoding E, unsigned kChannels>
void mix_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    constexpr size_t kSampleBytes = sample_bytes_of(E);
    const unsigned n = kChannels != 0 ? kChannels : channels;
    const float scale = 1.0f / static_cast<float>(n);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < n; ++c) {
            sum += decode_sample<E>(data);
            data += kSampleBytes;
        }
        out[f] = clamp_unit(sum * scale);
    }
}

template <Encoding E>
void mix_to_mono(const unsigned char* data, size_t frames, unsigned channels, float* out) {
    if (channels <= 2) {
        // The usual renders take the vectorised kernels.
        if constexpr (E == Encoding::Signed16) return mix_s16_to_mono(data, frames, channels, out);
        if constexpr (E == Encoding::Signed24) return mix_s24_to_mono(data, frames, channels, out);
        if constexpr (E == Encoding::Float32) return mix_f32_to_mono(data, frames, channels, out);
        if (channels == 1) return mix_to_mono<E, 1>(data, frames, channels, out);
        return mix_to_mono<E, 2>(data, frames, channels, out);
    }
    mix_to_mono<E, 0>(data, frames, channels, out);
}

void mix_to_mono(Encoding e, std::string_view data, size_t frames, unsigned channels, float* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    switch (e) {
        case Encoding::Unsigned8:
            return mix_to_mono<Encoding::Unsigned8>(p, frames, channels, out);
        case Encoding::Signed16:
            return mix_to_mono<Encoding::Signed16>(p, frames, channels, out);
        case Encoding::Signed24:
            return mix_to_mono<Encoding::Signed24>(p, frames, channels, out);
        case Encoding::Signed32:
            return mix_to_mono<Encoding::Signed32>(p, frames, channels, out);
        case Encoding::Float32:
            return mix_to_mono<Encoding::Float32>(p, frames, channels, out);
        case Encoding::Float64:
            return mix_to_mono<Encoding::Float64>(p, frames, channels, out);
    }
}

// Rounds half away from zero and saturates into uint64 (NaN gives 0).
uint64_t round_to_u64(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// Resamples a stream of mono samples whose total length is known up front, emitting each
// output sample as soon as the input it needs has arrived. Streaming keeps the working memory
// to one block however long the source is, and `max_out` bounds the work whatever the rates.
// The producer writes each block straight into the window (input_slot, then commit).
class StreamingResampler {
  public:
    StreamingResampler(uint32_t source_rate, uint32_t target_rate, size_t input_length,
                       uint64_t max_out)
        : same_rate_(source_rate == target_rate),
          step_(source_rate % target_rate == 0 ? source_rate / target_rate : 0),
          ratio_(static_cast<double>(source_rate) / static_cast<double>(target_rate)),
          length_(input_length),
          last_(input_length == 0 ? 0 : input_length - 1) {
        uint64_t full = 0;
        if (input_length > 0) {
            full = same_rate_ ? input_length
                              : std::max<uint64_t>(
                                    1, round_to_u64(static_cast<double>(input_length) / ratio_));
        }
        count_ = static_cast<size_t>(std::min(full, max_out));
    }

    size_t output_length() const { return count_; }
    bool done() const { return next_ == count_; }

    // Room for the next `n` input samples; valid until commit.
    float* input_slot(size_t n) {
        if (used_ + n > capacity_) {
            auto grown = std::make_unique_for_overwrite<float[]>(used_ + n);
            if (used_ > 0) std::memcpy(grown.get(), window_.get(), used_ * sizeof(float));
            window_ = std::move(grown);
            capacity_ = used_ + n;
        }
        return window_.get() + used_;
    }

    // Takes the `n` samples written into the slot and emits every output they complete,
    // through emit(sample) or emit.write(samples, count).
    template <typename Emit>
    void commit(size_t n, Emit&& emit) {
        used_ += n;
        received_ += n;
        size_t keep_from = received_;  // input index of the oldest sample still needed
        if (same_rate_) {
            for (; next_ < count_ && next_ < received_; ++next_) emit(at(next_));
        } else if (ratio_ > 1.0) {
            if (step_ > 1) {
                // A whole-number ratio: windows wholly within what has arrived and before the
                // end hold step_ samples each and go in batches; the loop below takes the rest.
                const size_t whole = std::min(count_, std::min(received_, length_) / step_);
                float batch[256];
                while (next_ < whole) {
                    const size_t m = std::min<size_t>(whole - next_, std::size(batch));
                    average_windows(&window_[next_ * step_ - base_], step_, m, batch);
                    emit.write(batch, m);
                    next_ += m;
                }
            }
            for (; next_ < count_; ++next_) {
                const size_t start = floor_index(static_cast<double>(next_) * ratio_, last_);
                const size_t end = ceil_index(static_cast<double>(next_ + 1) * ratio_, length_);
                if (std::max(end, start + 1) > received_) {
                    keep_from = start;
                    break;
                }
                if (end < start + 2) {
                    emit(at(start));
                    continue;
                }
                float sum = 0.0f;
                for (size_t k = start; k < end; ++k) sum += at(k);
                emit(sum / static_cast<float>(end - start));
            }
        } else {
            for (; next_ < count_; ++next_) {
                const double p = static_cast<double>(next_) * ratio_;
                const size_t j = floor_index(p, last_);
                const size_t j1 = std::min(j + 1, last_);
                if (j1 >= received_) {
                    keep_from = j;
                    break;
                }
                const float t = static_cast<float>(p - static_cast<double>(j));
                emit((1.0f - t) * at(j) + t * at(j1));
            }
        }
        const size_t drop = std::min(keep_from, received_) - base_;
        if (drop > 0 && drop < used_) {
            std::memmove(window_.get(), window_.get() + drop, (used_ - drop) * sizeof(float));
        }
        used_ -= drop;
        base_ += drop;
    }

  private:
    // floor(v) and ceil(v) of a non-negative position, capped at `limit`. Truncation is the floor
    // here, and it stays inline where std::floor would be a library call per sample.
    static size_t floor_index(double v, size_t limit) {
        return v >= static_cast<double>(limit) ? limit : static_cast<size_t>(v);
    }
    static size_t ceil_index(double v, size_t limit) {
        if (v >= static_cast<double>(limit)) return limit;
        const auto t = static_cast<size_t>(v);
        return static_cast<double>(t) < v ? t + 1 : t;
    }
    float at(size_t input_index) const { return window_[input_index - base_]; }

    bool same_rate_;
    size_t step_;  // the ratio when it is a whole number, else 0
    double ratio_;
    size_t length_;
    size_t last_;
    size_t count_ = 0;
    size_t next_ = 0;      // next output index
    size_t received_ = 0;  // input samples committed so far
    size_t base_ = 0;      // input index of window_[0]
    std::unique_ptr<float[]> window_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

inline int16_t to_pcm16(float sample) {
    const float s = std::isnan(sample) ? 0.0f : clamp_unit(sample);
    // Half away from zero: |x| <= 32767 leaves x + 0.5 exact in float, and truncation of a
    // non-negative value is its floor.
    const float x = s * 32767.0f;
    const int v = x >= 0.0f ? static_cast<int>(x + 0.5f) : -static_cast<int>(-x + 0.5f);
    return static_cast<int16_t>(std::clamp(v, -32768, 32767));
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

// Most samples whose byte count the 32-bit RIFF and data size fields can still describe.
constexpr uint64_t kMaxWavSamples = (std::numeric_limits<uint32_t>::max() - 36u) / 2u;

// The header of a mono 16-bit PCM WAV of `samples` samples (at most kMaxWavSamples).
std::array<char, kHeaderBytes> pcm16_mono_header(size_t samples, uint32_t sample_rate) {
    const auto data_bytes = static_cast<uint32_t>(2 * samples);
    const uint32_t byte_rate = sample_rate > std::numeric_limits<uint32_t>::max() / 2
                                   ? std::numeric_limits<uint32_t>::max()
                                   : sample_rate * 2;
    std::array<char, kHeaderBytes> header{};
    char* p = header.data();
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
    return header;
}

// Touches a fresh buffer's pages in one call rather than taking one page fault per page as
// it is filled, which costs more than the encoding itself on virtualised hosts.
void prefault(char* begin, size_t length) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) / page * page;
    // Best effort: older kernels refuse the advice and the pages fault in as usual.
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)length;
#endif
}

// Collects the preview WAV's bytes as they are.
class WavBytesOutput {
  public:
    explicit WavBytesOutput(size_t total) { bytes_.reserve(total); }
    void append(std::string_view bytes) { bytes_.append(bytes); }
    std::string finish() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// Turns the preview WAV's bytes into Base64 block by block, so that the text is the only
// whole copy ever held. Blocks whose length is a multiple of 3 are encoded at once; others
// wait in `pending_` until they line up, so no padding lands inside the text.
class Base64Output {
  public:
    explicit Base64Output(size_t total) {
        text_.reserve(base64_encoded_size(total));
        prefault(text_.data(), text_.capacity());
    }
    void append(std::string_view bytes) {
        if (!pending_.empty()) {
            const size_t take = std::min(bytes.size(), 3 - pending_.size());
            pending_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (pending_.size() < 3) return;
            encode(pending_);
            pending_.clear();
        }
        const size_t whole = bytes.size() / 3 * 3;
        encode(bytes.substr(0, whole));
        pending_.assign(bytes.substr(whole));
    }
    std::string finish() {
        encode(pending_);
        return std::move(text_);
    }

  private:
    // Straight into the reserved text: no temporary per block.
    void encode(std::string_view bytes) {
        const size_t at = text_.size();
        text_.resize_and_overwrite(at + base64_encoded_size(bytes.size()), [&](char* p, size_t) {
            return at + base64_encode_into(bytes.data(), bytes.size(), p + at);
        });
    }

    std::string text_;
    std::string pending_;  // fewer than 3 bytes carried to the next block
};

// Encodes samples into 16-bit PCM through a small staging block that starts with `prefix`
// (the header). Full blocks are a multiple of 3 bytes, the unit of Base64.
template <typename Output>
class Pcm16Writer {
  public:
    Pcm16Writer(Output& output, std::string_view prefix) : output_(output) {
        std::memcpy(block_.data(), prefix.data(), prefix.size());
        used_ = prefix.size();
    }
    ~Pcm16Writer() { flush(); }
    void operator()(float sample) {
        if (used_ == block_.size()) flush();
        char* p = block_.data() + used_;
        put_u16(p, static_cast<uint16_t>(to_pcm16(sample)));
        used_ += 2;
    }
    void write(const float* samples, size_t n) {
        while (n > 0) {
            if (used_ == block_.size()) flush();
            const size_t k = std::min(n, (block_.size() - used_) / 2);
            float_to_pcm16le(samples, k, reinterpret_cast<unsigned char*>(block_.data() + used_));
            used_ += 2 * k;
            samples += k;
            n -= k;
        }
    }
    void flush() {
        output_.append(std::string_view(block_.data(), used_));
        used_ = 0;
    }

  private:
    Output& output_;
    static_assert(kHeaderBytes % 2 == 0);
    std::array<char, 6 * 1024> block_{};
    size_t used_ = 0;
};

constexpr size_t kBlockBytes = 16 * 1024;

template <typename Output>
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
            Output output(whole->size());
            output.append(*whole);
            return output.finish();
        }
        return std::unexpected(fmt::format("Unsupported WAV encoding tag={} bits={}",
                                           effective_tag(format), format.bits));
    }

    // Frame size from the sample width, not the declared block align, so a mismatching block
    // align can never make us step past the data.
    const uint64_t frame_bytes = static_cast<uint64_t>(format.bits / 8u) * format.channels;
    const uint64_t frames_available = layout.data_length / frame_bytes;
    const double seconds = std::isnan(max_seconds) ? 0.1 : std::max(max_seconds, 0.1);
    const uint64_t frame_limit = round_to_u64(static_cast<double>(format.sample_rate) * seconds);
    const auto frames = static_cast<size_t>(std::min(frames_available, frame_limit));

    const uint32_t rate = std::max<uint32_t>(target_rate, 8000);
    const uint64_t half = max_output_bytes / 2;
    const uint64_t keep = half > kHeaderBytes / 2 ? half - kHeaderBytes / 2 : 0;
    StreamingResampler resampler(format.sample_rate, rate, frames, std::min(keep, kMaxWavSamples));
    const size_t samples = resampler.output_length();
    Output output(kHeaderBytes + 2 * samples);
    const auto header = pcm16_mono_header(samples, rate);
    {
        Pcm16Writer<Output> writer(output, std::string_view(header.data(), header.size()));
        // Decoded block by block straight into the resampler's window: only the frames the
        // preview needs are read, and memory stays small however long the render is.
        const auto block_frames =
            static_cast<size_t>(std::max<uint64_t>(1, kBlockBytes / frame_bytes));
        for (size_t done = 0; done < frames && !resampler.done();) {
            const size_t n = std::min(block_frames, frames - done);
            auto data = source.read(layout.data_offset + done * frame_bytes,
                                    static_cast<size_t>(n * frame_bytes));
            if (!data) return std::unexpected(data.error());
            mix_to_mono(*encoding, *data, n, format.channels, resampler.input_slot(n));
            resampler.commit(n, writer);
            done += n;
        }
    }
    return output.finish();
}

}  // namespace

std::vector<float> resample_mono(std::span<const float> samples, uint32_t source_rate,
                                 uint32_t target_rate) {
    StreamingResampler resampler(source_rate, target_rate, samples.size(),
                                 std::numeric_limits<uint64_t>::max());
    std::vector<float> out;
    out.reserve(resampler.output_length());
    if (!samples.empty()) {
        std::memcpy(resampler.input_slot(samples.size()), samples.data(), samples.size_bytes());
    }
    struct Collect {
        std::vector<float>& out;
        void operator()(float sample) { out.push_back(sample); }
        void write(const float* batch, size_t n) { out.insert(out.end(), batch, batch + n); }
    };
    resampler.commit(samples.size(), Collect{out});
    return out;
}

std::string encode_pcm16_mono_wav(std::span<const float> samples, uint32_t sample_rate) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(samples.size(), kMaxWavSamples));
    const auto header = pcm16_mono_header(n, sample_rate);
    std::string out(kHeaderBytes + 2 * n, '\0');
    std::memcpy(out.data(), header.data(), kHeaderBytes);
    char* p = out.data() + kHeaderBytes;
    for (size_t i = 0; i < n; ++i) put_u16(p, static_cast<uint16_t>(to_pcm16(samples[i])));
    return out;
}

std::expected<std::string, std::string> build_wav_preview(std::string_view wav_bytes,
                                                          uint32_t target_rate,
                                                          uint64_t max_output_bytes,
                                                          double max_seconds) {
    MemorySource source(wav_bytes);
    return build_preview<WavBytesOutput>(source, target_rate, max_output_bytes, max_seconds);
}

std::expected<std::string, std::string> build_wav_preview_from_file(
    const std::filesystem::path& path) {
    auto source = FileSource::open(path);
    if (!source) return std::unexpected(source.error());
    return build_preview<Base64Output>(**source, kPreviewSampleRate, kPreviewMaxBytes,
                                       kPreviewMaxSeconds);
}

std::expected<double, std::string> wav_file_duration_seconds(const std::filesystem::path& path) {
    auto source = FileSource::open(path);
    if (!source) return std::unexpected(source.error());
    auto layout = walk_chunks(**source);
    if (!layout) return std::unexpected(layout.error());
    const WavFormat& f = layout->format;
    // Samples are stored in whole bytes: a 12-bit one takes two.
    const uint64_t frame_bytes = static_cast<uint64_t>((f.bits + 7) / 8) * f.channels;
    if (frame_bytes == 0 || f.sample_rate == 0) {
        return std::unexpected("WAV fmt chunk has zero channels or zero sample rate");
    }
    return static_cast<double>(layout->data_length / frame_bytes) / f.sample_rate;
}

}  // namespace tavlo
