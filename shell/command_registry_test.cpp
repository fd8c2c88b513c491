/*
 * Drives the registry and dispatcher with small commands made up for each test, and once with the
 * full registry the application builds. Most tests send a request through dispatch_and_wait and
 * look at the reply, so validation, the job and the error texts are checked together. The tests on
 * long-running and inline commands call dispatch directly, because they need to see which thread
 * runs a job or what happens while others are still busy.
 */
#include "shell/command_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/mcp_manager.h"
#include "shell/commands.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

using testing::dispatch_and_wait;

// Replies with the arguments it was given, so a test sees both that the job ran and what reached
// it. It keeps the default of running on a worker.
CommandDefinition echo_command(std::string name, std::vector<ArgSpec> args) {
    return {.name = std::move(name),
            .args = std::move(args),
            .failure_prefix = "Echo task failed: ",
            .run = [](const json& a) -> CommandResult { return a; }};
}

// One row is a probe command with a single argument of this type under the key k, and whether its
// job may run.
struct ArgCase {
    const char* label;
    ArgType type;
    // The whole argument object: the braces {{"k", 1}} build {"k": 1}, while json::object() stands
    // for a missing key.
    json args;
    bool accepted;
};

TEST(CommandRegistry, ValidatesArgumentsBeforeAnyWork) {
    // The port rows sit on both sides of each limit: 0 and 65535 pass, -1 and 65536 do not. 8080.0
    // is refused although it is a whole number, because JSON stores it as a floating-point value.
    const ArgCase cases[] = {
        {"string ok", ArgType::String, {{"k", "x"}}, true},
        {"string missing", ArgType::String, json::object(), false},
        {"string given number", ArgType::String, {{"k", 1}}, false},
        {"string given null", ArgType::String, {{"k", nullptr}}, false},
        {"bool ok", ArgType::Boolean, {{"k", false}}, true},
        {"bool given string", ArgType::Boolean, {{"k", "true"}}, false},
        {"bool given 1", ArgType::Boolean, {{"k", 1}}, false},
        {"nullable null", ArgType::StringOrNull, {{"k", nullptr}}, true},
        {"nullable missing", ArgType::StringOrNull, json::object(), true},
        {"nullable number", ArgType::StringOrNull, {{"k", 3}}, false},
        {"port 0", ArgType::Port, {{"k", 0}}, true},
        {"port 65535", ArgType::Port, {{"k", 65535}}, true},
        {"port 65536", ArgType::Port, {{"k", 65536}}, false},
        {"port 70000", ArgType::Port, {{"k", 70000}}, false},
        {"port -1", ArgType::Port, {{"k", -1}}, false},
        {"port 8080.0", ArgType::Port, {{"k", 8080.0}}, false},
        {"port as text", ArgType::Port, {{"k", "8080"}}, false},
        {"port missing", ArgType::Port, json::object(), false},
        {"path ok", ArgType::Path, {{"k", "/a/b.wav"}}, true},
        {"path missing", ArgType::Path, json::object(), false},
        {"path given null", ArgType::Path, {{"k", nullptr}}, false},
        {"path with NUL", ArgType::Path, {{"k", std::string("/p/secrets.txt\0.mp3", 20)}}, false},
        {"path only NUL", ArgType::Path, {{"k", std::string(1, '\0')}}, false},
        {"nullable path null", ArgType::PathOrNull, {{"k", nullptr}}, true},
        {"nullable path missing", ArgType::PathOrNull, json::object(), true},
        {"nullable path ok", ArgType::PathOrNull, {{"k", "/music"}}, true},
        {"nullable path number", ArgType::PathOrNull, {{"k", 1}}, false},
        {"nullable path with NUL", ArgType::PathOrNull, {{"k", std::string("/m\0x", 4)}}, false},
    };
    for (const auto& c : cases) {
        // Atomic because the job counts on a worker thread while the test reads here. Each row
        // gets a new counter and registry, so one row cannot affect the next.
        std::atomic<int> runs{0};
        auto registry = std::make_shared<CommandRegistry>();
        registry->add({.name = "probe",
                       .args = {{"k", c.type}},
                       .failure_prefix = "Probe failed: ",
                       .run = [&](const json&) -> CommandResult {
                           ++runs;
                           return json("ran");
                       }});
        Dispatcher dispatcher(registry);
        auto result = dispatch_and_wait(dispatcher, "probe", c.args);
        EXPECT_EQ(result.has_value(), c.accepted) << c.label;
        if (!c.accepted) {
            // The count tells a refusal by validation from a job that ran and then failed. The
            // error must also name both the command and the key.
            EXPECT_EQ(runs.load(), 0) << c.label;
            EXPECT_NE(result.error().find("probe"), std::string::npos)
                << c.label << ": " << result.error();
            EXPECT_NE(result.error().find("`k`"), std::string::npos)
                << c.label << ": " << result.error();
        }
    }
}

