#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "base/scoped_env.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

TEST(EnvVar, EmptyCountsAsUnset) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> read;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" ", " "},
        {"/x", "/x"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        c.value ? env.set("TAVLO_TEST_VARIABLE", *c.value) : env.unset("TAVLO_TEST_VARIABLE");
        EXPECT_EQ(env_var("TAVLO_TEST_VARIABLE"), c.read) << c.value.value_or("(unset)");
    }
}

// Points one of our own standard streams somewhere else for a scope.
class RedirectedFd {
  public:
    RedirectedFd(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) {
        std::fflush(nullptr);
        ::dup2(replacement, fd_);
    }
    ~RedirectedFd() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

  private:
    int fd_;
    int saved_;
};

// A child whose streams are not piped to us reads and writes /dev/null, never our own streams
// (in the headless harness they carry the requests and the replies).
TEST(ChildProcess, UnpipedStreamsNeverReachOurs) {
    testing::TempDir dir;
    const auto ours = dir / "our-output";
    const auto got = dir / "child-input";
    const int out_fd = ::open(ours.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    int in_pipe[2];
    ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    const std::string request = "{\"id\":1,\"command\":\"x\"}\n";
    ASSERT_TRUE(write_all(in_pipe[1], request));
    ::close(in_pipe[1]);
    {
        RedirectedFd in(STDIN_FILENO, in_pipe[0]);
        RedirectedFd out(STDOUT_FILENO, out_fd);
        RedirectedFd err(STDERR_FILENO, out_fd);
        auto child = ChildProcess::spawn(
            {.program = "/bin/sh",
             .args = {"-c", "cat > \"$0\"; echo '{\"id\":1,\"ok\":true}'; echo forged >&2",
                      got.string()}});
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait();
        ASSERT_TRUE(status && status->success());
    }
    ::close(out_fd);
    EXPECT_EQ(testing::read_file(ours), "");
    EXPECT_EQ(testing::read_file(got), "");
    // The request is still there for us to read.
    char buf[64];
    EXPECT_EQ(::read(in_pipe[0], buf, sizeof buf), static_cast<ssize_t>(request.size()));
    ::close(in_pipe[0]);
}

// What a child leaves running may hold its pipes open for long after it exited: the capture
// ends with the child all the same (and, in its own group, ends what it left).
TEST(RunAndCapture, PipesHeldByWhatTheChildLeftAreNotWaitedFor) {
    for (const bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "own group" : "shared group");
        const SpawnOptions options{.program = "/bin/sh",
                                   .args = {"-c", "sleep 600 & echo $!; echo done >&2"},
                                   .own_process_group = own_group};
        auto running = std::async(std::launch::async, [&] { return run_and_capture(options); });
        ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the capture waited for the child's leftover";
        auto captured = running.get();
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_TRUE(captured->status.success()) << captured->status.describe();
        EXPECT_EQ(captured->err, "done\n");
        EXPECT_EQ(captured->cut_short, std::nullopt);
        const pid_t left = std::stoi(captured->out);
        if (own_group) {
            EXPECT_TRUE(testing::wait_until([&] { return testing::process_has_exited(left); }));
        } else {
            EXPECT_FALSE(testing::process_has_exited(left)) << "nothing held the pipe";
        }
        ::kill(left, SIGKILL);
    }
}

// A child that never finishes is stopped at the time limit, short and realistic alike, and
// not before it.
TEST(RunAndCapture, TimeLimitStopsAHungChild) {
    struct Case {
        std::chrono::milliseconds limit;
        const char* message;
    } cases[] = {
        {std::chrono::milliseconds(300), "/bin/sh did not finish within 0.3 s"},
        {std::chrono::milliseconds(1500), "/bin/sh did not finish within 1.5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const SpawnOptions options{.program = "/bin/sh",
                                   .args = {"-c", "echo partial; exec sleep 600"},
                                   .own_process_group = true};
        const auto started = std::chrono::steady_clock::now();
        auto running =
            std::async(std::launch::async, [&] { return run_and_capture(options, 4096, c.limit); });
        ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.limit);
        auto captured = running.get();
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->cut_short, c.message);
        EXPECT_EQ(captured->out, "partial\n");
        EXPECT_EQ(captured->status.signal, SIGKILL);
    }
}

// A captured stream that outgrows its limit stops the child, even one that never ends.
TEST(RunAndCapture, OutputBeyondTheLimitStopsTheChild) {
    auto endless = run_and_capture({.program = "/usr/bin/yes"}, 4096);
    ASSERT_TRUE(endless) << endless.error();
    EXPECT_EQ(endless->cut_short, "/usr/bin/yes printed more than 4096 bytes on standard output");
    EXPECT_FALSE(endless->status.success());
    EXPECT_LE(endless->out.size(), 4096u);

    const SpawnOptions to_stderr{.program = "/bin/sh",
                                 .args = {"-c", "head -c 5000 /dev/zero >&2; echo done"}};
    auto over = run_and_capture(to_stderr, 4096);
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ(over->cut_short, "/bin/sh printed more than 4096 bytes on standard error");
    auto within = run_and_capture(to_stderr, 5000);
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->cut_short, std::nullopt);
    EXPECT_EQ(within->err.size(), 5000u);
    EXPECT_EQ(within->out, "done\n");
}

// The first line a child prints on its piped standard output.
std::string first_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// A child leading its own group takes what it started with it, whether it is killed or ends on
// its own; without a group of its own, what it started outlives it.
TEST(ChildProcess, OwnGroupEndsWhatTheChildStarted) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool own_group;
        bool killed;
    } cases[] = {
        {"killed", true, true},
        {"ends on its own", true, false},
        {"killed, sharing our group", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A helper that holds none of our pipes, so only its group can end it.
        const std::string script = std::string("sleep 600 </dev/null >/dev/null 2>&1 & echo $!; ") +
                                   (c.killed ? "wait" : "exit 0");
        auto child = ChildProcess::spawn({.program = "/bin/sh",
                                          .args = {"-c", script},
                                          .pipe_stdout = true,
                                          .own_process_group = c.own_group});
        ASSERT_TRUE(child) << child.error();
        const pid_t helper = std::stoi(first_line(child->stdout_fd()));
        ASSERT_GT(helper, 0);
        if (c.killed) {
            ASSERT_TRUE(child->kill());
        }
        ASSERT_TRUE(testing::exits_within(*child, 20s));
        if (c.own_group) {
            EXPECT_TRUE(testing::wait_until([&] { return testing::process_has_exited(helper); }));
        } else {
            EXPECT_FALSE(testing::process_has_exited(helper));
            ::kill(helper, SIGKILL);
        }
    }
}

}  // namespace
}  // namespace tavlo
