// The contract between the halves: every command whose result is a record runs through
// build/tavlo-headless against the stand-ins, and its result must have exactly the shape of the
// committed sample the page's types are checked against (ui/test/native-samples). A key added,
// dropped, renamed, moved or retyped on either side fails here or in the page's typecheck.
//
// TAVLO_WRITE_NATIVE_SAMPLES=1 rewrites the samples from this run instead of comparing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/env.h"
#include "base/test_support.h"
#include "environment/environment_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::TempDir;

const fs::path kSourceDir = TAVLO_SOURCE_DIR;
const fs::path kSamplesDir = kSourceDir / "ui" / "test" / "native-samples";
// What a temporary folder and the source tree read as in a committed sample.
constexpr const char* kSampleHome = "/home/producer";
constexpr const char* kSampleSource = "/opt/tavlo";
// Long texts (file contents, a render preview) are cut in a sample: only their type counts.
constexpr size_t kSampleTextChars = 120;

// Integers, unsigned integers and floats are all "number", so a count of 1 in the sample accepts
// 2.5 in a run.
std::string kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        default:
            return "other";
    }
}

// Where `actual` differs in shape from `sample`: keys and JSON types, recursively; every
// element of an array has the shape of the sample's elements. One line per difference.
void shape_differences(const json& actual, const json& sample, const std::string& at,
                       std::vector<std::string>& out) {
    // One line is enough when the kinds differ: there are no common members to go down into, and
    // listing them as missing would only bury the cause.
    if (kind(actual) != kind(sample)) {
        out.push_back(at + ": " + kind(actual) + " where the sample has " + kind(sample));
        return;
    }
    if (sample.is_object()) {
        // This pass reports missing keys and goes down into the shared ones; the next one reports
        // keys the sample lacks. Lines therefore come in the sample's key order first, then the
        // extras.
        for (const auto& [key, value] : sample.items()) {
            if (!actual.contains(key)) {
                out.push_back(at + "." + key + ": missing");
            } else {
                shape_differences(actual.at(key), value, at + "." + key, out);
            }
        }
        // Only keys present on both sides are compared for order, so a key that was added or
        // dropped is not reported a second time as a change of order. The comparison works because
        // ordered_json keeps keys as they were inserted.
        std::vector<std::string> shared_in_actual;
        std::vector<std::string> shared_in_sample;
        for (const auto& [key, value] : actual.items()) {
            if (!sample.contains(key)) {
                out.push_back(at + "." + key + ": not in the sample");
            } else {
                shared_in_actual.push_back(key);
            }
        }
        for (const auto& [key, value] : sample.items()) {
            if (actual.contains(key)) shared_in_sample.push_back(key);
        }
        // The page reads names, but records keep a fixed key order that dumps and logs show.
        if (shared_in_actual != shared_in_sample) {
            out.push_back(at + ": keys in the order " + json(shared_in_actual).dump() +
                          " where the sample has " + json(shared_in_sample).dump());
        }
    } else if (sample.is_array()) {
        // An empty sample array says nothing about its elements, so an element in the result
        // cannot be checked and counts as a difference.
        if (sample.empty()) {
            if (!actual.empty()) out.push_back(at + ": elements where the sample shows none");
            return;
        }
        // Only the sample's first element is the model; later ones are not looked at. An empty
        // result array passes, since no element contradicts the sample.
        for (size_t i = 0; i < actual.size(); ++i) {
            shape_differences(actual[i], sample[0], at + "[" + std::to_string(i) + "]", out);
        }
    }
}

// Starts the path at "result", which is why differences read like "result.steps[0].d: string where
// the sample has null".
std::vector<std::string> shape_differences(const json& actual, const json& sample) {
    std::vector<std::string> out;
    shape_differences(actual, sample, "result", out);
    return out;
}

