/*
 * Checks the harness in process with two made-up commands, then through the real binary. The first
 * test makes one command wait for the other's reply, which proves that requests overlap and that
 * replies are not held back to input order. WatchedOutput carries that signal: the harness writes
 * into it and the waiting command watches its text. Assertions look replies up by id wherever the
 * order is left to the threads.
 */
#include "shell/headless_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "base/test_support.h"

namespace tavlo {
namespace {

// json::parse throws on a malformed or empty line, so interleaved output fails the test here.
std::vector<json> parse_lines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
}

// An output stream that lets a test wait until some text has been written to it.
class WatchedOutput : public std::streambuf {
  public:
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }
    // Text written before the call counts too, because the predicate is tested first. The time
    // limit turns a harness that never answers into a failed test instead of a hang.
    bool wait_for_text(const std::string& needle) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30),
                            [&] { return text_.find(needle) != std::string::npos; });
    }

  protected:
    // No put area is set up, so single characters, such as the newline the harness adds with put,
    // arrive here.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) append(std::string(1, static_cast<char>(c)));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(std::string(s, static_cast<size_t>(n)));
        return n;
    }

  private:
    void append(const std::string& s) {
        std::lock_guard lock(m_);
        text_ += s;
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
};

TEST(HeadlessHarness, RepliesInCompletionOrderAndForwardsEvents) {
    WatchedOutput watched;
    std::ostream out(&watched);
    HeadlessHarness harness(out);
    auto emit = harness.event_sink();
    auto registry = std::make_shared<CommandRegistry>();
    // "slow" finishes only once the reply to "fast" has been written, so the second request
    // must be answered first.
    registry->add({.name = "slow",
                   .failure_prefix = "Slow failed: ",
                   .run = [&](const json&) -> CommandResult {
                       // The text matches the compact form that the harness dumps, with no space
                       // after the colon. It can show up before the line's newline is written; the
                       // emit below then waits for the harness's output lock.
                       if (!watched.wait_for_text(R"("id":"two")"))
                           return std::unexpected(std::string("fast never answered"));
                       emit("setup-progress", {{"line", "after fast"}});
                       return json("slow");
                   }});
    registry->add({.name = "fast",
                   .failure_prefix = "Fast failed: ",
                   .run = [&](const json&) -> CommandResult {
                       emit("setup-progress", {{"line", "from fast"}});
                       return json("fast");
                   }});
    Dispatcher dispatcher(registry);
    // Besides the two commands, the input has a request without args, a blank line that gets no
    // reply, an unknown command and a line that is not JSON.
    std::istringstream in(R"({"id": 1, "command": "slow", "args": {}})"
                          "\n"
                          R"({"id": "two", "command": "fast"})"
                          "\n\n"
                          R"({"id": 3, "command": "missing", "args": {}})"
                          "\nnot json\n"
                          // Null args are no args, as in the window.
                          R"({"id": 4, "command": "fast", "args": null})"
                          "\n");
    EXPECT_EQ(harness.run(in, dispatcher), 0);

    const std::string written = watched.text();
    const auto lines = parse_lines(written);
    // Five replies (ids 1, "two", 3, 4 and null) and three events: one from each of the two "fast"
    // runs and one from "slow".
    ASSERT_EQ(lines.size(), 8u) << written;
    std::vector<json> replies, events;
    for (const auto& l : lines) (l.contains("event") ? events : replies).push_back(l);
    ASSERT_EQ(events.size(), 3u);
    // "slow" emits only after the reply to "two", and that run of "fast" emitted before replying,
    // so the first event is certain.
    EXPECT_EQ(events[0], json({{"event", "setup-progress"}, {"payload", {{"line", "from fast"}}}}));
    // Request 4 runs "fast" again at no fixed point relative to "slow", so the remaining events
    // are counted, not matched by index.
    int after_fast = 0;
    for (const auto& e : events) after_fast += e["payload"]["line"] == "after fast" ? 1 : 0;
    EXPECT_EQ(after_fast, 1);
    ASSERT_EQ(replies.size(), 5u);
    // Failures that need no worker come first; then fast before slow.
    const auto pos = [&](const json& id) {
        // Events carry no id, and reading a missing key from a const json object is not allowed,
        // hence the contains test.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].contains("id") && lines[i]["id"] == id) return i;
        // A missing id gives a position past the end, so a lost reply to "two" fails the
        // comparison below.
        return lines.size();
    };
    EXPECT_LT(pos("two"), pos(1));
    const auto& slow = lines[pos(1)];
    EXPECT_EQ(slow, json({{"id", 1}, {"ok", true}, {"result", "slow"}}));
    EXPECT_EQ(lines[pos(3)]["ok"], false);
    EXPECT_EQ(lines[pos(3)]["error"], "Command missing not found");
    // A line that is not JSON has no id to echo, so its reply is found under null.
    EXPECT_EQ(lines[pos(nullptr)], json({{"id", nullptr},
                                         {"ok", false},
                                         {"error", "invalid command request: not JSON text"}}));
    EXPECT_EQ(lines[pos(4)], json({{"id", 4}, {"ok", true}, {"result", "fast"}}));
}

// The real binary: end of input after requests in flight, then a clean exit.
TEST(HeadlessHarness, BinaryAnswersAndExitsCleanlyAtEndOfInput) {
    const auto lines = testing::run_headless(
        {}, {{{"id", 7}, {"command", "set_always_on_top"}, {"args", {{"pinned", true}}}},
             {{"id", 8}, {"command", "set_always_on_top"}, {"args", json::object()}}});
    ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
    // The two replies may come in either order, so each is recognized by its id.
    for (const auto& l : lines) {
        EXPECT_EQ(l["ok"], false);
        if (l["id"] == 7) {
            EXPECT_EQ(
                l["error"],
                "Failed updating always-on-top window state: no window in the headless harness");
        } else {
            // Request 8 leaves the argument out; only its name is checked, which leaves the rest
            // of the wording free.
            EXPECT_NE(l["error"].get<std::string>().find("`pinned`"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tavlo
