#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/buffered_fd_reader.h"
#include "engine/stderr_tail.h"

namespace tavlo {

// Largest framed body accepted from an engine. Nothing legitimate comes close (a run result
// is a few KiB); a bigger announcement fails the request instead of exhausting memory.
inline constexpr size_t kMaxFramedBodyBytes = 64 * 1024 * 1024;

// Compact JSON with keys in ascending byte order, plus one line feed.
std::expected<std::string, std::string> encode_jsonrpc_line(const nlohmann::json& message);

// Writes all bytes to a pipe; a vanished reader yields EPIPE as an error, never a SIGPIPE.
std::expected<void, std::string> write_pipe(int fd, std::string_view bytes);

// The JSON-RPC 2.0 conversation with an engine over its standard input and output. Owns
// both descriptors. One caller at a time.
class McpConnection {
  public:
    McpConnection(int input_fd, int output_fd, std::shared_ptr<StderrTail> stderr_tail);
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;
    ~McpConnection();

    // Sends one request and waits, without a time limit, for the response carrying its id.
    // Returns its "result" (null when absent).
    std::expected<nlohmann::json, std::string> send_request(std::string_view method,
                                                            const nlohmann::json& params);
    std::expected<void, std::string> send_notification(std::string_view method,
                                                       const nlohmann::json& params);

    uint64_t next_id() const { return next_id_; }

  private:
    std::expected<nlohmann::json, std::string> read_response(uint64_t id);
    std::expected<nlohmann::json, std::string> read_framed_body(std::string_view header_line);
    std::string with_stderr_suffix(std::string error) const;

    int input_fd_;
    BufferedFdReader output_;
    std::shared_ptr<StderrTail> stderr_tail_;
    uint64_t next_id_ = 1;
};

}  // namespace tavlo
