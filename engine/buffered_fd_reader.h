#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace tavlo {

// Reads a pipe through a fixed buffer; owns and closes the descriptor.
class BufferedFdReader {
  public:
    static constexpr size_t kBufferSize = 8192;

    explicit BufferedFdReader(int fd);
    BufferedFdReader(const BufferedFdReader&) = delete;
    BufferedFdReader& operator=(const BufferedFdReader&) = delete;
    ~BufferedFdReader();

    // Bytes up to and including the next line feed (or up to the end of the stream);
    // empty only at the end of the stream.
    std::expected<std::string, std::string> read_line();
    // Exactly `count` bytes; a stream that ends earlier is an error.
    std::expected<std::string, std::string> read_exact(size_t count);

  private:
    // Refills the empty buffer; 0 at the end of the stream.
    std::expected<size_t, std::string> fill();

    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace tavlo
