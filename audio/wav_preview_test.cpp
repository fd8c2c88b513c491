/*
 * Builds WAV streams byte by byte in memory, feeds them to the preview, resampling, encoding and
 * duration functions, and compares the results with sample values or error texts worked out by
 * hand. The byte helpers feed the format body, which is wrapped as a chunk and then as a RIFF
 * stream, so a test can bend one field and leave the rest valid. Results come back through a
 * parser that checks the whole output header before handing over the samples. Tests of the
 * file-based functions write the same streams to a temporary directory first.
 */
#include "audio/wav_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/base64.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::TempDir;
using testing::write_file;

// Low byte first, as RIFF stores integers: 0x1234 gives 34 12. The braces pick the string's
// initializer-list constructor, so the result has two bytes even when one or both are zero.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Low half first, each half low byte first: 44100 (0x0000AC44) gives 44 AC 00 00.
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string s16(int16_t v) { return le16(static_cast<uint16_t>(v)); }
// Keeps only the low 24 bits, so a negative sample can be written as its bit pattern: 0xC00000 is
// positive as an int32_t, but its top stored bit is set and it reads back as -0x400000, half of
// negative full scale.
std::string s24(int32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
            static_cast<char>((v >> 16) & 0xFF)};
}
// Copies the bit pattern, so NaN and infinity reach the decoder unchanged. The bytes come out in
// the host's order, which is the WAV order on a little-endian machine.
std::string f32(float v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}
std::string f64(double v) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &v, 8);
    return out;
}

// Describes a fmt chunk, with defaults giving plain 16 kHz mono 16-bit PCM, so a test names only
// what it changes. Designated initializers must follow declaration order, so moving a field here
// breaks the tests that set several.
struct Fmt {
    // Written only when extensible_sub is empty; otherwise the extensible tag 65534 takes its
    // place and the real encoding sits in the extension.
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    std::optional<uint16_t> block_align;     // default: what the width and channels give
    std::optional<uint16_t> extensible_sub;  // appends the extension with this sub-format
};

// Gives 16 bytes for a plain format and 40 with the extension. The error tests cut this string at
// fixed offsets, so the field order and widths must stay: byte 14 is where the bit depth starts
// and byte 24 is where the sub-format starts.
std::string fmt_body(const Fmt& f) {
    // Whole bytes only: 24-bit stereo gives 3 * 2 = 6, but 12-bit mono gives 1 although such
    // samples occupy two bytes. The 12-bit duration case depends on that difference.
    const uint16_t align = f.block_align.value_or(static_cast<uint16_t>(f.bits / 8 * f.channels));
    std::string body = le16(f.extensible_sub ? uint16_t{65534} : f.tag) + le16(f.channels) +
                       le32(f.rate) + le32(f.rate * align) + le16(align) + le16(f.bits);
    // Adds 24 bytes: the extension length of 22, the valid bits, a zero channel mask, and a
    // 16-byte sub-format whose first two bytes hold the tag. The other 14 are filler rather than
    // the standard GUID tail, so the extensible cases pass only if the decoder goes by those first
    // two bytes.
    if (f.extensible_sub)
        body +=
            le16(22) + le16(f.bits) + le32(0) + le16(*f.extensible_sub) + std::string(14, '\x01');
    return body;
}

// One chunk with its pad byte; `declared` overrides the size field.
std::string chunk(std::string_view id, std::string_view body,
                  std::optional<uint32_t> declared = {}) {
    // A declared size changes the field alone; the body and its padding still follow the real
    // length. That is how a test makes a chunk claim more data than the file holds.
    std::string out = std::string(id) +
                      le32(declared.value_or(static_cast<uint32_t>(body.size()))) +
                      std::string(body);
    if (body.size() % 2 == 1) out += '\0';
    return out;
}

// The size field counts the WAVE tag and the chunks passed in, but not its own 8-byte header. Some
// tests append further chunks to the result, leaving this field too small, and still expect those
// chunks to be found.
std::string riff(std::string_view chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks);
}

std::string wav(const Fmt& f, std::string_view data) {
    return riff(chunk("fmt ", fmt_body(f)) + chunk("data", data));
}

