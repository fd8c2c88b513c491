#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace tavlo {

class StopSignal;

// Reads a pipe through a fixed buffer; owns and closes the descriptor. Every read is bounded by
// its caller, so a peer that never sends a line feed costs at most what the caller asked for.
// The engine's framing and standard error and the installer's output all read through it; what
// each does with an overlong line or bytes that are not UTF-8 is its own policy.
class BufferedFdReader {
  public:
    static constexpr size_t kBufferSize = 8192;

    struct Line {
        std::string bytes;  // the line feed included, when it was reached
        bool cut = false;   // the line is longer than asked for; the rest of it is still unread
    };

    explicit BufferedFdReader(int fd);
    BufferedFdReader(const BufferedFdReader&) = delete;
    BufferedFdReader& operator=(const BufferedFdReader&) = delete;
    ~BufferedFdReader();

    // Bytes up to and including the next line feed (or up to the end of the stream), at most
    // `max_bytes` of them before the line feed; empty only at the end of the stream.
    std::expected<Line, std::string> read_line(size_t max_bytes);
    // Discards the rest of the current line, its line feed included.
    std::expected<void, std::string> skip_line();
    // Exactly `count` bytes; a stream that ends earlier is an error.
    std::expected<std::string, std::string> read_exact(size_t count);

    // While set, every wait for data also watches `stop` and fails with kStoppedError once it
    // is triggered.
    void set_stop(const StopSignal* stop) { stop_ = stop; }

  private:
    // Refills the empty buffer; 0 at the end of the stream.
    std::expected<size_t, std::string> fill();

    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    const StopSignal* stop_ = nullptr;
};

}  // namespace tavlo