// The value as committed: this machine's temporary folder replaced, long texts cut.
json as_sample(const json& value, const std::string& home) {
    // Replacement comes before the cut, so a folder name lying across the limit is still found
    // whole. The home passed in must not be empty, because an empty string is found at every
    // position and the search would not end.
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (const auto& [from, to] : {std::pair<std::string, std::string>{home, kSampleHome},
                                       {kSourceDir.string(), kSampleSource}}) {
            // The search resumes behind the inserted text, so a replacement is never itself
            // searched and the loop moves on even if it contained the text being replaced.
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
                text.replace(at, from.size(), to);
                at += to.size();
            }
        }
        if (text.size() > kSampleTextChars) text.resize(kSampleTextChars);
        return text;
    }
    json out = value;
    if (value.is_structured()) {
        // For an object the iterator gives the values, so keys stay as they are even if they look
        // like paths.
        for (auto it = out.begin(); it != out.end(); ++it) *it = as_sample(*it, home);
    }
    return out;
}

// The first two cases differ from the sample in values, array length and number type only, and
// must give no lines. The others each change a key, a type or the order.
TEST(ShapeDifferences, NameEveryKeyAndTypeThatDiffers) {
    const json sample = json::parse(
        R"({"name": "x", "status": "ok", "steps": [{"n": 1, "d": null}], "doctor": {"c": true}})");
    struct Case {
        const char* actual;
        std::vector<std::string> differences;
    };
    const std::vector<Case> cases = {
        {R"({"name": "y", "status": "error", "steps": [], "doctor": {"c": false}})", {}},
        {R"({"name": "y", "status": "ok", "steps": [{"n": 2.5, "d": null}, {"n": 3, "d": null}],
            "doctor": {"c": true}})",
         {}},
        {R"({"step": "y", "status": "ok", "steps": [], "doctor": {"c": true}})",
         {"result.name: missing", "result.step: not in the sample"}},
        {R"({"name": "y", "status": 0, "steps": [{"n": 1, "d": "z"}], "doctor": {}})",
         {"result.status: number where the sample has string",
          "result.steps[0].d: string where the sample has null", "result.doctor.c: missing"}},
        {R"({"name": "y", "status": "ok", "steps": [{"n": 1, "d": null}, {"n": 1}],
            "doctor": null})",
         {"result.steps[1].d: missing", "result.doctor: null where the sample has object"}},
        {R"([])", {"result: array where the sample has object"}},
        {R"({"status": "ok", "name": "y", "steps": [], "doctor": {"c": true}})",
         {R"(result: keys in the order ["status","name","steps","doctor"] where the sample has )"
          R"(["name","status","steps","doctor"])"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actual);
        EXPECT_EQ(shape_differences(json::parse(c.actual), sample), c.differences);
    }
    // Kept apart from the table because it needs a sample of its own: an empty array.
    EXPECT_EQ(shape_differences(json::parse("[1]"), json::array()),
              std::vector<std::string>{"result: elements where the sample shows none"});
}

// The path inside a longer sentence and the strings inside an array show that replacing works
// anywhere in a text and at any depth. The 300 letters come back as 120, and the number is
// untouched.
TEST(SampleText, HidesTheTemporaryFolderAndCutsLongTexts) {
    const json value = {{"path", "/tmp/w-1/a/b.flp"},
                        {"list", {"/tmp/w-1", std::string(300, 'A')}},
                        {"tool", "from " + (kSourceDir / "dev/bin").string()},
                        {"n", 3}};
    const json expected = {{"path", "/home/producer/a/b.flp"},
                           {"list", {"/home/producer", std::string(kSampleTextChars, 'A')}},
                           {"tool", "from /opt/tavlo/dev/bin"},
                           {"n", 3}};
    EXPECT_EQ(as_sample(value, "/tmp/w-1"), expected);
}

