/*
 * Exercises the run record from raw JSON to its serialized form, with real files in temporary
 * directories where a render matters. A table of raw results covers the text fields against an
 * empty kernel directory, so no file can slip into those cases. The RenderCapture tests then add
 * WAV files and check which of several named paths is picked, and when the search by file time
 * takes over. Other tests cover path extraction, the JSON form and snapshots; where order in time
 * matters, modification times are set explicitly, since files written in quick succession could
 * get equal ones.
 */
#include "engine/run_result.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A small, valid 16-bit PCM mono WAV.
std::string pcm_wav(int samples = 1600) {
    // Lowest byte first, as RIFF fields require: le(16000, 4) gives the bytes 80 3E 00 00.
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    std::string data;
    for (int i = 0; i < samples; ++i) {
        // The peak of 8000 fits in int16_t; a negative sample is written as its two's-complement
        // bits.
        const auto s = static_cast<int16_t>(8000 * std::sin(i * 0.1));
        data += le(static_cast<uint16_t>(s), 2);
    }
    // 36 is what follows the RIFF size field apart from the samples: 4 bytes "WAVE", 24 for the
    // fmt chunk and 8 for the data chunk's header. With 1600 samples the data takes 3200 bytes and
    // the RIFF size is 3236. At 16000 samples per second and 2 bytes each, the byte rate is 32000
    // and the file lasts 0.1 seconds.
    const auto data_size = static_cast<uint32_t>(data.size());
    return "RIFF" + le(36 + data_size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data_size, 4) + data;
}

// Modification time 1'700'000'000 + `seconds` seconds after the Unix epoch.
void set_mtime(const fs::path& path, int seconds_after_epoch_base, int nanos = 0) {
    const auto unix_time = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)) +
                           std::chrono::seconds(seconds_after_epoch_base);
    // The file clock's epoch may differ from the Unix one, so the time is converted, not just
    // reused as a count.
    fs::last_write_time(
        path, std::chrono::file_clock::from_sys(unix_time) + std::chrono::nanoseconds(nanos));
}

// ---- interpretation of the raw result (no files involved) ----

struct ParseCase {
    // Becomes the test's suffix, so it must be unique in the table and hold only ASCII letters,
    // digits or underscores.
    const char* name;
    json raw;
    std::string outcome;
    std::string stdout_text;
    std::optional<std::string> result;
    // An empty string and std::nullopt are different expectations here: an error whose text is
    // empty has a traceback, one with no text at all has none.
    std::optional<std::string> traceback;
    std::vector<std::string> actions;
};

class ParseRunResult : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRunResult, Interprets) {
    const ParseCase& c = GetParam();
    // Stays empty, so the fallback search finds nothing and render_wav_path must be null in each
    // case.
    TempDir kernel;
    const auto record = parse_mcp_run_result(c.raw, kernel.path(), {}, 17);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.stdout_text, c.stdout_text);
    EXPECT_EQ(record.result, c.result);
    EXPECT_EQ(record.traceback, c.traceback);
    EXPECT_EQ(record.actions, c.actions);
    EXPECT_EQ(record.duration_ms, 17u);
    EXPECT_EQ(record.render_wav_path, std::nullopt);
}

json text_content(const std::string& text) {
    // One item in the shape structured_payload looks for. If text is itself JSON it becomes the
    // payload; otherwise it is used as plain output or, with isError, as the traceback.
    return json::array({{{"type", "text"}, {"text", text}}});
}

const auto kNone = std::nullopt;

