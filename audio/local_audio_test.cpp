/*
 * Checks the clip reader at three levels: the extension lookup on bare names, the reading
 * functions on files in a temporary directory, and the read_local_audio_base64 command through the
 * headless binary. File contents are literals or come from a seeded generator, so a failure
 * repeats with the same bytes. Results are verified by decoding the Base64 or by comparing it with
 * the shared encoder's output. Refusals by the reading functions are compared as whole messages,
 * so rewording one there means changing it here too.
 */
#include "audio/local_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "base/base64.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
// The text that follows the path in the unsupported-format message; it must match the reader's
// wording exactly.
constexpr std::string_view kUnsupported = ". Drop a WAV, MP3, FLAC, or OGG file.";

TEST(LocalAudioMime, ExtensionTable) {
    // The odd rows pin the edges of the lookup. "..wav" has its last dot at index 1, so it counts
    // as an extension, whereas ".wav" has it at 0 and does not. "wav/" has no dot at all, and "x."
    // has nothing after it.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"a.wav", "audio/wav"},      {"b.WAVE", "audio/wav"},      {"c.mp3", "audio/mpeg"},
        {"d.FLAC", "audio/flac"},    {"e.ogg", "audio/ogg"},       {"f.Oga", "audio/ogg"},
        {"g.m4a", "audio/mp4"},      {"h.mp4", "audio/mp4"},       {"i.aac", "audio/aac"},
        {"j.aif", "audio/aiff"},     {"k.AIFF", "audio/aiff"},     {"dir/take.2.wav", "audio/wav"},
        {"..wav", "audio/wav"},      {"folder.wav/", "audio/wav"}, {"noext", std::nullopt},
        {".wav", std::nullopt},      {"x.", std::nullopt},         {"x.txt", std::nullopt},
        {"x.wav.bak", std::nullopt}, {"x.wa", std::nullopt},       {"x.\xFF\xFE", std::nullopt},
        {"wav/", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [name, mime] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(audio_mime_for_path(name), mime);
    }
}

TEST(LocalAudioRead, PayloadCarriesNameMimeSizeAndContentInOrder) {
    TempDir dir;
    // The length is given because the literal contains a zero byte; without it the string would
    // end after "RIFF".
    const std::string bytes("RIFF\0\x01\x02\xFFwave-ish", 16);
    write_file(dir.path() / "Kick.M4A", bytes);
    auto payload = read_local_audio_file_base64(dir.path() / "Kick.M4A", kLocalAudioMaxBytes);
    ASSERT_TRUE(payload) << payload.error();
    // `*payload` is an lvalue, so this goes through the copying to_json overload and leaves the
    // payload intact.
    const nlohmann::ordered_json j = *payload;
    // Comparing dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"name", "Kick.M4A"},
                                                {"path", (dir.path() / "Kick.M4A").string()},
                                                {"mime_type", "audio/mp4"},
                                                {"size_bytes", 16},
                                                {"base64", base64_encode(bytes)}})
                            .dump());
}

TEST(LocalAudioRead, NonUtf8NameFallsBack) {
    TempDir dir;
    // The byte 0xE9 starts a multi-byte UTF-8 sequence that a dot cannot continue, which makes the
    // name invalid.
    const fs::path odd = dir.path() / "caf\xE9.wav";
    write_file(odd, "abcde");
    auto payload = read_local_audio_file_base64(odd, kLocalAudioMaxBytes);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->name, "audio.wav");
    // The path keeps its shape and only the bad byte is replaced, here by the three bytes of
    // U+FFFD.
    EXPECT_EQ(payload->path, dir.path().string() + "/caf\xEF\xBF\xBD.wav");
    // Five bytes against a limit of four. The size message has a fallback name of its own,
    // "sample", and both sizes round to 0.0.
    auto too_big = read_local_audio_file_base64(odd, 4);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Audio file sample is 0.0 MB (maximum allowed is 0.0 MB).");
}