// A rate of 0 means that nothing was parsed, which tells a failed build from a valid preview
// without samples.
struct Preview {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// Reads back a preview, checking every header field against its data length.
Preview parse_preview(const std::string& bytes) {
    Preview p;
    // EXPECT is used because ASSERT can only return from void functions. The plain check on the
    // next line does the early exit, keeping the fixed-offset reads below inside the string.
    EXPECT_GE(bytes.size(), 44u);
    if (bytes.size() < 44) return p;
    // memcpy reads the field without needing aligned storage.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    const uint32_t data_len = u32(40);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8 bytes, so it is the 44-byte header less 8, plus the
    // samples.
    EXPECT_EQ(u32(4), 36 + data_len);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    p.rate = u32(24);
    EXPECT_EQ(u32(28), p.rate * 2);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(bytes.size(), 44u + data_len);
    p.samples.resize(data_len / 2);
    std::memcpy(p.samples.data(), bytes.data() + 44, p.samples.size() * 2);
    return p;
}

// Uses the default size and duration limits, so only tests with tiny limits or long sources need
// to call the builder directly.
Preview preview_of(const std::string& wav_bytes, uint32_t rate = 16000) {
    auto out = build_wav_preview(wav_bytes, rate, kPreviewMaxBytes, kPreviewMaxSeconds);
    // The streamed message is evaluated only when the check fails, so error() is never called on a
    // successful result.
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? parse_preview(*out) : Preview{};
}

struct DecodeCase {
    const char* name;
    Fmt fmt;
    std::string data;
    std::vector<int16_t> expected;
};

// 16 kHz in and out, so the decoded and mixed samples are encoded as they are.
TEST(WavPreviewDecode, EveryEncodingDecodesMixesAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In the 8-bit case 0x80 is silence: C0 80 is 0.5 and 0, averaging 0.25 and written as 8192.
    // The double 1e300 is finite but beyond float's range, and is expected as silence like
    // infinity, whereas -4.0 is clamped. With block align 1, frames must still be four bytes:
    // 16384 and 16384 average to 16384, then -16384 and 0 to -8192.
    const std::vector<DecodeCase> cases = {
        {"8-bit stereo is averaged",
         {.channels = 2, .bits = 8},
         std::string("\xC0\x80"
                     "\xFF\xFF"
                     "\x00\x00"
                     "\xC0\x40",
                     8),
         {8192, 32511, -32767, 0}},
        {"16-bit", {.bits = 16}, s16(-32768) + s16(16384) + s16(1), {-32767, 16384, 1}},
        {"24-bit sign extension",
         {.bits = 24},
         s24(0xC00000) + s24(0x400000) + s24(0x800000),
         {-16384, 16384, -32767}},
        {"32-bit int", {.bits = 32}, le32(0x40000000) + le32(0x80000000u), {16384, -32767}},
        {"float NaN and infinity become silence",
         {.tag = 3, .bits = 32},
         f32(nan) + f32(inf) + f32(-inf) + f32(0.25f) + f32(2.0f) + f32(-0.5f),
         {0, 0, 0, 8192, 32767, -16384}},
        {"double",
         {.tag = 3, .bits = 64},
         f64(0.5) + f64(std::nan("")) + f64(1e300) + f64(-4.0),
         {16384, 0, 0, -32767}},
        {"extensible PCM", {.bits = 16, .extensible_sub = 1}, s16(16384), {16384}},
        {"extensible float stereo",
         {.channels = 2, .bits = 32, .extensible_sub = 3},
         f32(1.0f) + f32(0.0f),
         {16384}},
        {"block align that disagrees with the width is ignored",
         {.channels = 2, .bits = 16, .block_align = 1},
         s16(16384) + s16(16384) + s16(-16384) + s16(0),
         {16384, -8192}},
        {"trailing partial frame is dropped",
         {.channels = 2, .bits = 16},
         s16(16384) + s16(16384) + s16(1000),
         {16384}},
        {"empty data chunk", {.bits = 16}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Preview p = preview_of(wav(c.fmt, c.data));
        // Also guards the empty data case: a failed build gives no samples either, but its rate
        // would be 0.
        EXPECT_EQ(p.rate, 16000u);
        EXPECT_THAT(p.samples, ElementsAreArray(c.expected));
    }
}

TEST(WavPreviewDecode, SmallestValidFileGivesHeaderOnlyPreview) {
    const std::string bytes = wav({.bits = 16}, "");
    // 12 bytes of RIFF header, 8 + 16 for fmt and 8 for an empty data chunk; one byte less is
    // refused as too short.
    ASSERT_EQ(bytes.size(), 44u);
    auto out = build_wav_preview(bytes, 16000, kPreviewMaxBytes, kPreviewMaxSeconds);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), 44u);
}