// Columns after the raw result: outcome, stdout, result, traceback, actions. In
// PayloadFromFirstTextItem the image and the item whose text is 5 are passed over, the third item
// is parsed and ends the search, and the action 1 is dropped because it is not a string. In
// StructuredContentNullWinsOverContent the null itself is the payload, so stdout stays empty.
// OutcomeNotText shows that a value of the wrong type counts as absent: outcome 1 leads to the
// default "ok".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRunResult,
    ::testing::Values(
        ParseCase{"ResultBecomesStdoutWhenStdoutEmpty",
                  {{"structuredContent", {{"outcome", "ok"}, {"stdout", ""}, {"result", "142"}}}},
                  "ok",
                  "142",
                  "142",
                  kNone,
                  {}},
        ParseCase{"ResultKeptBesideOwnStdout",
                  {{"structuredContent", {{"stdout", "printed"}, {"result", "142"}}}},
                  "ok",
                  "printed",
                  "142",
                  kNone,
                  {}},
        ParseCase{"OwnOutcomeWordAndMessageAsTraceback",
                  {{"structuredContent", {{"outcome", "partial"}, {"message", "half done"}}}},
                  "partial",
                  "",
                  kNone,
                  "half done",
                  {}},
        ParseCase{"StatusErrorWithOnlyAFix",
                  {{"structuredContent",
                    {{"status", "error"}, {"message", ""}, {"fix", "open FL Studio"}}}},
                  "error",
                  "",
                  kNone,
                  "\nFix: open FL Studio",
                  {}},
        ParseCase{"MessageAndFix",
                  {{"structuredContent",
                    {{"outcome", "error"}, {"message", "no link"}, {"fix", "retry"}}}},
                  "error",
                  "",
                  kNone,
                  "no link\nFix: retry",
                  {}},
        ParseCase{"OkOutcomeIgnoresMessage",
                  {{"structuredContent", {{"outcome", "ok"}, {"message", "fine"}}}},
                  "ok",
                  "",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"ErrorWithoutMessageOrFixHasNoTraceback",
                  {{"structuredContent", {{"outcome", "error"}}}},
                  "error",
                  "",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"ExplicitTracebackEvenWhenOk",
                  {{"structuredContent", {{"outcome", "ok"}, {"traceback", "tb"}}}},
                  "ok",
                  "",
                  kNone,
                  "tb",
                  {}},
        ParseCase{"ErrorFlagDecidesMissingOutcome",
                  {{"isError", true}, {"structuredContent", {{"stdout", "x"}}}},
                  "error",
                  "x",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"NonBooleanErrorFlagIgnored",
                  {{"isError", "true"}, {"content", text_content("plain")}},
                  "ok",
                  "plain",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"SnakeCaseStructuredContent",
                  {{"structured_content", {{"outcome", "ok"}, {"stdout", "snake"}}},
                   {"content", text_content(R"({"stdout":"from content"})")}},
                  "ok",
                  "snake",
                  kNone,
                  kNone,
                  {}},
        ParseCase{
            "StructuredContentNullWinsOverContent",
            {{"structuredContent", nullptr}, {"content", text_content(R"({"stdout":"ignored"})")}},
            "ok",
            "",
            kNone,
            kNone,
            {}},
        ParseCase{
            "PayloadFromFirstTextItem",
            {{"content", json::array({{{"type", "image"}, {"data", "..."}},
                                      {{"type", "text"}, {"text", 5}},
                                      {{"type", "text"},
                                       {"text", R"({"stdout":"parsed","actions":["a",1,"b"]})"}},
                                      {{"type", "text"}, {"text", R"({"stdout":"later"})"}}})}},
            "ok",
            "parsed",
            kNone,
            kNone,
            {"a", "b"}},
        ParseCase{"IsErrorWithPlainTextItem",
                  {{"isError", true}, {"content", text_content("Traceback: boom")}},
                  "error",
                  "",
                  kNone,
                  "Traceback: boom",
                  {}},
        ParseCase{"IsErrorWithEmptyTextGivesEmptyTraceback",
                  {{"isError", true}, {"content", text_content("")}},
                  "error",
                  "",
                  kNone,
                  "",
                  {}},
        ParseCase{"FirstTextNotJsonIsStdout",
                  {{"content", text_content("hello {")}},
                  "ok",
                  "hello {",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"FirstItemOfAnotherTypeStillGivesItsText",
                  {{"content", json::array({{{"type", "note"}, {"text", "alt text"}}})}},
                  "ok",
                  "alt text",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"PayloadThatIsNotAnObject",
                  {{"content", text_content("42")}},
                  "ok",
                  "",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"OutcomeNotText",
                  {{"structuredContent", {{"outcome", 1}, {"stdout", 2}}}},
                  "ok",
                  "",
                  kNone,
                  kNone,
                  {}},
        ParseCase{"RawNotAnObject", json::array({1, 2}), "ok", "", kNone, kNone, {}},
        ParseCase{"RawNull", nullptr, "ok", "", kNone, kNone, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- mentions ----

struct MentionCase {
    const char* name;
    std::string text;
    std::vector<std::string> mentions;
};

class WavMentions : public ::testing::TestWithParam<MentionCase> {};

TEST_P(WavMentions, Extracts) {
    EXPECT_EQ(extract_wav_mentions(GetParam().text), GetParam().mentions);
}

// TrailingPunctuationRunStripped splits at the tab, the newline and the backticks; "a.wav;" loses
// one character and "b.WAV),]" three, and case is kept. In SpaceBeforeBracket the removed bracket
// leaves a space at the end, so nothing matches. SpacesDoNotSplit yields one piece, which ends in
// "now". ShortestAccepted takes the bare ".wav" but neither "wav" nor ".wa", which are shorter
// than four characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavMentions,
    ::testing::Values(MentionCase{"QuotedPathWithSpacesThenComma",
                                  R"(Rendered "/Users/a/My Beats/Take 1.WAV", done)",
                                  {"/Users/a/My Beats/Take 1.WAV"}},
                      MentionCase{"SpaceBeforeBracket", "renders: [out.wav ]", {}},
                      MentionCase{"TrailingPunctuationRunStripped",
                                  "a.wav;\tb.WAV),]\n`c.Wav`",
                                  {"a.wav", "b.WAV", "c.Wav"}},
                      MentionCase{"SpacesDoNotSplit", "saved to /Users/a/x.wav, now", {}},
                      MentionCase{"WholeLineWithSpaces",
                                  "  /Users/a/my take.wav  \r\n",
                                  {"/Users/a/my take.wav"}},
                      MentionCase{"UnicodeSpaceTrimmed", "\u00a0take.wav\u3000", {"take.wav"}},
                      MentionCase{"DuplicatesKept", "'x.wav' 'x.wav'", {"x.wav", "x.wav"}},
                      MentionCase{"ShortestAccepted", ".wav\nwav\n.wa", {".wav"}},
                      MentionCase{"OtherExtensions", "a.mp3\nb.wave\nc.wav.bak", {}},
                      MentionCase{"Empty", "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- render capture ----

class RenderCapture : public ::testing::Test {
  protected:
    TempDir kernel;
    // Not under the searched root, so files here can be found only through a path named in the
    // result.
    TempDir outside;

    // With the default empty snapshot, a WAV file in kernel counts as new and can be picked by the
    // fallback.
    McpRunExecutionResult parse(const json& structured, const WavSnapshot& before = {}) {
        return parse_mcp_run_result({{"structuredContent", structured}}, kernel.path(), before, 5);
    }
};

TEST_F(RenderCapture, LaterCandidateWins) {
    const auto renders_str = outside / "renders-str.wav";
    const auto renders_obj = outside / "renders-obj.wav";
    const auto render_path = outside / "render-path.wav";
    const auto in_stdout = outside / "stdout.wav";
    const auto in_result = outside / "result.wav";
    const auto in_action = outside / "action.wav";
    // The 7 and the object without "path" add no candidate. The paths in actions, stdout and
    // result are quoted, since the surrounding words would otherwise become part of the mention.
    const json structured = {
        {"actions", {"rendered '" + in_action.string() + "'"}},
        {"renders", {renders_str.string(), {{"path", renders_obj.string()}}, 7, {{"other", 1}}}},
        {"render_path", render_path.string()},
        {"stdout", "wrote '" + in_stdout.string() + "'\n"},
        {"result", "\"" + in_result.string() + "\""},
    };
    // Each file in turn is the latest existing candidate once those after it are gone.
    const std::vector<fs::path> order = {in_action,   renders_str, renders_obj,
                                         render_path, in_stdout,   in_result};
    // Picking a path needs a regular file with the right extension, not valid audio.
    for (const auto& file : order) testing::write_file(file, "not audio");
    // Deletes from strongest to weakest: the first pass expects result.wav, the next stdout.wav,
    // the last action.wav.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        EXPECT_EQ(parse(structured).render_wav_path, it->string());
        fs::remove(*it);
    }
    EXPECT_EQ(parse(structured).render_wav_path, std::nullopt);
}

TEST_F(RenderCapture, RelativeMentionResolvesInTheKernelWorkspace) {
    testing::write_file(kernel / "renders/loop.wav", "x");
    const auto record = parse({{"stdout", "saved renders/loop.wav"}});
    EXPECT_EQ(record.render_wav_path, (kernel / "renders/loop.wav").string());
}

TEST_F(RenderCapture, CandidatesThatAreNotWavFilesAreSkipped) {
    testing::write_file(outside / "song.mp3", "x");
    fs::create_directories(outside / "folder.wav");
    testing::write_file(kernel / "fallback.wav", "x");
    const auto record = parse({{"renders", {(outside / "folder.wav").string()}},
                               {"render_path", (outside / "song.mp3").string()}});
    // song.mp3 is tried first and fails on its extension, then folder.wav, which is a directory;
    // only after both does the search by time run.
    EXPECT_EQ(record.render_wav_path, (kernel / "fallback.wav").string());
}

TEST_F(RenderCapture, MissingMentionFallsBackToTheNewFile) {
    testing::write_file(kernel / "old.wav", "x");
    set_mtime(kernel / "old.wav", 0);
    const WavSnapshot before = snapshot_wav_files(kernel.path());
    testing::write_file(kernel / "sub/new.wav", "x");
    set_mtime(kernel / "sub/new.wav", -100);  // older than old.wav, but new
    // gone.wav was never written, so the candidate fails. old.wav still has the time stored in
    // before, which leaves sub/new.wav as the only changed file.
    const auto record = parse({{"render_path", (kernel / "gone.wav").string()}}, before);
    EXPECT_EQ(record.render_wav_path, (kernel / "sub/new.wav").string());
}

TEST_F(RenderCapture, NoRenderLeavesAllRenderFieldsNull) {
    testing::write_file(kernel / "old.wav", "x");
    // The snapshot is taken after old.wav was written, so that file is unchanged and the fallback
    // returns nothing.
    const auto record = parse({{"stdout", "nothing rendered"}}, snapshot_wav_files(kernel.path()));
    const auto form = nlohmann::ordered_json(record);
    EXPECT_EQ(form["render_wav_path"], nullptr);
    EXPECT_EQ(form["render_preview_base64"], nullptr);
    EXPECT_EQ(form["render_mime_type"], nullptr);
    EXPECT_EQ(form["render_seconds"], nullptr);
}

TEST_F(RenderCapture, PreviewPresentOnlyWhenItCanBeBuilt) {
    testing::write_file(kernel / "good.wav", pcm_wav());
    auto good = parse({{"render_path", "good.wav"}});
    EXPECT_EQ(good.render_wav_path, (kernel / "good.wav").string());
    ASSERT_TRUE(good.render_preview_base64.has_value());
    EXPECT_FALSE(good.render_preview_base64->empty());
    EXPECT_EQ(good.render_mime_type, "audio/wav");
    // 1600 samples at 16000 per second.
    EXPECT_EQ(good.render_seconds, 0.1);  // the whole render, not its preview

    testing::write_file(kernel / "x.wav", "this is text, not audio\n");
    // good.wav is still there and would count as new, but a named file that exists comes before
    // the search.
    auto bad = parse({{"render_path", "x.wav"}});
    // The path is reported although the content is unreadable as audio; the three fields derived
    // from the content stay empty.
    EXPECT_EQ(bad.render_wav_path, (kernel / "x.wav").string());
    EXPECT_EQ(bad.render_preview_base64, std::nullopt);
    EXPECT_EQ(bad.render_mime_type, std::nullopt);
    EXPECT_EQ(bad.render_seconds, std::nullopt);
}

TEST(RunResultJson, TenKeysInOrderWithNulls) {
    McpRunExecutionResult record{
        .outcome = "ok", .stdout_text = "hi", .actions = {"a"}, .duration_ms = 12};
    // Comparing the whole text also pins the key order. ordered_json keeps insertion order, while
    // plain nlohmann::json would sort the keys.
    EXPECT_EQ(
        nlohmann::ordered_json(record).dump(),
        R"({"outcome":"ok","stdout":"hi","result":null,"traceback":null,"actions":["a"],)"
        R"("duration_ms":12,"render_wav_path":null,"render_preview_base64":null,"render_mime_type":null,)"
        R"("render_seconds":null})");
    record.result = "r";
    record.traceback = "t";
    // An empty list is written as [], not as null.
    record.actions = {};
    record.render_wav_path = "/k/x.wav";
    record.render_preview_base64 = "UklGRg==";
    record.render_mime_type = "audio/wav";
    record.render_seconds = 43.5;
    EXPECT_EQ(nlohmann::ordered_json(record).dump(),
              R"({"outcome":"ok","stdout":"hi","result":"r","traceback":"t","actions":[],)"
              R"("duration_ms":12,"render_wav_path":"/k/x.wav","render_preview_base64":"UklGRg==",)"
              R"("render_mime_type":"audio/wav","render_seconds":43.5})");
}

// ---- snapshots ----

TEST(WavSnapshot, RecordsWavFilesAtAnyDepth) {
    TempDir root;
    testing::write_file(root / "a.wav", "x");
    testing::write_file(root / "deep/er/B.WAV", "x");
    testing::write_file(root / "deep/notes.txt", "x");
    // A directory named like a WAV is entered but not recorded itself.
    testing::write_file(root / "dir.wav/inside.wav", "x");
    set_mtime(root / "a.wav", 5, 123);
    const WavSnapshot snapshot = snapshot_wav_files(root.path());
    std::vector<fs::path> paths;
    for (const auto& [path, _] : snapshot) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<fs::path>{root / "a.wav", root / "deep/er/B.WAV",
                                            root / "dir.wav/inside.wav"}));
    EXPECT_EQ(snapshot.at(root / "a.wav"), (FileTime{1'700'000'005, 123}));
    // A root that cannot be listed gives an empty snapshot, not an error.
    EXPECT_TRUE(snapshot_wav_files(root / "missing").empty());
}

TEST(WavSnapshot, AtMostSixtyFourDirectoriesPending) {
    TempDir root;
    for (int i = 0; i < 70; ++i)
        testing::write_file(root / ("d" + std::to_string(i)) / "x.wav", "x");
    // The root is taken off the list before its entries are read, so all 64 places are free; 64 of
    // the 70 directories get in and the other 6 are skipped. Each holds one file.
    EXPECT_EQ(snapshot_wav_files(root.path()).size(), 64u);
}

TEST(WavSnapshot, SymbolicLinkLoopsEnd) {
    TempDir root;
    testing::write_file(root / "a.wav", "x");
    // Both links lead to the root's own device and inode, which is recorded before the walk, so
    // neither is entered.
    fs::create_directory_symlink(root.path(), root / "loop1");
    fs::create_directory_symlink(root.path(), root / "loop2");
    // Without a guard, two looping links make the walk exponential in the link depth.
    EXPECT_EQ(snapshot_wav_files(root.path()).size(), 1u);
}

TEST(NewestChangedWav, NewOrNewerFilesOnlyNewestFirst) {
    TempDir root;
    testing::write_file(root / "same.wav", "x");
    testing::write_file(root / "rewritten.wav", "x");
    set_mtime(root / "same.wav", 10);
    set_mtime(root / "rewritten.wav", 10);
    const WavSnapshot before = snapshot_wav_files(root.path());
    EXPECT_EQ(find_newest_changed_wav(root.path(), before), std::nullopt);

    testing::write_file(root / "same.wav", "changed content, same time");
    // Writing moved the time forward; setting it back makes it equal to the recorded one, and only
    // times are compared.
    set_mtime(root / "same.wav", 10);
    EXPECT_EQ(find_newest_changed_wav(root.path(), before), std::nullopt);

    set_mtime(root / "rewritten.wav", 10, 1);  // one nanosecond later
    // Seconds are equal, so the nanosecond part decides.
    EXPECT_EQ(find_newest_changed_wav(root.path(), before), root / "rewritten.wav");

    testing::write_file(root / "new/older.wav", "x");
    set_mtime(root / "new/older.wav", 3);
    // older.wav is absent from before and thus qualifies at second 3, but rewritten.wav at second
    // 10 is newer.
    EXPECT_EQ(find_newest_changed_wav(root.path(), before), root / "rewritten.wav");
    set_mtime(root / "new/older.wav", 20);
    EXPECT_EQ(find_newest_changed_wav(root.path(), before), root / "new/older.wav");
}

}  // namespace
}  // namespace tavlo