// A private HOME with the studio stand-in open on the agent project and the companion tools
// found the way a producer's machine finds them once setup has run.
class NativeSamples : public ::testing::Test {
  protected:
    void SetUp() override {
        // The message found becomes the reason for the skip. It returns from SetUp before the
        // studio is started, so studio_ stays empty.
        if (auto found = testing::system_tool_in_the_way("ravik-doctor")) GTEST_SKIP() << *found;
        fs::create_directories(opener_bin());
        fs::create_symlink(kSourceDir / "dev" / "bin" / "xdg-open", opener_bin() / "xdg-open");
        // The words after the -c script become $0, $1 and $2: the interpreter, the script and the
        // project. Passed as quoted arguments, the spaces in the project's path survive. The shell
        // is there for the redirection to studio.log, and exec replaces it with the studio, so
        // pid() names the studio itself and the SIGTERM in TearDown reaches it.
        auto spawned = ChildProcess::spawn({
            .program = "/bin/sh",
            .args = {"-c", "exec \"$0\" \"$1\" serve --project \"$2\" >\"$HOME/studio.log\" 2>&1",
                     python(), (kSourceDir / "dev" / "studio" / "studio.py").string(),
                     agent_project().string()},
            .env = env(),
        });
        ASSERT_TRUE(spawned) << spawned.error();
        studio_.emplace(std::move(*spawned));
        // Holds the test back until the studio answers, for up to 30 seconds by its own option. It
        // gets the same environment as the studio, and if it fails the studio's log is the failure
        // message.
        auto ready =
            run_and_capture({.program = python(),
                             .args = {(kSourceDir / "dev" / "studio" / "studio.py").string(),
                                      "wait-ready", "--timeout", "30"},
                             .env = env()});
        ASSERT_TRUE(ready && ready->status.success()) << testing::read_file(home_ / "studio.log");
    }

    void TearDown() override {
        // TearDown runs after a skip or a fatal failure in SetUp too, when there may be no studio
        // to stop.
        if (!studio_) return;
        ::kill(studio_->pid(), SIGTERM);
        // The studio gets ten seconds to end on SIGTERM before it is killed outright.
        if (!testing::exits_within(*studio_, std::chrono::seconds(10))) (void)studio_->kill();
    }

    static std::string python() {
        return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    }
    fs::path opener_bin() const { return home_ / "opener-bin"; }
    fs::path agent_project() const {
        return home_ / "Documents" / "Image-Line" / "FL Studio" / "Projects" / "Ravik Agent.flp";
    }
    // Shared by the studio, its readiness check and the headless session, so that all three see
    // the same home. HOME and the XDG folders lie inside home_, which keeps the run away from the
    // settings of whoever runs the test.
    testing::HeadlessSession::Env env() const {
        return {{"HOME", home_.path().string()},
                {"PATH", opener_bin().string() + ":/usr/bin:/bin"},
                {"XDG_DATA_HOME", (home_ / "data").string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                {"TAVLO_INSTALL_SCRIPT",
                 (kSourceDir / "dev" / "bin" / "tavlo-dev-install.sh").string()},
                {"TAVLO_OPENER_LOG", (home_ / "opener.jsonl").string()},
                {"RAVIK_KERNEL_ROOT", (home_ / "kernel").string()}};
    }

    // Declared before studio_ and so destroyed after it: the folder outlives the process handle
    // that works in it.
    TempDir home_{"tavlo-samples"};
    std::optional<ChildProcess> studio_;
};

// Sends one request and waits for its reply; the events that arrive meanwhile are kept.
class Requests {
  public:
    explicit Requests(testing::HeadlessSession& session) : session_(session) {}

    // Returns a null value if sending fails or no line comes. The 120 seconds apply to each line,
    // not to the whole command, so a long setup may take more as long as its events keep arriving.
    json result(const std::string& command, const json& args = json::object()) {
        const int id = next_id_++;
        if (!session_.send(json{{"id", id}, {"command", command}, {"args", args}})) return nullptr;
        for (;;) {
            auto line = session_.next_line(std::chrono::seconds(120));
            if (!line) {
                ADD_FAILURE() << command << ": no reply";
                return nullptr;
            }
            if (line->contains("event")) {
                events_[(*line)["event"].get<std::string>()].push_back((*line)["payload"]);
                continue;
            }
            // A reply to another request is dropped; only the one carrying this call's id ends the
            // wait.
            if ((*line)["id"] != id) continue;
            // A refused command is recorded as a failure but does not stop the test. Without a
            // "result" member the caller gets null, which then differs in kind from a sample that
            // is an object.
            EXPECT_EQ((*line)["ok"], true) << command << ": " << line->dump();
            return line->value("result", json());
        }
    }

