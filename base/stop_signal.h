#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavlo {

// Lets one thread stop another's blocking pipe I/O. A trigger makes a pipe readable, and every
// wait on the watched pipes polls it too, so a stop works even when the child never closes its
// output (a hung tool call, or a grandchild that keeps the pipes open).
class StopSignal {
  public:
    static std::expected<std::unique_ptr<StopSignal>, std::string> create();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();

    // Idempotent; safe from any thread.
    void trigger();
    bool triggered() const { return triggered_.load(std::memory_order_acquire); }
    // Readable once triggered.
    int fd() const { return read_fd_; }

  private:
    StopSignal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

    const int read_fd_;
    const int write_fd_;
    std::atomic<bool> triggered_{false};
};

// The error of a wait that a stop signal ended.
inline constexpr std::string_view kStoppedError = "stopped";

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or fails with kStoppedError once
// `stop` is triggered. Without a signal a wait for input returns at once: the read that
// follows blocks instead.
std::expected<void, std::string> wait_until_ready(int fd, short events, const StopSignal* stop);

}  // namespace tavlo