struct LayoutCase {
    const char* name;
    std::string file;
    std::vector<int16_t> expected;
};

TEST(WavPreviewChunks, WalkFindsFormatAndDataWhereverTheyAre) {
    const std::string fmt16 = chunk("fmt ", fmt_body({.bits = 16}));
    // Under this format the two bytes of s16(100) would decode as two samples, so the overwrite
    // case fails if the first fmt chunk is kept.
    const std::string fmt8 = chunk("fmt ", fmt_body({.bits = 8}));
    // Data seen before fmt must be remembered until the format is known, while data seen after it
    // stops the search. The last case declares an odd size of 0xFFFFFFFF: adding its pad byte in
    // 32 bits would wrap to 0, so the step to the next chunk needs wider arithmetic or clipping.
    const std::vector<LayoutCase> cases = {
        {"data before fmt", riff(chunk("data", s16(16384)) + fmt16), {16384}},
        {"later data before fmt replaces the earlier one",
         riff(chunk("data", s16(1)) + chunk("data", s16(-16384)) + fmt16),
         {-16384}},
        {"data after fmt ends the walk",
         riff(fmt16 + chunk("data", s16(2)) + chunk("data", s16(3))),
         {2}},
        {"odd chunk is followed by a pad byte",
         riff(chunk("LIST", "abc") + fmt16 + chunk("data", s16(16384))),
         {16384}},
        {"later fmt overwrites the earlier",
         riff(fmt8 + chunk("junk", "x") + fmt16 + chunk("data", s16(100))),
         {100}},
        {"data size larger than the file is clipped",
         riff(fmt16 + chunk("data", s16(16384) + s16(-16384), 0xFFFFFFF0u)),
         {16384, -16384}},
        {"odd data chunk at the end without its pad byte",
         riff(fmt16) + "data" + le32(5) + s16(16384) + s16(7) + "x",
         {16384, 7}},
        {"odd junk chunk whose pad lies past the end",
         riff(chunk("data", s16(5)) + fmt16) + "junk" + le32(0xFFFFFFFFu),
         {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(preview_of(c.file).samples, ElementsAreArray(c.expected));
    }
}

TEST(WavPreviewErrors, EveryMalformedStreamIsNamed) {
    const std::string fmt16 = chunk("fmt ", fmt_body({.bits = 16}));
    // Keeps the files at or above 44 bytes, so that the length check does not fire before the
    // error under test.
    const std::string pad(32, '\0');
    struct Case {
        std::string file;
        // The unsupported encodings use 64 because their files are larger, 76 bytes for a plain
        // format with 32 data bytes. Under the default limit they would be returned unchanged
        // instead of giving an error.
        uint64_t limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(43, 'R'), kPreviewMaxBytes,
         "WAV file is too short to contain a valid RIFF header"},
        {"RIFX" + std::string(40, '\0'), kPreviewMaxBytes, "File is not a valid RIFF/WAVE stream"},
        {"RIFF" + le32(0) + "AVI " + std::string(32, '\0'), kPreviewMaxBytes,
         "File is not a valid RIFF/WAVE stream"},
        {riff(chunk("data", pad)), kPreviewMaxBytes, "WAV stream missing fmt chunk"},
        {riff(fmt16 + chunk("LIST", pad)), kPreviewMaxBytes, "WAV stream missing data chunk"},
        {riff(chunk("fmt ", fmt_body({}).substr(0, 14)) + chunk("data", pad)), kPreviewMaxBytes,
         "WAV fmt chunk is truncated"},
        // Clipped by the end of the file rather than by its size field.
        {riff(chunk("junk", pad) + "fmt " + le32(16) + fmt_body({}).substr(0, 10)),
         kPreviewMaxBytes, "WAV fmt chunk is truncated"},
        {wav({.channels = 0}, pad), kPreviewMaxBytes,
         "WAV fmt chunk has zero channels or zero sample rate"},
        {wav({.rate = 0}, pad), kPreviewMaxBytes,
         "WAV fmt chunk has zero channels or zero sample rate"},
        {wav({.bits = 12}, pad), 64, "Unsupported WAV encoding tag=1 bits=12"},
        {wav({.tag = 2, .bits = 4}, pad), 64, "Unsupported WAV encoding tag=2 bits=4"},
        {wav({.tag = 3, .bits = 16}, pad), 64, "Unsupported WAV encoding tag=3 bits=16"},
        {wav({.bits = 16, .extensible_sub = 7}, pad), 64, "Unsupported WAV encoding tag=7 bits=16"},
        // Too short a body for the sub-format: the extensible tag itself is named.
        {riff(chunk("fmt ", fmt_body({.bits = 16, .extensible_sub = 1}).substr(0, 24)) +
              chunk("data", pad)),
         64, "Unsupported WAV encoding tag=65534 bits=16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto out = build_wav_preview(c.file, 16000, c.limit, kPreviewMaxSeconds);
        // Must stop the test here, since error() may only be called on a failed result.
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.error);
    }
}

// Real renders carry a handful of chunks; a walk through more is cut off with a clear error
// instead of reading the whole file eight bytes at a time.
TEST(WavPreviewErrors, ChunkWalkIsBounded) {
    const std::string fmt16 = chunk("fmt ", fmt_body({.bits = 16}));
    std::string empties;
    for (int i = 0; i < 1022; ++i) empties += chunk("junk", "");
    // fmt, 1022 empty chunks and data: 1024 chunks walked.
    EXPECT_THAT(preview_of(riff(fmt16 + empties + chunk("data", s16(7)))).samples,
                ElementsAreArray(std::vector<int16_t>{7}));
    const std::string error = "WAV stream has more than 1024 chunks before its samples";
    auto one_more =
        build_wav_preview(riff(fmt16 + empties + chunk("junk", "") + chunk("data", s16(7))), 16000,
                          kPreviewMaxBytes, kPreviewMaxSeconds);
    ASSERT_FALSE(one_more);
    EXPECT_EQ(one_more.error(), error);

    // A rendered file of nothing but empty chunks (8 MiB of them).
    TempDir dir;
    // The RIFF size of 0 must not end the walk. There is no data chunk either, so a walk without a
    // bound would visit every chunk and then report missing data instead.
    std::string all_empty = "RIFF" + le32(0) + "WAVE" + fmt16;
    // Room for the final size up front; the loop then appends about a million 8-byte chunks
    // without reallocating.
    all_empty.reserve(all_empty.size() + (8u << 20));
    while (all_empty.size() < (8u << 20)) all_empty += "LIST" + le32(0);
    write_file(dir.path() / "empty-chunks.wav", all_empty);
    auto from_file = build_wav_preview_from_file(dir.path() / "empty-chunks.wav");
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), error);
}