    // A name that never arrived gives an empty list, so callers check for that before taking
    // front().
    const std::vector<json>& events(const std::string& name) { return events_[name]; }

  private:
    testing::HeadlessSession& session_;
    int next_id_ = 1;
    std::map<std::string, std::vector<json>> events_;
};

// The steps depend on each other: setup comes first, the render supplies the audio file for the
// two steps after it, the checkpoint supplies the path to revert to, and the stored value is
// written before it is read.
TEST_F(NativeSamples, EveryRecordHasTheShapeOfItsSample) {
    testing::HeadlessSession session(env());
    ASSERT_NE(session.process(), nullptr);
    Requests requests(session);

    // Sample name -> the result this run got.
    std::map<std::string, json> results;
    results["run_one_click_setup"] = requests.result("run_one_click_setup");
    ASSERT_FALSE(requests.events("setup-progress").empty());
    // Only the first progress event is compared; the sample stands for the event's shape, not for
    // the sequence.
    results["setup-progress"] = requests.events("setup-progress").front();
    results["check_fl_doctor"] = requests.result("check_fl_doctor");

    const json run = requests.result("mcp_execute_run", {{"code", "print(fl.render(bars=1))"}});
    results["mcp_execute_run"] = run;
    // The path is used by the steps below, so the test stops here, showing the whole reply, rather
    // than failing later on a conversion.
    ASSERT_TRUE(run["render_wav_path"].is_string()) << run.dump();
    const fs::path rendered = run["render_wav_path"].get<std::string>();
    results["read_local_audio_base64"] =
        requests.result("read_local_audio_base64", {{"path", rendered.string()}});

    const fs::path samples = home_ / "Samples" / "Drums";
    fs::create_directories(samples);
    // Gives the folder a real audio file before it is added.
    fs::copy_file(rendered, samples / "kick.wav");
    results["manage_sample_folders"] =
        requests.result("manage_sample_folders", {{"action", "add"}, {"target", samples.string()}});

    const json checkpoint = requests.result("mcp_create_checkpoint", {{"turnLabel", "sample"}});
    results["mcp_create_checkpoint"] = checkpoint;
    // Checked before indexing: the object is const, and reading a missing key from it with [] is
    // not allowed.
    ASSERT_TRUE(checkpoint.contains("path")) << checkpoint.dump();
    results["mcp_revert_checkpoint"] =
        requests.result("mcp_revert_checkpoint", {{"checkpointPath", checkpoint["path"]}});

    results["auth_storage_set"] =
        requests.result("auth_storage_set", {{"key", "tavlo.auth.session"}, {"value", "{}"}});
    results["auth_storage_get"] =
        requests.result("auth_storage_get", {{"key", "tavlo.auth.session"}});
    results["start_oauth_loopback"] = requests.result("start_oauth_loopback");
    session.finish();

    // Only the variable's presence matters; what it is set to is not read.
    const bool writing = env_var("TAVLO_WRITE_NATIVE_SAMPLES").has_value();
    for (const auto& [name, result] : results) {
        SCOPED_TRACE(name);
        const fs::path file = kSamplesDir / (name + ".json");
        if (writing) {
            fs::create_directories(kSamplesDir);
            // The temporary folder is replaced before writing, so its name, which belongs to this
            // run, stays out of the committed file. Comparing needs no such step, because
            // as_sample changes the text of strings and never a kind or a key.
            testing::write_file(file, as_sample(result, home_.path().string()).dump(2) + "\n");
            continue;
        }
        const std::string text = testing::read_file(file);
        ASSERT_FALSE(text.empty()) << "no sample " << file;
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
        // failure can name the file.
        const json sample = json::parse(text, nullptr, false);
        ASSERT_FALSE(sample.is_discarded()) << file << " is not JSON";
        // A difference does not end the loop, so one run reports every record whose shape has
        // changed; a missing or unreadable sample does end it.
        EXPECT_EQ(shape_differences(result, sample), std::vector<std::string>{})
            << "the result was " << result.dump();
    }
}

}  // namespace
}  // namespace tavlo
