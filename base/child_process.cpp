/*
 * Starts child processes with posix_spawn, owns each through a move-only handle, and can run a
 * program to its end while collecting its output. spawn() prepares pipes, environment and
 * arguments, then gives the parent's pipe ends and the pid to a ChildProcess. The pid may be
 * signalled only until the child is reaped, and `reaped_` is what kill(), wait(), try_wait() and
 * release() share to keep to that. For a group leader the order is fixed: see that it exited, kill
 * its group, then reap it. run_and_capture() combines these: spawn, close stdin, poll both
 * outputs, wait.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace tavlo {

std::string system_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    // `VAR= tavlo` is how a shell clears a variable: every reader treats it as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Copied, because the text getenv() points at may change with a later change to the
    // environment.
    return std::string(value);
}

std::string ExitStatus::describe() const {
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit status: {}", code);
}

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // Close-on-exec so that children spawned concurrently by other threads never inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{fds[0], fds[1]};
}

// Resets the descriptor to -1, so closing twice does nothing and cannot hit a number since reused
// for another file.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Exactly one field tells the story: `exit 3` gives code 3 and signal 0, a SIGKILL gives signal 9
// and leaves code at -1.
ExitStatus decode_status(int raw) {
    ExitStatus st;
    if (WIFEXITED(raw)) {
        st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
    }
    return st;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    Pipe in, out, err;
    // Usable at any stage of a failed start: pipes not opened yet still hold -1 and are skipped.
    auto cleanup = [&] {
        close_fd(in.read), close_fd(in.write), close_fd(out.read), close_fd(out.write);
        close_fd(err.read), close_fd(err.write);
    };
    // Returns an errno value, or 0 for success. An unwanted pipe also gives 0 and keeps its -1
    // ends, which later become the handle's "not piped" descriptors.
    auto open_pipe = [&](bool wanted, Pipe& p) -> int {
        if (!wanted) return 0;
        auto made = make_pipe();
        if (!made) return made.error();
        p = *made;
        return 0;
    };
    if (int e = open_pipe(options.pipe_stdin, in); e != 0)
        return cleanup(), std::unexpected(system_error_text(e));
    if (int e = open_pipe(options.pipe_stdout, out); e != 0)
        return cleanup(), std::unexpected(system_error_text(e));
    if (int e = open_pipe(options.pipe_stderr, err); e != 0)
        return cleanup(), std::unexpected(system_error_text(e));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A stream we do not pipe goes to /dev/null, never to ours: our standard output carries the
    // headless harness's replies, which a child's printing would forge, and our standard input
    // its requests, which a child's reading would swallow.
    auto connect = [&](bool piped, int pipe_end, int target, int null_mode) {
        if (piped) {
            // The duplicate made by dup2 does not inherit close-on-exec, so the child keeps the
            // target while the original pipe ends close at exec.
            posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
        }
    };
    connect(options.pipe_stdin, in.read, STDIN_FILENO, O_RDONLY);
    connect(options.pipe_stdout, out.write, STDOUT_FILENO, O_WRONLY);
    connect(options.pipe_stderr, err.write, STDERR_FILENO, O_WRONLY);
    std::string cwd;
    if (options.working_dir) {
        cwd = options.working_dir->string();
        // The change happens in the child, before the exec, so a relative program path containing
        // a slash is resolved from this directory.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    // Child environment: inherited, then the overrides in order.
    std::map<std::string, std::string> env_map;
    std::vector<std::string> order;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        // Splits at the first '=', so a value may contain more of them.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        if (!env_map.contains(key)) order.push_back(key);
        env_map[key] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.env) {
        if (!env_map.contains(key)) order.push_back(key);
        env_map[key] = value;
    }
    std::vector<std::string> env_entries;
    env_entries.reserve(order.size());
    for (const auto& key : order) env_entries.push_back(key + "=" + env_map[key]);
    // These point into the strings of `env_entries`, so they are collected only once that vector
    // is complete; growing it afterwards could move the strings. The null pointer marks the end.
    std::vector<char*> envp;
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage;
    // By convention the program's own name comes first, as argv[0], ahead of the caller's
    // arguments.
    argv_storage.push_back(options.program);
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Default signal dispositions in the child, whatever the parent ignores (e.g. SIGPIPE).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The signal mask survives an exec too: without this, signals blocked in the calling thread
    // would stay blocked in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        // Group 0 means "the child's own pid", which is why -pid_ later names the group.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, static_cast<short>(flags));

    pid_t pid = -1;
    const bool has_slash = options.program.find('/') != std::string::npos;
    const int rc = has_slash ? posix_spawn(&pid, options.program.c_str(), &actions, &attr,
                                           argv.data(), envp.data())
                             : posix_spawnp(&pid, options.program.c_str(), &actions, &attr,
                                            argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself; errno is not the place to look.
    if (rc != 0) {
        cleanup();
        return std::unexpected(system_error_text(rc));
    }
    // The child has its own copies now. Keeping the write ends here would mean our reads never see
    // end of file, even after the child exits.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);

    ChildProcess child;
    child.pid_ = pid;
    child.group_ = options.own_process_group;
    child.stdin_fd_ = in.write;
    child.stdout_fd_ = out.read;
    child.stderr_fd_ = err.read;
    return child;
}

// The members' default initialisers run first, so the assignment's release() finds pid_ -1 and
// nothing to close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten. The source is
        // then left with -1 everywhere, so its destructor does nothing.
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        group_ = std::exchange(other.group_, false);
        status_ = other.status_;
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    // Killing comes first, or wait() would block until the child chose to end. A moved-from handle
    // has pid_ -1 and skips both.
    if (pid_ > 0 && !reaped_) {
        (void)kill();
        (void)wait();
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = -1;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    if (reaped_) return status_;
    if (group_) {
        // Looked at without reaping: until it is reaped, the leader's id still names its group.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return std::unexpected(system_error_text(errno));
        // With WNOHANG, a child still running leaves si_pid at the zero set above.
        if (info.si_pid == 0) return std::optional<ExitStatus>{};
        end_group();
    }
    int raw = 0;
    // For a group leader this reaps at once, as its exit was seen above; for other children it is
    // the actual check.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return std::unexpected(system_error_text(errno));
    reaped_ = true;
    status_ = decode_status(raw);
    return status_;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
    if (reaped_) return status_;
    if (group_) {
        siginfo_t info{};
        int r;
        do {
            // Blocks until the leader exits but leaves it unreaped, so end_group() can still use
            // its id.
            r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        if (r != 0) return std::unexpected(system_error_text(errno));
        end_group();
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(system_error_text(errno));
    reaped_ = true;
    status_ = decode_status(raw);
    return status_;
}

// Only while the leader is not yet reaped: after that its id may name someone else's group.
void ChildProcess::end_group() { (void)::kill(-pid_, SIGKILL); }

std::expected<void, std::string> ChildProcess::kill() {
    // The pid check matters as much as the other: kill() with -1 would signal every process we are
    // permitted to signal.
    if (reaped_ || pid_ <= 0) return std::unexpected(std::string("process already reaped"));
    if (::kill(group_ ? -pid_ : pid_, SIGKILL) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        // A short write leaves the rest in `bytes` for the next round; empty input succeeds
        // without a call.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<CapturedOutput, std::string> run_and_capture(
    SpawnOptions options, size_t max_bytes_per_stream,
    std::optional<std::chrono::milliseconds> time_limit) {
    using Clock = std::chrono::steady_clock;
    // Whatever the child started may keep our pipes open after it has exited; its output is
    // complete by then, so waiting on for the pipes' end would hang on someone else's process.
    constexpr auto kPipeGraceAfterExit = std::chrono::milliseconds(1000);
    // How often a child whose pipes stay open is checked for having exited.
    constexpr auto kExitCheckInterval = std::chrono::milliseconds(100);

    // An empty standard input: the child must never read the parent's (the harness's requests).
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    const auto started = Clock::now();
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) return std::unexpected(spawned.error());
    ChildProcess& child = *spawned;
    // Closing the only write end makes the child read end of file at once.
    child.close_stdin();
    CapturedOutput captured;
    // Drain both pipes together so that neither can fill up and stall the child.
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    const char* names[2] = {"standard output", "standard error"};
    int open_count = 2;
    std::optional<Clock::time_point> exited_at;
    char buf[8192];
    while (open_count > 0) {
        const auto now = Clock::now();
        if (exited_at && now - *exited_at >= kPipeGraceAfterExit) break;
        Clock::duration wait = kExitCheckInterval;
        if (time_limit) {
            if (now - started >= *time_limit) {
                captured.cut_short =
                    fmt::format("{} did not finish within {:g} s", options.program,
                                std::chrono::duration<double>(*time_limit).count());
                (void)child.kill();
                break;
            }
            // Shortens the sleep so the limit is not overshot: 250 ms into a 300 ms limit, poll
            // waits 50 ms, not 100.
            wait = std::min<Clock::duration>(wait, *time_limit - (now - started));
        }
        if (exited_at)
            wait = std::min<Clock::duration>(wait, kPipeGraceAfterExit - (now - *exited_at));
        // Rounded up, since a remainder under 1 ms would otherwise become a zero timeout and spin.
        const int ready = ::poll(
            fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (ready == 0) {
            // Reached only when both pipes were quiet for the whole wait. Once the exit is seen,
            // the grace period starts; for a group leader, try_wait() has also killed the rest of
            // its group.
            if (!exited_at) {
                auto status = child.try_wait();
                if (!status) return std::unexpected(status.error());
                if (*status) exited_at = Clock::now();
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors. Any event leads to a read, as a hang-up may
            // arrive without POLLIN.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // Checked before appending, so a chunk that would pass the limit is dropped whole;
                // reaching the limit exactly is allowed.
                if (sinks[i]->size() + static_cast<size_t>(n) > max_bytes_per_stream) {
                    captured.cut_short =
                        fmt::format("{} printed more than {} bytes on {}", options.program,
                                    max_bytes_per_stream, names[i]);
                    (void)child.kill();
                    // The break leaves only the inner loop; the zero count ends the outer one.
                    open_count = 0;
                    break;
                }
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Only stops the polling; the handle still owns the descriptor and closes it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Reaps the child, killed or not, or returns the status stored when try_wait() already did.
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    captured.status = *status;
    return captured;
}

}  // namespace tavlo
