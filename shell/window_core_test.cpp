/*
 * Checks WindowCore's command replies, drag events and event script without a real window.
 * Commands go through a real Dispatcher, and their answers come back as functions queued in a fake
 * backend, which the test runs itself and so plays the window's thread. Nothing is delivered until
 * the test runs that queue, which lets it tell an answer given too early from one that was posted.
 * Delayed work has a separate list, so a drag's settling time passes when the test says so,
 * without sleeping.
 */
#include "shell/window_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tavlo {
namespace {

// A window backend without a window: posted work waits until the test runs it, as it would
// wait for the window's thread.
class FakeBackend : public WindowBackend {
  public:
    // Called from the dispatcher's workers as well as from the test thread, hence the mutex and
    // the wake-up for run_next_post().
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        cv_.notify_all();
    }
    // Records the delay and keeps the function, but never waits: run_delayed() decides when the
    // time has passed.
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        delays.push_back(delay);
        delayed_.push_back(std::move(fn));
    }
    void emit(std::string_view event, const json& payload) override {
        std::lock_guard lock(mutex_);
        emitted.push_back({std::string(event), payload});
    }
    std::expected<void, std::string> set_keep_above(bool) override { return {}; }
    void present() override {}

    // Runs the next posted function once one is there.
    bool run_next_post() {
        std::unique_lock lock(mutex_);
        // The wait covers a worker that has not posted its answer yet; after 30 s the test fails
        // on the false result and does not hang.
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !posted_.empty(); }))
            return false;
        auto fn = std::move(posted_.front());
        posted_.pop_front();
        // Unlocked before the call because the function may post again, and this mutex cannot be
        // taken twice by one thread.
        lock.unlock();
        fn();
        return true;
    }
    void run_delayed() {
        // Moved out first, so that a function which schedules more work adds to an empty list and
        // not to the one being walked.
        auto run = std::move(delayed_);
        delayed_.clear();
        for (auto& fn : run) fn();
    }

    std::vector<PageEvent> emitted;
    std::vector<std::chrono::milliseconds> delays;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::function<void()>> delayed_;
};

std::shared_ptr<CommandRegistry> fixture_registry() {
    auto registry = std::make_shared<CommandRegistry>();
    // Returns its arguments as the result, so a test picks the reply's exact content and size
    // through the message it sends.
    registry->add({.name = "echo",
                   .failure_prefix = "Echo failed: ",
                   .run = [](const json& args) -> CommandResult { return args; }});
    // An attachment-like result with a long member, and bytes that are not UTF-8 in another.
    registry->add({.name = "attachment",
                   .failure_prefix = "Attachment failed: ",
                   .run = [](const json&) -> CommandResult {
                       // Sized for a limit of 16 bytes: the name has 8 and stays in place, while
                       // the 40 bytes of `base64` and the 22 of `note` (1 + 1 + 20) are both long.
                       return json{{"name", "loop.wav"},
                                   {"base64", std::string(40, 'Q')},
                                   {"note", "x\xFF" + std::string(20, 'y')}};
                   }});
    // Marked to run on the caller, where an answer could most easily arrive before
    // handle_command() returns; it has to go through post() all the same.
    registry->add({.name = "here",
                   .runs_on = RunsOn::Caller,
                   .failure_prefix = "Here failed: ",
                   .run = [](const json&) -> CommandResult { return json("here"); }});
    // The declared argument gives two failures from one command: without `why` the call is refused
    // before `run`, which can therefore read the key unchecked, and with it `run` returns that
    // text as the error.
    registry->add({.name = "fail",
                   .args = {{"why", ArgType::String}},
                   .failure_prefix = "Fail failed: ",
                   .run = [](const json& args) -> CommandResult {
                       return std::unexpected(args["why"].get<std::string>());
                   }});
    return registry;
}

const std::vector<EmbeddedAsset> kNoAssets;

// WindowCore keeps references to the backend and the dispatcher, so both are declared before it
// and outlive it. The folder test goes by a trailing slash, so the paths need not exist.
struct Fixture {
    FakeBackend backend;
    Dispatcher dispatcher{fixture_registry()};
    WindowCore core{backend, dispatcher, AssetServer(kNoAssets, "csp"),
                    [](const std::string& path) { return path.ends_with('/'); }};
};