TEST(WavPreviewErrors, UndecodableFileThatFitsIsItsOwnPreview) {
    const std::string twelve_bit = wav({.bits = 12}, std::string(100, '\x11'));
    // The limit is inclusive: a file of exactly that many bytes passes through, and one byte less
    // of room brings the encoding error.
    auto out = build_wav_preview(twelve_bit, 16000, twelve_bit.size(), kPreviewMaxSeconds);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, twelve_bit);
    auto refused = build_wav_preview(twelve_bit, 16000, twelve_bit.size() - 1, kPreviewMaxSeconds);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unsupported WAV encoding tag=1 bits=12");
}

// Odd outputs lie halfway between neighbours: 0 and 16384 give 8192, and -16384 and 8192 give
// -4096. The last one has no right neighbour, so the final sample is repeated.
TEST(WavPreviewResample, EightKilohertzIsInterpolatedToTwiceTheSamples) {
    const Preview p =
        preview_of(wav({.rate = 8000, .bits = 16}, s16(0) + s16(16384) + s16(-16384) + s16(8192)));
    EXPECT_EQ(p.rate, 16000u);
    EXPECT_THAT(p.samples,
                ElementsAreArray<int16_t>({0, 8192, 16384, 0, -16384, -4096, 8192, 8192}));
}

