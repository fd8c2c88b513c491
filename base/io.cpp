/*
 * Wraps the POSIX calls behind UniqueFd and the descriptor helpers, turning errno failures into
 * std::expected errors. The three creators follow one order: take descriptor_creation_lock()
 * shared, create, hand the number to a UniqueFd, then mark it close-on-exec before the lock is
 * released. read_some and write_all take no lock and only borrow their descriptor.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace tavlo {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<void, int> UniqueFd::close() {
    if (fd_ < 0) return {};
    // The member becomes -1 before the result is known, so the destructor cannot close the same
    // number again after a failure, when it may already belong to another descriptor.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno);
    return {};
}

std::shared_mutex& descriptor_creation_lock() {
    static std::shared_mutex lock;
    return lock;
}

namespace {

std::expected<void, int> set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // The old flags are read first so that setting FD_CLOEXEC keeps the others.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::expected<PipeEnds, int> make_pipe() {
    std::shared_lock lock(descriptor_creation_lock());
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(errno);
    // Both ends are owned before either is marked, so an early return from the loop closes both.
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const int fd : fds) {
        if (auto marked = set_close_on_exec(fd); !marked) return std::unexpected(marked.error());
    }
    return ends;
}

std::expected<UniqueFd, int> make_socket(int domain, int type) {
    std::shared_lock lock(descriptor_creation_lock());
    UniqueFd fd(::socket(domain, type, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (auto marked = set_close_on_exec(fd.get()); !marked) return std::unexpected(marked.error());
    return fd;
}

std::expected<UniqueFd, int> accept_connection(int listener) {
    std::shared_lock lock(descriptor_creation_lock());
    UniqueFd fd(::accept(listener, nullptr, nullptr));
    if (!fd.valid()) return std::unexpected(errno);
    if (auto marked = set_close_on_exec(fd.get()); !marked) return std::unexpected(marked.error());
    return fd;
}

std::expected<size_t, int> read_some(int fd, char* data, size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, data, count);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        // After a short write only the rest is retried: if 4 of 10 bytes went out, the view
        // shrinks to the last 6. An empty view makes no write call.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace tavlo
