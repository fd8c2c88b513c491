/*
 * Holds a JSON-RPC conversation with an engine over its standard input and output. A request is
 * encoded as one line and written to a non-blocking pipe, then messages are read until one carries
 * the request's id; both halves can be ended by a stop signal. Replies may come as plain lines or
 * behind a Content-Length header, and their size and shape are bounded before they are parsed. A
 * failed write or an unreadable stream sets broken_, while an error reported by the engine leaves
 * the connection usable.
 */
#include "engine/mcp_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/decimal.h"
#include "base/path_text.h"
#include "base/stop_signal.h"
#include "base/system_error.h"
#include "base/text.h"
#include "engine/bounded_json.h"
#include "engine/text_excerpt.h"

namespace tavlo {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The id of a message that may answer one of our requests.
std::optional<uint64_t> response_id(const nlohmann::json& message) {
    // Accepts the id as a number or as decimal text, so 7 and "7" both match request 7. Other
    // forms, negative numbers included, give nothing, as our own ids are unsigned.
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find("id");
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        const auto signed_id = it->get<int64_t>();
        if (signed_id < 0) return std::nullopt;
        return static_cast<uint64_t>(signed_id);
    }
    if (it->is_string()) {
        auto parsed = parse_unsigned_decimal(it->get_ref<const std::string&>());
        if (parsed) return *parsed;
    }
    return std::nullopt;
}

// An empty result means the end of the stream, because a blank line still holds its line feed.
// Callers must test for that before trimming, which makes the two look alike.
std::expected<std::string, std::string> read_text_line(BufferedFdReader& reader) {
    auto line = reader.read_line(kMaxEngineMessageBytes);
    if (!line) return std::unexpected(line.error());
    if (line->cut) {
        return std::unexpected(
            fmt::format("line longer than the limit of {} bytes", kMaxEngineMessageBytes));
    }
    if (!is_valid_utf8(line->bytes)) return std::unexpected(std::string(kNotUtf8));
    return std::move(line->bytes);
}

bool is_length_header(std::string_view line) {
    // "Content-Length:" has 15 characters; read_framed_body relies on this when it cuts the name
    // off with substr(15).
    return line.size() >= 15 &&
           (line.starts_with("Content-Length:") || line.starts_with("content-length:"));
}

// Points the reader at a stop signal for the length of one request.
class StopScope {
  public:
    StopScope(BufferedFdReader& reader, const StopSignal* stop) : reader_(reader) {
        reader_.set_stop(stop);
    }
    // The reader outlives the request, so it must not keep a pointer to a signal that belongs to
    // the caller.
    ~StopScope() { reader_.set_stop(nullptr); }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    BufferedFdReader& reader_;
};

}  // namespace

std::expected<std::string, std::string> encode_jsonrpc_line(const nlohmann::json& message) {
    try {
        // dump() without an indent puts the message on one line and escapes line feeds inside
        // strings, so the one added here is the only one and marks the end. It throws on strings
        // that are not valid UTF-8.
        std::string out = message.dump();
        out.push_back('\n');
        return out;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("Failed encoding JSON-RPC message: " + std::string(e.what()));
    }
}

