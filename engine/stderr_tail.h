#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// The most recent non-empty standard-error lines of an engine, oldest first. Shared between
// the thread that drains the stream and the requests that quote it in their errors.
class StderrTail {
  public:
    static constexpr size_t kMaxLines = 20;
    // Longer lines keep their start and a marker, so the tail quoted in an error stays small
    // however much one line holds.
    static constexpr size_t kMaxLineBytes = 2048;

    void append(std::string line);
    std::vector<std::string> lines() const;
    // The lines joined with " | ", or nothing when the tail is empty or poisoned.
    std::optional<std::string> joined() const;

    // Set by the reader when the stream has ended.
    void mark_finished();
    bool wait_finished(std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_changed_;
    std::deque<std::string> lines_;
    bool poisoned_ = false;  // an append failed half-way
    bool finished_ = false;
};

// Drains `fd` line by line into `tail` on a detached thread, which owns and closes `fd`. It
// reads to the end of the stream whatever arrives (bytes that are not UTF-8 become U+FFFD), so
// the engine never meets a closed or full pipe.
void start_stderr_reader(int fd, std::shared_ptr<StderrTail> tail);

}  // namespace tavlo
