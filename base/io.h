#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavlo {

// Owns one file descriptor and closes it when it leaves scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports the errno, which is where a late write-back failure shows.
    std::expected<void, int> close();

  private:
    int fd_ = -1;
};

// Descriptors are made close-on-exec with plain POSIX calls (no pipe2, accept4 or SOCK_CLOEXEC),
// which leaves a moment between creating one and marking it. Creation holds this lock shared and
// ChildProcess::spawn holds it exclusively while it starts a child, so no child ever inherits a
// descriptor in that moment: an inherited pipe end would keep its reader from seeing the end.
std::shared_mutex& descriptor_creation_lock();

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// The errno of the failing call in each.
std::expected<PipeEnds, int> make_pipe();
std::expected<UniqueFd, int> make_socket(int domain, int type);
std::expected<UniqueFd, int> accept_connection(int listener);

// Reads at most `count` bytes, retrying on EINTR: 0 at the end of the stream, or the errno.
std::expected<size_t, int> read_some(int fd, char* data, size_t count);

// Writes every byte, retrying on EINTR and short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace tavlo
