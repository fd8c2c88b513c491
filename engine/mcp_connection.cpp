#include "engine/mcp_connection.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "base/child_process.h"
#include "base/path_text.h"
#include "base/text.h"

namespace tavlo {
namespace {

// How long an end of output waits for the engine's last standard-error lines to be drained,
// so that the error quotes what the engine said before it went away.
constexpr std::chrono::milliseconds kStderrDrainGrace{500};

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Unsigned decimal with an optional leading "+".
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::unexpected(std::string("number too large to fit in target type"));
        }
        value = value * 10 + digit;
    }
    return value;
}

// The id of a message that may answer one of our requests.
std::optional<uint64_t> response_id(const nlohmann::json& message) {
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
        auto parsed = parse_unsigned(it->get_ref<const std::string&>());
        if (parsed) return *parsed;
    }
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> read_text_line(BufferedFdReader& reader) {
    auto line = reader.read_line();
    if (line && !is_valid_utf8(*line)) return std::unexpected(std::string(kNotUtf8));
    return line;
}

bool is_length_header(std::string_view line) {
    return line.size() >= 15 &&
           (line.starts_with("Content-Length:") || line.starts_with("content-length:"));
}

}  // namespace

std::expected<std::string, std::string> encode_jsonrpc_line(const nlohmann::json& message) {
    try {
        std::string out = message.dump();
        out.push_back('\n');
        return out;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("Failed encoding JSON-RPC message: " + std::string(e.what()));
    }
}

std::expected<void, std::string> write_pipe(int fd, std::string_view bytes) {
    // Block SIGPIPE for this thread only; a SIGPIPE raised by our write stays pending and is
    // consumed below, unless one was already pending for someone else.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    auto written = write_all(fd, bytes);

    if (!written && !was_pending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

McpConnection::McpConnection(int input_fd, int output_fd, std::shared_ptr<StderrTail> stderr_tail)
    : input_fd_(input_fd), output_(output_fd), stderr_tail_(std::move(stderr_tail)) {}

McpConnection::~McpConnection() {
    if (input_fd_ >= 0) ::close(input_fd_);
}

std::expected<void, std::string> McpConnection::send_notification(std::string_view method,
                                                                  const nlohmann::json& params) {
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null() && !(params.is_object() && params.empty())) message["params"] = params;
    auto line = encode_jsonrpc_line(message);
    if (!line) return std::unexpected(line.error());
    if (auto written = write_pipe(input_fd_, *line); !written) {
        return std::unexpected(fmt::format("Failed writing notification {} to MCP stdin: {}",
                                           method, written.error()));
    }
    return {};
}

std::expected<nlohmann::json, std::string> McpConnection::send_request(
    std::string_view method, const nlohmann::json& params) {
    const uint64_t id = next_id_++;
    const nlohmann::json message = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto line = encode_jsonrpc_line(message);
    if (!line) return std::unexpected(line.error());
    if (auto written = write_pipe(input_fd_, *line); !written) {
        return std::unexpected(
            fmt::format("Failed writing request {} to MCP stdin: {}", method, written.error()));
    }
    auto response = read_response(id);
    if (!response) return std::unexpected(with_stderr_suffix(std::move(response.error())));
    return response;
}

std::expected<nlohmann::json, std::string> McpConnection::read_response(uint64_t id) {
    for (;;) {
        auto line = read_text_line(output_);
        if (!line) return std::unexpected("Failed reading MCP stdout: " + line.error());
        if (line->empty()) {
            // The engine is gone; its last words on standard error are about to arrive.
            if (stderr_tail_) stderr_tail_->wait_finished(kStderrDrainGrace);
            return std::unexpected(
                std::string("Local Ravik server closed stdout unexpectedly (EOF)"));
        }
        const std::string_view trimmed = trim_unicode_white_space(*line);
        if (trimmed.empty()) continue;

        nlohmann::json message;
        if (is_length_header(trimmed)) {
            auto body = read_framed_body(trimmed);
            if (!body) return std::unexpected(body.error());
            message = std::move(*body);
        } else if (trimmed.front() != '{') {
            continue;  // banners and log output
        } else {
            auto parsed = parse_json(trimmed);
            if (!parsed) {
                return std::unexpected(
                    fmt::format("Invalid JSON-RPC line '{}': {}", trimmed, parsed.error()));
            }
            message = std::move(*parsed);
        }

        if (response_id(message) != id) continue;  // notifications, stale responses, requests
        if (const auto error = message.find("error"); error != message.end()) {
            std::string text = "Unknown MCP JSON-RPC error";
            if (error->is_object()) {
                const auto msg = error->find("message");
                if (msg != error->end() && msg->is_string()) text = msg->get<std::string>();
            }
            return std::unexpected("MCP server error: " + text);
        }
        // Moved out: a result can be megabytes, and the message is dropped right after.
        const auto result = message.find("result");
        return result == message.end() ? nlohmann::json(nullptr) : std::move(*result);
    }
}

std::expected<nlohmann::json, std::string> McpConnection::read_framed_body(
    std::string_view header_line) {
    const std::string_view value = trim_unicode_white_space(header_line.substr(15));
    auto length = parse_unsigned(value);
    if (!length) {
        return std::unexpected(
            fmt::format("Invalid Content-Length header '{}': {}", header_line, length.error()));
    }
    for (;;) {
        auto header = read_text_line(output_);
        if (!header) return std::unexpected("Failed reading header terminator: " + header.error());
        if (header->empty())
            return std::unexpected(std::string("EOF inside Content-Length header block"));
        if (trim_unicode_white_space(*header).empty()) break;
    }
    if (*length > kMaxFramedBodyBytes) {
        return std::unexpected(fmt::format(
            "Failed reading Content-Length body: announced length {} exceeds the limit of {} bytes",
            *length, kMaxFramedBodyBytes));
    }
    auto body = output_.read_exact(static_cast<size_t>(*length));
    if (!body) return std::unexpected("Failed reading Content-Length body: " + body.error());
    auto parsed = parse_json(*body);
    if (!parsed)
        return std::unexpected("Invalid JSON-RPC payload in framed body: " + parsed.error());
    return parsed;
}

std::string McpConnection::with_stderr_suffix(std::string error) const {
    if (!stderr_tail_) return error;
    if (auto joined = stderr_tail_->joined()) error += " (stderr: " + *joined + ")";
    return error;
}

}  // namespace tavlo
