#include "base/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "base/system_error.h"

namespace tavlo {

std::expected<std::unique_ptr<StopSignal>, std::string> StopSignal::create() {
    auto made = make_pipe();
    if (!made) {
        return std::unexpected("Failed creating a stop signal: " + system_error_text(made.error()));
    }
    return std::unique_ptr<StopSignal>(new StopSignal(made->read.release(), made->write.release()));
}

StopSignal::~StopSignal() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void StopSignal::trigger() {
    if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
    // One byte is never read back: the pipe stays readable for every later poll.
    const char byte = 1;
    while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
}

std::expected<void, std::string> wait_until_ready(int fd, short events, const StopSignal* stop) {
    if (stop == nullptr && events == POLLIN) return {};
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    for (;;) {
        if (stop && stop->triggered()) return std::unexpected(std::string(kStoppedError));
        const int n = ::poll(fds, stop ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (stop && fds[1].revents != 0) return std::unexpected(std::string(kStoppedError));
        // A hang-up or error also ends the wait: the read or write that follows reports it.
        if (fds[0].revents != 0) return {};
    }
}

}  // namespace tavlo