TEST(LocalAudioRead, SizeLimitIsInclusiveAndCheckedBeforeReading) {
    TempDir dir;
    const fs::path at = dir.path() / "at.wav";
    const fs::path over = dir.path() / "over.wav";
    write_file(at, "");
    write_file(over, "");
    // Growing an empty file this way fills it with zeros, with no need to build megabytes in
    // memory first.
    fs::resize_file(at, kLocalAudioMaxBytes);
    fs::resize_file(over, kLocalAudioMaxBytes + 1);
    auto accepted = read_local_audio_file_base64(at, kLocalAudioMaxBytes);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->size_bytes, 6291456u);
    // A failed decode turns into an empty string, so it shows up as a wrong size.
    EXPECT_EQ(base64_decode(accepted->base64).value_or("").size(), 6291456u);
    auto refused = read_local_audio_file_base64(over, kLocalAudioMaxBytes);
    ASSERT_FALSE(refused);
    // The single extra byte disappears in rounding, so both figures read 6.0.
    EXPECT_EQ(refused.error(), "Audio file over.wav is 6.0 MB (maximum allowed is 6.0 MB).");
}

TEST(LocalAudioRead, EveryRefusalHasItsMessage) {
    TempDir dir;
    const fs::path d = dir.path();
    write_file(d / "empty.wav", "");
    write_file(d / "notes.txt", "hello");
    write_file(d / "noext", "hello");
    // A directory with an audio extension passes the format check and is stopped by the file-type
    // check; the one without an extension never gets that far.
    fs::create_directory(d / "clips.wav");
    fs::create_directory(d / "clips");
    fs::create_symlink(d / "nowhere.wav", d / "dangling.wav");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {d / "missing.wav", "Audio file does not exist: " + (d / "missing.wav").string()},
        {d / "dangling.wav", "Audio file does not exist: " + (d / "dangling.wav").string()},
        {d / "notes.txt",
         "Unsupported audio format for " + (d / "notes.txt").string() + std::string(kUnsupported)},
        {d / "noext",
         "Unsupported audio format for " + (d / "noext").string() + std::string(kUnsupported)},
        {d / "clips",
         "Unsupported audio format for " + (d / "clips").string() + std::string(kUnsupported)},
        {d / "clips.wav", "Path is not a file: " + (d / "clips.wav").string()},
        {d / "empty.wav", "Audio file is empty: " + (d / "empty.wav").string()},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        auto out = read_local_audio_file_base64(path, kLocalAudioMaxBytes);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), message);
    }
}

// The standard fixes the generator's output for a given seed, so the same `n` and `seed` give the
// same bytes on any platform.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Every remainder of three, and sizes past one and two 2 MiB pages of Base64.
TEST(LocalAudioRead, ContentRoundTripsAtAwkwardSizes) {
    TempDir dir;
    // 3 << 19 is 1,572,864 bytes, which encode to exactly 2 MiB, so one more byte spills 4
    // characters beyond it. 3 << 20 encodes to exactly 4 MiB.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7},
                     size_t{4097}, (size_t{3} << 19) + 1, size_t{3} << 20}) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, static_cast<uint32_t>(n));
        write_file(dir.path() / "take.wav", bytes);
        auto payload = read_local_audio_file_base64(dir.path() / "take.wav", kLocalAudioMaxBytes);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(payload->size_bytes, n);
        // Each started group of three bytes costs four characters: 4,097 bytes make 1,366 groups
        // and 5,464 characters.
        ASSERT_EQ(payload->base64.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(payload->base64), bytes);
    }
}