// At 8000 Hz each output averages two inputs: 16384 and 0 give 8192, then two of -16384 stay as
// they are. Honouring 4000 would leave a single sample.
TEST(WavPreviewResample, TargetBelowEightKilohertzIsRaised) {
    const Preview p = preview_of(
        wav({.rate = 16000, .bits = 16}, s16(16384) + s16(0) + s16(-16384) + s16(-16384)), 4000);
    EXPECT_EQ(p.rate, 8000u);
    EXPECT_THAT(p.samples, ElementsAreArray<int16_t>({8192, -16384}));
}

TEST(WavPreviewResample, ResampleMonoTable) {
    struct Case {
        const char* name;
        std::vector<float> in;
        uint32_t from, to;
        std::vector<float> out;
    };
    // When downsampling, the output count is the input count times the rate ratio, rounded and at
    // least 1: 5 / 3 gives 2, 3 / 2 gives 2 and 1 / 6 is raised to 1. A window cut by the end
    // divides by what it holds, so 4 and 6 average to 5 and a lone 3 stays 3.
    const std::vector<Case> cases = {
        {"empty", {}, 48000, 16000, {}},
        {"equal rates copy", {0.1f, -0.2f}, 44100, 44100, {0.1f, -0.2f}},
        {"exact thirds average", {1, 2, 3, 4, 5, 6}, 48000, 16000, {2, 5}},
        {"last window is cut at the end", {1, 2, 3, 4, 6}, 48000, 16000, {2, 5}},
        {"halves round away from zero", {1, 2, 3}, 32000, 16000, {1.5f, 3}},
        {"at least one sample", {0.5f}, 48000, 8000, {0.5f}},
        {"upsample interpolates", {0, 1}, 8000, 16000, {0, 0.5f, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(resample_mono(c.in, c.from, c.to), ElementsAreArray(c.out));
    }
}

TEST(WavPreviewLimits, OutputAndDurationLimitsCutTheSamples) {
    const std::string one_second = wav({.bits = 16}, std::string(2 * 16000, '\x10'));
    auto capped = build_wav_preview(one_second, 16000, 100, kPreviewMaxSeconds);
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->size(), 100u);
    // (100 - 44) / 2 = 28 samples.
    EXPECT_EQ(parse_preview(*capped).samples.size(), 28u);
    // The header is written even when the limit is below 44, and the single spare byte at 45
    // cannot hold a sample.
    for (const uint64_t tiny : {0ull, 43ull, 45ull}) {
        auto empty = build_wav_preview(one_second, 16000, tiny, kPreviewMaxSeconds);
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_EQ(empty->size(), 44u);
    }
    // A duration that is zero, negative or NaN falls back to a tenth of a second, 1600 samples at
    // 16 kHz. NaN fails every ordered comparison, so a plain lower-bound check can let it through.
    for (const double seconds : {0.0, -3.0, std::nan("")}) {
        auto tenth = build_wav_preview(one_second, 16000, kPreviewMaxBytes, seconds);
        ASSERT_TRUE(tenth) << tenth.error();
        EXPECT_EQ(parse_preview(*tenth).samples.size(), 1600u);
    }
    auto half = build_wav_preview(one_second, 16000, kPreviewMaxBytes, 0.5);
    ASSERT_TRUE(half);
    EXPECT_EQ(parse_preview(*half).samples.size(), 8000u);
}

TEST(WavPreviewEncode, HeaderAndRounding) {
    const std::vector<float> samples = {0.5f, -0.5f, 1.5f, -1.5f, std::nanf("")};
    const std::string out = encode_pcm16_mono_wav(samples, 22050);
    // Five samples make 10 data bytes, and the byte rate is 22050 * 2 = 44100.
    const std::string expected_header = "RIFF" + le32(36 + 10) + "WAVEfmt " + le32(16) + le16(1) +
                                        le16(1) + le32(22050) + le32(44100) + le16(2) + le16(16) +
                                        "data" + le32(10);
    EXPECT_EQ(out.substr(0, 44), expected_header);
    EXPECT_EQ(out.substr(44), s16(16384) + s16(-16384) + s16(32767) + s16(-32767) + s16(0));
}

std::string decode_preview_file(const fs::path& path) {
    auto text = build_wav_preview_from_file(path);
    EXPECT_TRUE(text) << text.error();
    if (!text) return {};
    auto bytes = base64_decode(*text);
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

// Long stereo noise is decoded in many blocks; the result must equal mixing the whole signal
// at once and resampling it in one go, from memory and from a file alike.
TEST(WavPreviewFile, BlockwiseDecodingMatchesWholeSignal) {
    TempDir dir;
    uint32_t seed = 12345;
    // A fixed seed makes each run use the same noise. The upper 16 bits are taken because the low
    // bits of a generator modulo 2^32 repeat after short periods.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int16_t>(seed >> 16);
    };
    // Covers uneven downsampling (44100, 22050), an exact factor of six (96000), no resampling
    // (16000) and upsampling (11025, 8000), since block edges fall differently in each.
    for (const uint32_t rate : {44100u, 22050u, 16000u, 11025u, 8000u, 96000u}) {
        SCOPED_TRACE(rate);
        // Three seconds stay under the 12-second cut, which the expected signal does not apply.
        // The extra 7 frames leave a remainder: 288007 frames at 96000 Hz end with a one-frame
        // window left over after the sixes.
        const size_t frames = rate * 3 + 7;
        std::string data;
        std::vector<float> mono;
        for (size_t i = 0; i < frames; ++i) {
            // The declarators are evaluated in order, so the left sample always takes the earlier
            // random value.
            const int16_t l = next(), r = next();
            data += s16(l) + s16(r);
            // A 16-bit value over 32768, and the sum of two, fit a float exactly. The mix
            // therefore adds no rounding, and the result can be compared byte for byte.
            mono.push_back(std::clamp((0.0f + l / 32768.0f + r / 32768.0f) * 0.5f, -1.0f, 1.0f));
        }
        const std::string file = wav({.channels = 2, .rate = rate, .bits = 16}, data);
        const std::string expected = encode_pcm16_mono_wav(resample_mono(mono, rate, 16000), 16000);
        auto from_memory = build_wav_preview(file, 16000, kPreviewMaxBytes, kPreviewMaxSeconds);
        ASSERT_TRUE(from_memory) << from_memory.error();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two long binary strings.
        EXPECT_TRUE(*from_memory == expected);
        write_file(dir.path() / "noise.wav", file);
        EXPECT_TRUE(decode_preview_file(dir.path() / "noise.wav") == expected);
    }
}

TEST(WavPreviewFile, SixtySecondsAt48kGiveTwelveSecondsAt16k) {
    TempDir dir;
    // First 12 s at +0.5, the rest at -0.5: only the first part may reach the preview.
    std::string data;
    data.reserve(60 * 48000 * 2);
    // The sign changes at input sample 576000, a multiple of the 3:1 ratio, so no averaging window
    // mixes both halves and every expected sample is exactly 16384.
    for (int i = 0; i < 60 * 48000; ++i) data += s16(i < 12 * 48000 ? 16384 : -16384);
    write_file(dir.path() / "render.wav", wav({.rate = 48000, .bits = 16}, data));
    const Preview p = parse_preview(decode_preview_file(dir.path() / "render.wav"));
    EXPECT_EQ(p.rate, 16000u);
    ASSERT_EQ(p.samples.size(), 192000u);
    EXPECT_EQ(std::count(p.samples.begin(), p.samples.end(), int16_t{16384}), 192000);
}

TEST(WavFileDuration, LengthComesFromTheHeadersAndTheDataPresent) {
    TempDir dir;
    struct Case {
        const char* label;
        std::string file;
        // Seconds are the data bytes present divided by rate times frame size. The clipped case
        // gives 3000 / (1000 * 2) = 1.5. For 12 bits the header's block align is 1, which would
        // give 4 seconds, so the frame size must come from the bit depth rounded up to whole
        // bytes.
        double seconds;
    } cases[] = {
        {"43 s mono at 8 kHz", wav({.rate = 8000, .bits = 8}, std::string(43 * 8000, '\x80')),
         43.0},
        {"stereo 24-bit at 48 kHz: six bytes a frame",
         wav({.channels = 2, .rate = 48000, .bits = 24}, std::string(2 * 48000 * 6, '\0')), 2.0},
        {"declared size past the end counts what is there",
         riff(chunk("fmt ", fmt_body({.rate = 1000, .bits = 16})) +
              chunk("data", std::string(3000, '\0'), 1u << 30)),
         1.5},
        {"12-bit samples take two bytes", wav({.rate = 1000, .bits = 12}, std::string(4000, '\0')),
         2.0},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "r.wav", c.file);
        auto seconds = wav_file_duration_seconds(dir.path() / "r.wav");
        ASSERT_TRUE(seconds) << c.label << ": " << seconds.error();
        EXPECT_DOUBLE_EQ(*seconds, c.seconds) << c.label;
    }
}

