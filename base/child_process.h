#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo {

struct SpawnOptions {
    std::string program;  // a path, or a name looked up in the parent's PATH
    std::vector<std::string> args;
    // Applied on top of the inherited environment, in order; a later pair wins.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> working_dir;
    // Each stream is a pipe to us or /dev/null; a child never shares our own streams.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // The child leads a new process group, and ends with it: killing the child, or its own
    // exit, kills whatever it started and left in the group (a render, a helper), which would
    // otherwise outlive it and keep our pipes open.
    bool own_process_group = false;
};

// Exit of a child: the exit code, or the signal that ended it.
struct ExitStatus {
    int code = -1;
    int signal = 0;
    bool success() const { return signal == 0 && code == 0; }
    std::string describe() const;
};

// One child process started with posix_spawn. Owning: discarding a child that still runs
// kills and reaps it, so no zombie outlives its handle.
class ChildProcess {
  public:
    static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Pipe ends, -1 when not piped or already taken/closed.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    // Hands the descriptor to the caller, who then closes it.
    int take_stdin() { return std::exchange(stdin_fd_, -1); }
    int take_stdout() { return std::exchange(stdout_fd_, -1); }
    int take_stderr() { return std::exchange(stderr_fd_, -1); }
    void close_stdin();

    // Non-blocking: the exit status when the child has ended, nothing while it runs.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    std::expected<ExitStatus, std::string> wait();
    // SIGKILL, to the whole group when the child leads one; errors (already gone) are reported
    // but harmless.
    std::expected<void, std::string> kill();

  private:
    ChildProcess() = default;
    void release();
    void end_group();

    pid_t pid_ = -1;
    bool group_ = false;
    bool reaped_ = false;
    ExitStatus status_{};
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

struct CapturedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    // Set when the run was ended early: a stream outgrew the capture limit or the time limit
    // passed. The child was killed, and `out` and `err` hold what came before. Says which
    // program and why.
    std::optional<std::string> cut_short;
};

inline constexpr size_t kDefaultCaptureLimit = size_t{1} << 20;

// Runs a program to completion with stdin closed, capturing both output streams. A stream that
// grows past `max_bytes_per_stream`, or a run longer than `time_limit`, ends the run: the child
// is killed and `cut_short` says why. Once the child has exited, pipes held open by what it left
// running are read for a moment more, then given up. The error is for a child that cannot be
// started or waited for.
std::expected<CapturedOutput, std::string> run_and_capture(
    SpawnOptions options, size_t max_bytes_per_stream = kDefaultCaptureLimit,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Writes every byte, retrying on EINTR and short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// System error text for an errno value.
std::string system_error_text(int err);

// The value of an environment variable; unset and empty alike give nothing. Every variable
// the system reads goes through here.
std::optional<std::string> env_var(const char* name);

}  // namespace tavlo
