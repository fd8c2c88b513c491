#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/buffered_fd_reader.h"
#include "engine/stderr_tail.h"

namespace tavlo {

class StopSignal;

// Longest line, and longest framed body, read from an engine. Its largest legitimate message
// is a run result whose printed output may reach a few MiB; 16 MiB leaves room for that,
// while one message, and what the parser may build from it (bounded_json.h), stays within what
// the application can spare. Anything longer fails the request instead of growing without end.
inline constexpr size_t kMaxEngineMessageBytes = 16 * 1024 * 1024;

// How long an end of output waits for the engine's last standard-error lines to be drained, so
// that the error quotes what the engine said before it went away. A dead engine's pipe closes
// at once; only an engine whose output ends before it exits makes this wait at all.
inline constexpr std::chrono::milliseconds kStderrDrainGrace{500};

// Compact JSON with keys in ascending byte order, plus one line feed.
std::expected<std::string, std::string> encode_jsonrpc_line(const nlohmann::json& message);

// Writes all bytes to a pipe; a vanished reader yields EPIPE as an error, never a SIGPIPE. A
// full pipe is waited on, and the wait ends with kStoppedError when `stop` is triggered.
std::expected<void, std::string> write_pipe(int fd, std::string_view bytes,
                                            const StopSignal* stop = nullptr);

struct RequestFailure {
    std::string message;
    // False when the request was never written whole, so the engine cannot have acted on it.
    bool delivered = true;
};

// The JSON-RPC 2.0 conversation with an engine over its standard input and output. Owns
// both descriptors. One caller at a time.
class McpConnection {
  public:
    McpConnection(int input_fd, int output_fd, std::shared_ptr<StderrTail> stderr_tail,
                  std::chrono::milliseconds stderr_grace = kStderrDrainGrace);
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;
    ~McpConnection();

    // Sends one request and waits, without a time limit, for the response carrying its id.
    // Returns its "result" (null when absent). A triggered `stop` ends the wait.
    std::expected<nlohmann::json, RequestFailure> exchange(std::string_view method,
                                                           const nlohmann::json& params,
                                                           const StopSignal* stop = nullptr);
    std::expected<nlohmann::json, std::string> send_request(std::string_view method,
                                                            const nlohmann::json& params,
                                                            const StopSignal* stop = nullptr);
    std::expected<void, std::string> send_notification(std::string_view method,
                                                       const nlohmann::json& params,
                                                       const StopSignal* stop = nullptr);

    uint64_t next_id() const { return next_id_; }
    // Set by every failure except an error response: the stream may then be cut in the middle
    // of a message, so the conversation cannot go on.
    bool broken() const { return broken_; }

  private:
    std::expected<nlohmann::json, std::string> read_response(uint64_t id, const StopSignal* stop);
    std::expected<nlohmann::json, std::string> read_framed_body(std::string_view header_line);
    std::string with_stderr_suffix(std::string error) const;

    int input_fd_;
    BufferedFdReader output_;
    std::shared_ptr<StderrTail> stderr_tail_;
    std::chrono::milliseconds stderr_grace_;
    uint64_t next_id_ = 1;
    bool broken_ = false;
};

}  // namespace tavlo