// Every path argument of every command, in the registry both the window and the headless
// harness dispatch through: a NUL is refused before the command's work touches a file.
TEST(CommandRegistry, PathArgumentsWithNulAreRefusedInEveryCommand) {
    // The engine manager is supplied because the engine commands are registered only when it is
    // set, and their paths must be covered too.
    auto registry = build_registry({.mcp = std::make_shared<McpManager>()});
    Dispatcher dispatcher(registry);
    // Counted so that the test cannot pass by finding no path arguments to try.
    size_t path_args = 0;
    for (const auto& name : registry->names()) {
        for (const auto& spec : registry->find(name)->args) {
            if (spec.type != ArgType::Path && spec.type != ArgType::PathOrNull) continue;
            ++path_args;
            // Every other argument well formed, so the NUL is the only thing to refuse.
            json args = json::object();
            // The argument under test gets a valid value here as well and is overwritten after the
            // loop.
            for (const auto& other : registry->find(name)->args) {
                switch (other.type) {
                    case ArgType::Boolean:
                        args[other.key] = false;
                        break;
                    case ArgType::Port:
                        args[other.key] = 1;
                        break;
                    case ArgType::StringOrNull:
                    // Null is accepted for both optional types, so it cannot cause a refusal of
                    // its own.
                    case ArgType::PathOrNull:
                        args[other.key] = nullptr;
                        break;
                    // Covers String and Path, so a command's other required path is valid while
                    // this one is tested.
                    default:
                        args[other.key] = "x";
                        break;
                }
            }
            // The length is given because a plain C string would end at the NUL: 13 characters of
            // path, the NUL and 4 of suffix make 18.
            args[spec.key] = std::string("/etc/hostname\0.flp", 18);
            auto result = dispatch_and_wait(dispatcher, name, args);
            ASSERT_FALSE(result) << name;
            // The exact text matters: it proves that this argument was refused, and for its NUL,
            // not for some other mismatch.
            EXPECT_EQ(result.error(), fmt::format("invalid args `{}` for command `{}`: the path "
                                                  "contains a NUL character",
                                                  spec.key, name));
        }
    }
    // read_local_audio_base64 path, reveal_render_file path, mcp_revert_checkpoint and
    // restore_checkpoint checkpointPath, manage_sample_folders target, and the projectPath of
    // list_checkpoints and the three conversation commands.
    EXPECT_EQ(path_args, 9u);
    // Arguments that name files are typed as paths, so none can slip past the check.
    for (const auto& name : registry->names()) {
        for (const auto& spec : registry->find(name)->args) {
            const bool names_a_file = spec.key == "path" || spec.key == "checkpointPath" ||
                                      spec.key == "target" || spec.key == "projectPath";
            // Works in both directions: one of these keys typed as a plain string fails, and so
            // does a path type under a key not listed above. A new path argument with another name
            // has to be added to the list.
            EXPECT_EQ(names_a_file, spec.type == ArgType::Path || spec.type == ArgType::PathOrNull)
                << name << " " << spec.key;
        }
    }
}

// The command's row is empty, so no argument check could refuse the array; only the test for an
// object, made before the row is read, can.
TEST(CommandRegistry, NonObjectArgumentsAreRejected) {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(echo_command("echo", {}));
    Dispatcher dispatcher(registry);
    auto result = dispatch_and_wait(dispatcher, "echo", json::array());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("echo"), std::string::npos);
}

// With an empty registry the lookup fails before validation, so the arguments play no part in the
// reply.
TEST(CommandRegistry, UnregisteredCommandIsRefused) {
    Dispatcher dispatcher(std::make_shared<CommandRegistry>());
    auto result = dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "print(1)"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command mcp_execute_run not found");
}

// The second registration must throw and not replace the first or be ignored.
TEST(CommandRegistry, DuplicateRegistrationIsAProgrammingError) {
    CommandRegistry registry;
    registry.add(echo_command("echo", {}));
    EXPECT_THROW(registry.add(echo_command("echo", {})), std::logic_error);
}

