/*
 * Serves lines and exact byte counts from a descriptor through one buffer. The unread bytes are
 * those from pos_ up to end_, and they carry over between calls, so line and counted reads can be
 * mixed without losing data. The readers call fill() only when that range is empty, because it
 * overwrites the buffer from the start. After a cut line, call skip_line() to reach the next one;
 * another read_line() would return the remainder.
 */
#include "base/buffered_fd_reader.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/stop_signal.h"
#include "base/system_error.h"

namespace tavlo {

BufferedFdReader::BufferedFdReader(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

BufferedFdReader::~BufferedFdReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, std::string> BufferedFdReader::fill() {
    if (auto ready = wait_until_ready(fd_, POLLIN, stop_); !ready) {
        return std::unexpected(ready.error());
    }
    for (;;) {
        // A read may return fewer bytes than the buffer holds; callers loop until they have
        // enough. Zero leaves the range empty and signals the end.
        const ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
        if (n >= 0) {
            pos_ = 0;
            end_ = static_cast<size_t>(n);
            return end_;
        }
        // A signal that interrupts the read before data arrives is no failure, so the read is
        // retried.
        if (errno != EINTR) return std::unexpected(system_error_text(errno));
    }
}

std::expected<BufferedFdReader::Line, std::string> BufferedFdReader::read_line(size_t max_bytes) {
    Line line;
    for (;;) {
        if (pos_ == end_) {
            auto got = fill();
            if (!got) return std::unexpected(got.error());
            // A final line without a line feed is returned as it stands, with cut still false.
            if (*got == 0) return line;
        }
        const char* start = buffer_.get() + pos_;
        const size_t available = end_ - pos_;
        const void* newline = std::memchr(start, '\n', available);
        const size_t content =
            newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) : available;
        const size_t room = max_bytes - line.bytes.size();
        // The line feed is outside the limit: with max_bytes 3, "abc\n" is returned whole, while
        // "abcd\n" gives "abc" with cut set and leaves "d\n" unread. Exactly 3 buffered bytes
        // without a line feed are not cut yet, since the next fill may begin with one.
        if (content > room) {
            line.bytes.append(start, room);
            pos_ += room;
            line.cut = true;
            return line;
        }
        const size_t take = newline ? content + 1 : content;
        line.bytes.append(start, take);
        pos_ += take;
        if (newline) return line;
    }
}

std::expected<void, std::string> BufferedFdReader::skip_line() {
    for (;;) {
        if (pos_ == end_) {
            auto got = fill();
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return {};
        }
        const char* start = buffer_.get() + pos_;
        if (const void* newline = std::memchr(start, '\n', end_ - pos_)) {
            pos_ += static_cast<size_t>(static_cast<const char*>(newline) - start) + 1;
            return {};
        }
        // No line feed in the buffer, so all of it belongs to this line and is dropped before
        // refilling.
        pos_ = end_;
    }
}

std::expected<std::string, std::string> BufferedFdReader::read_exact(size_t count) {
    std::string out;
    // Grows with the data that really arrives, so an announced size costs nothing up front.
    out.reserve(std::min(count, kBufferSize));
    while (out.size() < count) {
        if (pos_ == end_) {
            auto got = fill();
            if (!got) return std::unexpected(got.error());
            if (*got == 0) {
                return std::unexpected(fmt::format("unexpected end of stream after {} of {} bytes",
                                                   out.size(), count));
            }
        }
        // Capping at the bytes still wanted leaves whatever follows them buffered for the next
        // call.
        const size_t take = std::min(end_ - pos_, count - out.size());
        out.append(buffer_.get() + pos_, take);
        pos_ += take;
    }
    return out;
}

}  // namespace tavlo