TEST(WindowCore, AnswersEveryMessageOnTheWindowThreadOnce) {
    struct Case {
        const char* message;
        PageReply::Kind kind;
        const char* text;
    } cases[] = {
        {R"({"command":"echo","args":{"b":[1,"é"],"a":null}})", PageReply::Kind::kJson,
         R"({"b":[1,"é"],"a":null})"},
        {R"({"command":"echo","args":null})", PageReply::Kind::kJson, "{}"},
        {R"({"command":"echo"})", PageReply::Kind::kJson, "{}"},
        {R"({"command":"here","args":{}})", PageReply::Kind::kJson, R"("here")"},
        {R"({"command":"fail","args":{"why":"the studio is closed"}})", PageReply::Kind::kError,
         "the studio is closed"},
        {R"({"command":"fail","args":{}})", PageReply::Kind::kError,
         "invalid args `why` for command `fail`: missing required key"},
        {R"({"command":"echo","args":[]})", PageReply::Kind::kError,
         "invalid args for command echo: arguments must be a JSON object"},
        {R"({"command":"nope"})", PageReply::Kind::kError, "Command nope not found"},
        {"{", PageReply::Kind::kError, "invalid command request: not JSON text"},
        {R"({"args":{}})", PageReply::Kind::kError,
         "invalid command request: `command` must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new fixture for each case, so no queued function is carried over into the next one.
        Fixture f;
        std::vector<PageReply> replies;
        f.core.handle_command(c.message, [&](PageReply r) { replies.push_back(std::move(r)); });
        EXPECT_TRUE(replies.empty()) << "answered inside the message handler";
        ASSERT_TRUE(f.backend.run_next_post());
        // The worker may still be returning from the callback that posted the answer, and that
        // callback points into `core`, so the dispatcher goes idle before the fixture is
        // destroyed.
        f.dispatcher.wait_idle();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, c.kind);
        // Compared as text, not as parsed JSON: `b` has to stay ahead of `a`, and é stays
        // unescaped, unlike in the event script.
        EXPECT_EQ(replies[0].text, c.text);
    }
}

// In the first drag a drop follows the leave, so the leave's delayed function finds its ticket
// outdated and emits nothing. In the second no drop comes and the same function emits drag-leave.
// That makes five events with the focus event: enter, drop, enter, leave, focus.
TEST(WindowCore, ReportsALeaveOnlyOnceNoDropFollowed) {
    Fixture f;
    f.core.drag_motion(true);
    f.core.drag_paths({"/m/kick.wav", "/m/Drums/"});
    f.core.drag_leave();
    f.core.drag_drop();
    f.backend.run_delayed();
    f.core.drag_motion(true);
    f.core.drag_paths({"/m/kick.wav"});
    f.core.drag_leave();
    f.backend.run_delayed();
    f.core.window_focused();
    EXPECT_EQ(f.backend.delays, (std::vector<std::chrono::milliseconds>{
                                    DragTracker::kLeaveSettle, DragTracker::kLeaveSettle}));
    const json both = {{"paths", {"/m/kick.wav", "/m/Drums/"}}, {"folders", {"/m/Drums/"}}};
    // json::array() is spelled out because an empty {} would become null here, not an empty list.
    const json one = {{"paths", {"/m/kick.wav"}}, {"folders", json::array()}};
    ASSERT_EQ(f.backend.emitted.size(), 5u);
    const std::pair<const char*, json> want[] = {{"drag-enter", both},
                                                 {"drag-drop", both},
                                                 {"drag-enter", one},
                                                 {"drag-leave", one},
                                                 {"window-focus", json::object()}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(f.backend.emitted[i].event, want[i].first) << i;
        EXPECT_EQ(f.backend.emitted[i].payload, want[i].second) << i;
    }
}

TEST(WindowCore, EventScriptIsPlainAsciiWhateverThePayload) {
    const std::string script =
        shell_event_script("drag-drop", {{"paths", {"/m/\"Bässe\"\u2028</script>.wav"}}});
    EXPECT_EQ(
        script,
        R"(window.dispatchEvent(new CustomEvent("tavlo-shell-event", {detail: )"
        R"({"event":"drag-drop","payload":{"paths":["/m/\"B\u00e4sse\"\u2028</script>.wav"]}}}));)");
    // Text that is not UTF-8 (a path's raw bytes) is replaced, not a reason to drop the event.
    EXPECT_NE(shell_event_script("drag-drop", {{"paths", {"/m/\xff.wav"}}}).find(R"(\ufffd)"),
              std::string::npos);
}

}  // namespace
}  // namespace tavlo