// All three commands go through one dispatcher in turn, so the last reply shows that two failed
// jobs did not stop it from serving more.
TEST(CommandRegistry, JobThatThrowsRejectsWithPrefixAndDispatchGoesOn) {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(
        {.name = "boom",
         .failure_prefix = "MCP run task failed: ",
         .run = [](const json&) -> CommandResult { throw std::runtime_error("worker exploded"); }});
    // An int is not a std::exception, so this reaches the catch-all handler, which has no message
    // to quote.
    registry->add({.name = "weird",
                   .failure_prefix = "Doctor task failed: ",
                   .run = [](const json&) -> CommandResult { throw 42; }});
    registry->add(echo_command("echo", {{"v", ArgType::String}}));
    Dispatcher dispatcher(registry);

    auto boom = dispatch_and_wait(dispatcher, "boom", json::object());
    ASSERT_FALSE(boom);
    EXPECT_EQ(boom.error(), "MCP run task failed: worker exploded");

    auto weird = dispatch_and_wait(dispatcher, "weird", json::object());
    ASSERT_FALSE(weird);
    EXPECT_TRUE(weird.error().starts_with("Doctor task failed: ")) << weird.error();
    // The reply must say something after the prefix even though the thrown value carries no text.
    EXPECT_GT(weird.error().size(), std::string("Doctor task failed: ").size());

    auto echo = dispatch_and_wait(dispatcher, "echo", {{"v", "still alive"}});
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["v"], "still alive");
}

// A returned error is the command's own answer. The prefix "X: " belongs to exceptions and must
// not appear in it.
TEST(CommandRegistry, ErrorStringsPassThroughUnchanged) {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(
        {.name = "fails", .failure_prefix = "X: ", .run = [](const json&) -> CommandResult {
             return std::unexpected(std::string("Plain: error"));
         }});
    Dispatcher dispatcher(registry);
    auto result = dispatch_and_wait(dispatcher, "fails", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Plain: error");
}

// Two jobs that block until released must not stop a third one from completing.
TEST(CommandRegistry, LongCommandsDoNotStarveOthers) {
    // The mutex guards both release and started, which the two long jobs share with the test.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int started = 0;
    auto registry = std::make_shared<CommandRegistry>();
    registry->add({.name = "long",
                   .failure_prefix = "Long failed: ",
                   .run = [&](const json&) -> CommandResult {
                       std::unique_lock lock(m);
                       ++started;
                       cv.notify_all();
                       // Waiting gives up the mutex, so the second long job can enter and the test
                       // can read the count while the first is held here.
                       cv.wait(lock, [&] { return release; });
                       return json("long done");
                   }});
    registry->add(echo_command("quick", {}));
    Dispatcher dispatcher(registry);

    std::promise<CommandResult> first, second;
    auto first_done = first.get_future();
    auto second_done = second.get_future();
    dispatcher.dispatch("long", json::object(),
                        [&](CommandResult r) { first.set_value(std::move(r)); });
    dispatcher.dispatch("long", json::object(),
                        [&](CommandResult r) { second.set_value(std::move(r)); });
    {
        std::unique_lock lock(m);
        // Continues only once both jobs are inside their wait or about to enter it. The predicate
        // also covers notifications sent before the test began waiting, and the time limit matters
        // only when a job fails to start.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }))
            << "both long commands must be running at once";
    }
    // Both long jobs still occupy their threads, so this reply can only come if the pool gives the
    // third job another one.
    auto quick = dispatch_and_wait(dispatcher, "quick", json::object());
    EXPECT_TRUE(quick.has_value());
    // A wait of zero seconds only looks: the first job must still be pending, or the quick reply
    // would prove nothing.
    EXPECT_EQ(first_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    {
        std::lock_guard lock(m);
        // Set under the mutex, so a job cannot check the old value, miss the notification and then
        // sleep for good.
        release = true;
    }
    // Both jobs wait on the same condition variable, so waking just one would leave the other
    // blocked.
    cv.notify_all();
    EXPECT_EQ(*first_done.get(), "long done");
    EXPECT_EQ(*second_done.get(), "long done");
}

// The job records its thread without any locking, which is fine only because a Caller command runs
// on the test's own thread.
TEST(CommandRegistry, CallerCommandsRunInline) {
    auto registry = std::make_shared<CommandRegistry>();
    const auto caller = std::this_thread::get_id();
    std::thread::id seen;
    registry->add(
        {.name = "inline", .runs_on = RunsOn::Caller, .run = [&](const json&) -> CommandResult {
             seen = std::this_thread::get_id();
             return json(true);
         }});
    Dispatcher dispatcher(registry);
    bool done = false;
    dispatcher.dispatch("inline", json::object(), [&](CommandResult r) { done = r.has_value(); });
    // Checked right after dispatch returns and with no waiting, so the completion must have run
    // inside the call.
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, caller);
}

}  // namespace
}  // namespace tavlo