TEST(WavFileDuration, UnreadableHeadersAreNamed) {
    TempDir dir;
    write_file(dir.path() / "zero.wav", wav({.channels = 0, .bits = 16}, "\0\0\0\0"));
    EXPECT_EQ(wav_file_duration_seconds(dir.path() / "zero.wav").error(),
              "WAV fmt chunk has zero channels or zero sample rate");
    // 64 bytes are enough to pass the length check, so the missing RIFF tag is what gets reported.
    write_file(dir.path() / "text.wav", std::string(64, 'x'));
    EXPECT_EQ(wav_file_duration_seconds(dir.path() / "text.wav").error(),
              "File is not a valid RIFF/WAVE stream");
    // Only the start is compared, as the rest of the message carries the path and the system's
    // error text.
    EXPECT_TRUE(wav_file_duration_seconds(dir.path() / "missing.wav")
                    .error()
                    .starts_with("Failed to read rendered WAV"));
}

TEST(WavPreviewFile, TwelveBitPassesThroughUpTo2MiBAndIsRefusedAbove) {
    // The data chunk claims 0xFFFFFFFF bytes and the RIFF size leaves it out, yet the file must
    // come back byte for byte. The header is 44 bytes, and the filler brings the total to exactly
    // kPreviewMaxBytes.
    TempDir dir;
    const std::string header =
        riff(chunk("fmt ", fmt_body({.bits = 12}))) + "data" + le32(0xFFFFFFFFu);
    const std::string fits = header + std::string(kPreviewMaxBytes - header.size(), '\x22');
    write_file(dir.path() / "fits.wav", fits);
    EXPECT_EQ(decode_preview_file(dir.path() / "fits.wav"), fits);
    write_file(dir.path() / "big.wav", fits + "\x22");
    auto big = build_wav_preview_from_file(dir.path() / "big.wav");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Unsupported WAV encoding tag=1 bits=12");
}

TEST(WavPreviewFile, ReadFailuresAndStreamErrorsAreReported) {
    TempDir dir;
    const fs::path missing = dir.path() / "gone.wav";
    auto out = build_wav_preview_from_file(missing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Failed to read rendered WAV " + missing.string() +
                               ": No such file or directory (os error 2)");
    // On Linux a directory can be opened for reading and the read itself then fails, so a check on
    // opening alone would miss this. The expected text and number are those of the platform.
    auto folder = build_wav_preview_from_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read rendered WAV " + dir.path().string() +
                                  ": Is a directory (os error 21)");
    write_file(dir.path() / "text.wav", std::string(64, 'x'));
    auto text = build_wav_preview_from_file(dir.path() / "text.wav");
    ASSERT_FALSE(text);
    // Errors in the content are passed on as they are, without the path prefix that read failures
    // get.
    EXPECT_EQ(text.error(), "File is not a valid RIFF/WAVE stream");
}

}  // namespace
}  // namespace tavlo