namespace tavlo {
namespace {

// Uses a limit of 16 bytes in place of the default, so short texts already go through both forms
// of a held reply: the whole JSON text in pieces, and long members in pieces beside the rest.
TEST(WindowCore, HoldsALargeReplyForThePageToTakeInPieces) {
    FakeBackend backend;
    Dispatcher dispatcher{fixture_registry()};
    WindowCore core{backend, dispatcher, AssetServer(kNoAssets, "csp"),
                    [](const std::string&) { return false; }, 16};
    // The message is dumped and parsed again on its way, which matters for numbers: a literal 0 is
    // a signed integer in the json built here, but the parser makes it unsigned, as the check of
    // `id` and `index` demands.
    const auto send = [&](const json& message) {
        std::vector<PageReply> replies;
        core.handle_command(message.dump(), [&](PageReply r) { replies.push_back(std::move(r)); });
        EXPECT_TRUE(replies.empty()) << "answered inside the message handler";
        EXPECT_TRUE(backend.run_next_post());
        dispatcher.wait_idle();
        EXPECT_EQ(replies.size(), 1u);
        // ASSERT macros cannot be used in a lambda that returns a value, so a missing reply
        // becomes an error reply here and `replies[0]` is never read from an empty list.
        return replies.empty() ? PageReply{PageReply::Kind::kError, "no reply"} : replies[0];
    };

    // At the limit the reply is handed over whole.
    const json small = {{"a", "01234567"}};  // {"a":"01234567"}: 16 bytes
    const auto whole = send({{"command", "echo"}, {"args", small}});
    EXPECT_EQ(whole.kind, PageReply::Kind::kJson);
    EXPECT_EQ(whole.text, small.dump());

    // Works for a whole reply and for a single member, since both carry `id` and `count`. Asks for
    // the pieces in order from 0, as the page has to.
    const auto take = [&](const json& held) {
        std::string joined;
        for (uint64_t i = 0; i < held["count"].get<uint64_t>(); ++i) {
            const auto piece =
                send({{"command", "reply_part"}, {"args", {{"id", held["id"]}, {"index", i}}}});
            EXPECT_EQ(piece.kind, PageReply::Kind::kText) << piece.text;
            joined += piece.text;
        }
        return joined;
    };

    // Large with no long member: its JSON text in pieces.
    const json lines = {{"lines", {"one \xE2\x82\xAC", "two", "three", "four"}}};
    const auto as_text = send({{"command", "echo"}, {"args", lines}});
    ASSERT_EQ(as_text.kind, PageReply::Kind::kParts);
    EXPECT_EQ(json::parse(take(json::parse(as_text.text))), lines);

    // A long string member: its own text in pieces (not JSON), beside the rest; bytes that are
    // not UTF-8 become U+FFFD as the JSON writer would make them.
    const auto as_members = send({{"command", "attachment"}});
    ASSERT_EQ(as_members.kind, PageReply::Kind::kParts);
    const json held = json::parse(as_members.text);
    EXPECT_EQ(held["rest"], (json{{"name", "loop.wav"}, {"base64", ""}, {"note", ""}}));
    ASSERT_EQ(held["members"].size(), 2u);
    std::map<std::string, std::string> members;
    for (const auto& m : held["members"]) members[m["name"]] = take(m);
    EXPECT_EQ(members["base64"], std::string(40, 'Q'));
    // The one invalid byte has become the three bytes of U+FFFD, so the 22 bytes put in come out
    // as 24.
    EXPECT_EQ(members["note"], "x\xEF\xBF\xBD" + std::string(20, 'y'));
    // All pieces of this member were taken above, which ends its holding, so asking for piece 0
    // again must be refused.
    const auto gone = "reply " + held["members"][0]["id"].dump() + " is no longer held";

    struct Case {
        json args;
        std::string error;
    } refusals[] = {
        {{{"id", held["members"][0]["id"]}, {"index", 0}}, gone},
        {{{"id", 1}}, "reply_part needs a whole `id` and `index`"},
        {{{"id", -1}, {"index", 0}}, "reply_part needs a whole `id` and `index`"},
        {{{"id", "1"}, {"index", 0}}, "reply_part needs a whole `id` and `index`"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args.dump());
        const auto refused = send({{"command", "reply_part"}, {"args", c.args}});
        EXPECT_EQ(refused.kind, PageReply::Kind::kError);
        EXPECT_EQ(refused.text, c.error);
    }
}

}  // namespace
}  // namespace tavlo