// A file whose size changed between its metadata and the read: encoded as read, unless it grew
// past the limit.
TEST(LocalAudioRead, FileThatChangedSizeSinceItsMetadata) {
    TempDir dir;
    const fs::path clip = dir.path() / "clip.wav";
    const std::string bytes = random_bytes(10'000, 3);
    write_file(clip, bytes);
    // The file always holds 10,000 bytes. Believing 0, 1 or 9,999 takes the growth path, 10,000
    // fits and the probe finds the end, and the two larger values take the short-read path.
    for (uint64_t believed : {uint64_t{0}, uint64_t{1}, uint64_t{9'999}, uint64_t{10'000},
                              uint64_t{10'001}, uint64_t{50'000}}) {
        SCOPED_TRACE(believed);
        auto text = read_file_base64(clip, believed, 20'000);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(base64_decode(*text), bytes);
    }
    // The first read and its probe yield 101 bytes, then the buffer grows to 4,298 and 5,001, one
    // past the limit, where reading stops.
    auto grown_past = read_file_base64(clip, 100, 5'000);
    ASSERT_FALSE(grown_past);
    EXPECT_EQ(grown_past.error(), "Audio file clip.wav is 0.0 MB (maximum allowed is 0.0 MB).");
    // Here the last request aims for 10,001 bytes and comes back one short, so the file ends
    // exactly at the limit and is accepted.
    auto at_limit = read_file_base64(clip, 100, 10'000);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(base64_decode(*at_limit), bytes);
}

// The record at the size limit through the real binary, byte for byte as dump writes it, with
// a path that needs escaping beside megabytes of Base64 that do not.
TEST(LocalAudioCommand, HeadlessReplyAtTheLimitIsTheRecordAsDumped) {
    TempDir dir;
    // The quotes and the tab must be escaped in JSON, while the two-byte accented letter is
    // written as it is.
    const fs::path clip = dir.path() / "take \"caf\xC3\xA9\"\t1.wav";
    const std::string bytes = random_bytes(kLocalAudioMaxBytes, 11);
    write_file(clip, bytes);
    testing::HeadlessSession session({});
    ASSERT_TRUE(session.send({{"id", "big"},
                              {"command", "read_local_audio_base64"},
                              {"args", {{"path", clip.string()}}}}));
    // Ends the input before waiting, since no further request follows.
    session.close_input();
    const auto line =
        session.next_text(std::chrono::steady_clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(line);
    const nlohmann::ordered_json expected = {{"id", "big"},
                                             {"ok", true},
                                             {"result",
                                              {{"name", clip.filename().string()},
                                               {"path", clip.string()},
                                               {"mime_type", "audio/wav"},
                                               {"size_bytes", kLocalAudioMaxBytes},
                                               {"base64", base64_encode(bytes)}}}};
    // A plain EXPECT_EQ would print both texts on failure, each over 8 million characters; this
    // prints the first 300 of the reply.
    EXPECT_TRUE(*line == expected.dump()) << line->substr(0, 300);
    // Anything left after the first line would mean that one request got more than one reply.
    const auto replies = session.finish();
    EXPECT_TRUE(replies.empty());
}

// The command through the real headless binary: registered, argument checked, errors unchanged.
TEST(LocalAudioCommand, HeadlessReadsAndRefuses) {
    TempDir dir;
    write_file(dir.path() / "clip.ogg", "OggS");
    // One request that succeeds, one for a file that does not exist, and one whose path is a
    // number instead of a string.
    const auto lines = testing::run_headless(
        {}, {{{"id", 1},
              {"command", "read_local_audio_base64"},
              {"args", {{"path", (dir.path() / "clip.ogg").string()}}}},
             {{"id", 2},
              {"command", "read_local_audio_base64"},
              {"args", {{"path", (dir.path() / "x.wav").string()}}}},
             {{"id", 3}, {"command", "read_local_audio_base64"}, {"args", {{"path", 5}}}}});

    // Keyed by id, so the checks do not depend on the order in which replies arrive.
    std::map<int, nlohmann::ordered_json> replies;
    for (const auto& reply : lines) replies[reply["id"].get<int>()] = reply;
    // Must stop here on a missing reply, because indexing the map below would quietly create a
    // null entry.
    ASSERT_EQ(replies.size(), 3u) << nlohmann::ordered_json(lines).dump();
    EXPECT_EQ(replies[1]["ok"], true);
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so `keys` records the order in which the reply
    // lists its fields.
    for (const auto& [key, _] : replies[1]["result"].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "path", "mime_type", "size_bytes", "base64"}));
    EXPECT_EQ(replies[1]["result"]["mime_type"], "audio/ogg");
    // Four bytes are one full group, "T2dn", and a single leftover byte, which gives two
    // characters and two padding signs.
    EXPECT_EQ(replies[1]["result"]["base64"], "T2dnUw==");
    EXPECT_EQ(replies[2]["error"], "Audio file does not exist: " + (dir.path() / "x.wav").string());
    EXPECT_EQ(replies[3]["ok"], false);
    // Only requires the message to name the offending argument, leaving its wording free.
    EXPECT_NE(replies[3]["error"].get<std::string>().find("`path`"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
