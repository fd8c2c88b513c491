#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/buffered_fd_reader.h"

namespace tavlo {

// An installer's output as lines for the log. An overlong line arrives in pieces cut between
// characters; bytes that are not UTF-8 become U+FFFD. The pipe is drained to its end whatever
// it holds: a reader that gave up would close it, and the installer's next write would kill it
// with SIGPIPE in the middle of an install.
class InstallerLineReader {
  public:
    // A line longer than this reaches the log in pieces of at most this size, so a stream
    // without line breaks cannot grow one line without end.
    static constexpr size_t kMaxLineBytes = 4096;

    // Owns and closes `fd`.
    explicit InstallerLineReader(int fd) : reader_(fd) {}

    // The next line without its "\n" or "\r\n"; nothing at the end of the stream.
    std::expected<std::optional<std::string>, std::string> next();

  private:
    BufferedFdReader reader_;
    std::string carry_;  // the start of a character the last piece's cut split
};

}  // namespace tavlo
