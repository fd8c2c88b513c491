/*
 * Keeps one running process per folder with two files in it: an flock on the first decides who
 * holds the place, and a unix socket beside it carries requests to that holder. A launch that gets
 * the lock replaces any old socket, listens, and returns an object whose thread answers peers
 * until the destructor stops it. A launch that finds the lock taken sends one fixed line and waits
 * for the fixed answer, retrying while nobody listens. The socket file is created and removed only
 * under the lock.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/io.h"
#include "base/path_text.h"
#include "base/system_error.h"

namespace tavlo {
namespace fs = std::filesystem;
namespace {

// Both ends compare these texts in full, newline included, so changing one stops a new launch from
// being understood by a process that is still running with the old text.
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kDone = "ok\n";
// How long a later launch waits for the first one: it may still be starting, or busy on its
// window thread for a moment.
constexpr auto kHandOverTimeout = std::chrono::seconds(10);
// Has to cover the holder's whole on_activate_ call, because serve() sends kDone only after it
// returns.
constexpr int kReplyTimeoutMs = 10'000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string failure(std::string_view what, const fs::path& path, int err) {
    return fmt::format("Failed {} {}: {}", what, path_text(path), system_error_text(err));
}

// sun_path must also hold the terminating zero: with the 108 bytes Linux gives it, a path of 107
// bytes fits and one of 108 is refused.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("The instance socket path {} is longer than {} bytes",
                                           path_text(path), sizeof(address.sun_path) - 1));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads until `want` arrived or the peer stopped; false on timeout or a different answer.
bool read_exactly(int fd, std::string_view want, int timeout_ms) {
    std::string got;
    while (got.size() < want.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[16];
        // Never asks for more than is still missing: with 4 of the 9 bytes of kActivate here, the
        // next read takes at most 5. So `got` cannot outgrow `want`, and a wrong text of the right
        // length is caught by the final comparison.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), want.size() - got.size()));
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == want;
}

// Only kNotListening leads to another try; kFailed ends the launch with the text left in `error`.
enum class Asked { kActivated, kNotListening, kFailed };

Asked ask_to_activate(const sockaddr_un& address, std::string& error) {
    auto made = make_socket(AF_UNIX, SOCK_STREAM);
    if (!made) {
        error = fmt::format("Failed creating a socket: {}", system_error_text(made.error()));
        return Asked::kFailed;
    }
    const UniqueFd sock = std::move(*made);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int err = errno;
        // ENOENT means there is no socket file, ECONNREFUSED that the file exists but nobody
        // listens on it, as between the holder's bind() and listen().
        if (err == ENOENT || err == ECONNREFUSED) return Asked::kNotListening;
        error = fmt::format("Failed reaching the running Tavlo at {}: {}", address.sun_path,
                            system_error_text(err));
        return Asked::kFailed;
    }
    if (auto written = write_all(sock.get(), kActivate); !written) {
        error = fmt::format("Failed asking the running Tavlo to come to the front: {}",
                            written.error());
        return Asked::kFailed;
    }
    if (!read_exactly(sock.get(), kDone, kReplyTimeoutMs)) {
        error = "The running Tavlo did not answer the request to come to the front";
        return Asked::kFailed;
    }
    return Asked::kActivated;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string>
SingleInstance::become_primary_or_activate(const fs::path& folder,
                                           std::function<void()> on_activate) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(failure("creating folder", folder, ec.value()));
    ::chmod(folder.c_str(), 0700);  // the socket answers anyone who can reach it
    const fs::path lock_path = folder / "instance.lock";
    const fs::path socket_path = folder / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());

    // Close-on-exec: a child still running after the sidebar quit must not keep its lock.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return std::unexpected(failure("opening", lock_path, errno));

    const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
    for (;;) {
        // The kernel drops an flock when the holder's descriptors for it are closed, also after a
        // crash, so a leftover lock file alone blocks nobody.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(failure("locking", lock_path, errno));
        std::string error;
        switch (ask_to_activate(*address, error)) {
            case Asked::kActivated:
                return std::unique_ptr<SingleInstance>();
            case Asked::kFailed:
                return std::unexpected(error);
            case Asked::kNotListening:
                break;  // the holder is starting, or just quit: try the lock again
        }
        // Checked after the attempt, so lock and socket are tried at least once; with pauses of 50
        // ms, 10 s allows at most about 200 rounds.
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(fmt::format("Another Tavlo holds {} but does not listen at {}",
                                               path_text(lock_path), path_text(socket_path)));
        std::this_thread::sleep_for(kRetryPause);
    }

    // Holding the lock: a socket file left here belongs to a process that is gone.
    ::unlink(socket_path.c_str());
    auto made = make_socket(AF_UNIX, SOCK_STREAM);
    if (!made) return std::unexpected(failure("creating", socket_path, made.error()));
    UniqueFd listener = std::move(*made);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return std::unexpected(failure("binding", socket_path, errno));
    if (::listen(listener.get(), 8) != 0)
        return std::unexpected(failure("listening on", socket_path, errno));
    auto stop_pipe = make_pipe();
    if (!stop_pipe)
        return std::unexpected(fmt::format("Failed creating the instance listener's pipe: {}",
                                           system_error_text(stop_pipe.error())));
    // From here the raw descriptors belong to the new object, whose destructor closes all four.
    int stop[2] = {stop_pipe->read.release(), stop_pipe->write.release()};
    return std::unique_ptr<SingleInstance>(new SingleInstance(
        lock.release(), listener.release(), stop, socket_path, std::move(on_activate)));
}

// The thread starts inside the initializer list, and serve() uses the descriptors and on_activate_
// straight away. Members are initialized in the order the class declares them, so listener_ has to
// stay the last one there.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd[2], fs::path socket_path,
                               std::function<void()> on_activate)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_read_fd_(stop_fd[0]),
      stop_write_fd_(stop_fd[1]),
      socket_path_(std::move(socket_path)),
      on_activate_(std::move(on_activate)),
      listener_([this] { serve(); }) {}

SingleInstance::~SingleInstance() {
    (void)::write(stop_write_fd_, "x", 1);
    // The byte in the pipe ends the unlimited poll() in serve(); only after the join has the
    // thread stopped using the descriptors closed below. A running on_activate_ is waited for too,
    // so it must not destroy this object or wait for the thread that does.
    listener_.join();
    // Gone before the lock is released, so the next holder never meets a live-looking socket.
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(stop_read_fd_);
    ::close(stop_write_fd_);
    ::close(lock_fd_);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over launches still in the queue.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        auto accepted = accept_connection(listen_fd_);
        if (!accepted) continue;
        UniqueFd peer = std::move(*accepted);
        // A peer that connects and says nothing costs its own wait, not the sidebar's.
        if (!read_exactly(peer.get(), kActivate, 2'000)) continue;
        // Runs before the answer, so a launch that reads kDone knows the callback has returned.
        // Peers are served one at a time; others wait in the listen queue meanwhile.
        on_activate_();
        (void)write_all(peer.get(), kDone);
    }
}

}  // namespace tavlo
