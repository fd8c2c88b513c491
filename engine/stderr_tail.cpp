/*
 * Keeps the latest lines of a stream in a bounded queue that one detached thread fills and other
 * threads read. The reader cleans, shortens and appends lines, then marks the tail finished; a
 * caller that wants the final lines calls wait_finished before lines or joined. One mutex guards
 * the queue and both flags.
 */
#include "engine/stderr_tail.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "base/buffered_fd_reader.h"
#include "base/path_text.h"
#include "base/text.h"
#include "engine/text_excerpt.h"

namespace tavlo {

void StderrTail::append(std::string line) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
        if (lines_.size() >= kMaxLines) lines_.pop_front();
        lines_.push_back(std::move(line));
    } catch (...) {
        // The exception stops here, so the reader goes on draining; later appends are ignored and
        // joined gives nothing.
        poisoned_ = true;
    }
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::optional<std::string> StderrTail::joined() const {
    std::lock_guard lock(mutex_);
    if (poisoned_ || lines_.empty()) return std::nullopt;
    std::string out;
    for (const auto& line : lines_) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

void StderrTail::mark_finished() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_changed_.notify_all();
}

bool StderrTail::wait_finished(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a stream that has already ended returns at once.
    return finished_changed_.wait_for(lock, limit, [this] { return finished_; });
}

void start_stderr_reader(int fd, std::shared_ptr<StderrTail> tail) {
    auto drain = [fd, tail = std::move(tail)] {
        {
            BufferedFdReader reader(fd);
            for (;;) {
                // Three bytes over, so that the character at the limit arrives whole.
                auto line = reader.read_line(StderrTail::kMaxLineBytes + 3);
                if (!line || line->bytes.empty()) break;
                const std::string converted = lossy_utf8(line->bytes);
                const std::string_view text = trim_unicode_white_space(converted);
                // Both tests are needed: 2049 letters and a line feed fit the 2051-byte read
                // uncut, yet exceed 2048.
                if (line->cut || text.size() > StderrTail::kMaxLineBytes) {
                    tail->append(fmt::format("{}…[line cut at {} bytes]",
                                             utf8_prefix(text, StderrTail::kMaxLineBytes),
                                             StderrTail::kMaxLineBytes));
                    // Drop the rest of the line, or it would be appended as further lines.
                    if (line->cut && !reader.skip_line()) break;
                } else if (!text.empty()) {
                    tail->append(std::string(text));
                }
            }
        }
        // The reader is destroyed and the last append done before any waiter wakes.
        tail->mark_finished();
    };
    try {
        std::thread(std::move(drain)).detach();
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace tavlo