std::expected<void, std::string> write_pipe(int fd, std::string_view bytes,
                                            const StopSignal* stop) {
    // Block SIGPIPE for this thread only; a SIGPIPE raised by our write stays pending and is
    // consumed below, unless one was already pending for someone else.
    sigset_t pipe_only;
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would end the whole
    // program; blocked, it leaves just the EPIPE error.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    std::expected<void, std::string> written;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            // A pipe may take part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The engine is not reading: wait for room, or for a stop.
            if (auto ready = wait_until_ready(fd, POLLOUT, stop); !ready) {
                written = std::unexpected(ready.error());
                break;
            }
        } else if (errno != EINTR) {
            written = std::unexpected(system_error_text(errno));
            break;
        }
    }

    if (!written && !was_pending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{0, 0};
            // Takes the pending SIGPIPE without waiting for one, and tries again if another signal
            // interrupts the call. It has to be gone before the old mask returns, or it would be
            // delivered then.
            while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// Takes over both descriptors: the destructor closes input_fd, and the reader closes output_fd.
McpConnection::McpConnection(int input_fd, int output_fd, std::shared_ptr<StderrTail> stderr_tail,
                             std::chrono::milliseconds stderr_grace)
    : input_fd_(input_fd),
      output_(output_fd),
      stderr_tail_(std::move(stderr_tail)),
      stderr_grace_(stderr_grace) {
    // Writes wait in poll, where a stop can end them, rather than inside write().
    if (input_fd_ >= 0) {
        const int flags = ::fcntl(input_fd_, F_GETFL);
        if (flags >= 0) ::fcntl(input_fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

McpConnection::~McpConnection() {
    if (input_fd_ >= 0) ::close(input_fd_);
}

std::expected<void, std::string> McpConnection::send_notification(std::string_view method,
                                                                  const nlohmann::json& params,
                                                                  const StopSignal* stop) {
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
    // Null or empty parameters are left out of the message altogether.
    if (!params.is_null() && !(params.is_object() && params.empty())) message["params"] = params;
    auto line = encode_jsonrpc_line(message);
    if (!line) return std::unexpected(line.error());
    if (auto written = write_pipe(input_fd_, *line, stop); !written) {
        // Part of the line may already be in the pipe, and a later message would be glued to it.
        broken_ = true;
        return std::unexpected(fmt::format("Failed writing notification {} to MCP stdin: {}",
                                           method, written.error()));
    }
    return {};
}

std::expected<nlohmann::json, std::string> McpConnection::send_request(std::string_view method,
                                                                       const nlohmann::json& params,
                                                                       const StopSignal* stop) {
    auto response = exchange(method, params, stop);
    if (!response) return std::unexpected(std::move(response.error().message));
    return std::move(*response);
}

std::expected<nlohmann::json, RequestFailure> McpConnection::exchange(std::string_view method,
                                                                      const nlohmann::json& params,
                                                                      const StopSignal* stop) {
    const uint64_t id = next_id_++;
    const nlohmann::json message = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto line = encode_jsonrpc_line(message);
    // Nothing was written yet, so the connection is not marked broken; false says that the engine
    // never got the request.
    if (!line) return std::unexpected(RequestFailure{line.error(), false});
    // A stop that came before the write is reported like a failed write, without sending the
    // request.
    auto written = stop && stop->triggered() ? std::unexpected(std::string(kStoppedError))
                                             : write_pipe(input_fd_, *line, stop);
    if (!written) {
        // Even a partial write never reaches the engine as a request: the line feed comes last.
        broken_ = true;
        return std::unexpected(RequestFailure{
            fmt::format("Failed writing request {} to MCP stdin: {}", method, written.error()),
            false});
    }
    // Set after the write, which watches the signal itself, and cleared on return by either path.
    StopScope scope(output_, stop);
    auto response = read_response(id, stop);
    if (!response) {
        return std::unexpected(RequestFailure{with_stderr_suffix(std::move(response.error()))});
    }
    return std::move(*response);
}

std::expected<nlohmann::json, std::string> McpConnection::read_response(uint64_t id,
                                                                        const StopSignal* stop) {
    // For failures that leave the position in the stream unknown: what follows could be the rest
    // of a bad message, so the connection must not be used again.
    auto fail = [this](std::string error) {
        broken_ = true;
        return std::unexpected(std::move(error));
    };
    for (;;) {
        auto line = read_text_line(output_);
        if (!line) return fail("Failed reading MCP stdout: " + line.error());
        if (line->empty()) {
            // The engine is gone; its last words on standard error are about to arrive.
            if (stderr_tail_ && !(stop && stop->triggered())) {
                stderr_tail_->wait_finished(stderr_grace_);
            }
            return fail("Local Ravik server closed stdout unexpectedly (EOF)");
        }
        const std::string_view trimmed = trim_unicode_white_space(*line);
        if (trimmed.empty()) continue;

        nlohmann::json message;
        if (is_length_header(trimmed)) {
            auto body = read_framed_body(trimmed);
            if (!body) return fail(std::move(body.error()));
            message = std::move(*body);
        } else if (trimmed.front() != '{') {
            // Skipping these lines lets an engine print plain text on standard output without
            // breaking the conversation.
            continue;  // banners and log output
        } else {
            auto parsed = parse_bounded_json(trimmed);
            if (!parsed) {
                return fail(fmt::format("Invalid JSON-RPC line '{}': {}", excerpt(trimmed),
                                        parsed.error()));
            }
            message = std::move(*parsed);
        }

        // An empty id never equals the number, so messages without a usable id are skipped here
        // too.
        if (response_id(message) != id) continue;  // notifications, stale responses, requests
        if (const auto error = message.find("error"); error != message.end()) {
            std::string text = "Unknown MCP JSON-RPC error";
            if (error->is_object()) {
                const auto msg = error->find("message");
                // The engine's own explanation: as much of it as of a standard-error line.
                if (msg != error->end() && msg->is_string()) {
                    text = excerpt(msg->get_ref<const std::string&>(), StderrTail::kMaxLineBytes);
                }
            }
            // A whole response: the conversation can go on.
            return std::unexpected("MCP server error: " + text);
        }
        // Moved out: a result can be megabytes, and the message is dropped right after.
        const auto result = message.find("result");
        // A response with neither error nor result counts as a success with a null value.
        return result == message.end() ? nlohmann::json(nullptr) : std::move(*result);
    }
}

std::expected<nlohmann::json, std::string> McpConnection::read_framed_body(
    std::string_view header_line) {
    const std::string_view value = trim_unicode_white_space(header_line.substr(15));
    auto length = parse_unsigned_decimal(value);
    if (!length) {
        return std::unexpected(fmt::format("Invalid Content-Length header '{}': {}",
                                           excerpt(header_line), length.error()));
    }
    // Further headers are read and ignored until the blank line that ends the block.
    for (;;) {
        auto header = read_text_line(output_);
        if (!header) return std::unexpected("Failed reading header terminator: " + header.error());
        if (header->empty())
            return std::unexpected(std::string("EOF inside Content-Length header block"));
        if (trim_unicode_white_space(*header).empty()) break;
    }
    // Checked before the body is read, so the announced number cannot decide how much memory is
    // taken: 16777216 passes, 16777217 is refused.
    if (*length > kMaxEngineMessageBytes) {
        return std::unexpected(fmt::format(
            "Failed reading Content-Length body: announced length {} exceeds the limit of {} bytes",
            *length, kMaxEngineMessageBytes));
    }
    auto body = output_.read_exact(static_cast<size_t>(*length));
    if (!body) return std::unexpected("Failed reading Content-Length body: " + body.error());
    auto parsed = parse_bounded_json(*body);
    if (!parsed)
        return std::unexpected("Invalid JSON-RPC payload in framed body: " + parsed.error());
    return parsed;
}

std::string McpConnection::with_stderr_suffix(std::string error) const {
    // Without a tail, or with nothing captured in it, the error stays as it is.
    if (!stderr_tail_) return error;
    if (auto joined = stderr_tail_->joined()) error += " (stderr: " + *joined + ")";
    return error;
}

}  // namespace tavlo
