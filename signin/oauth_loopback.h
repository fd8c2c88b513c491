#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavlo {

// A browser sign-in in progress: where the receiver listens and the value the callback must echo.
struct OAuthLoopbackHandle {
    uint16_t port = 0;
    std::string state;  // 32 lowercase hex digits
};

void to_json(json& out, const OAuthLoopbackHandle& handle);

// The receiver's time limits. Only tests change them.
struct LoopbackTimeouts {
    // For one whole request on a connection, from its accept until the request is read, and
    // again for writing the answer: a client cannot stretch it by trickling bytes.
    std::chrono::milliseconds io = std::chrono::seconds(3);
    // How long the listener lives after it starts, whatever its connections are doing.
    std::chrono::milliseconds listen = std::chrono::seconds(180);
};

// Connections one listener serves at once; a new one beyond this drops the oldest still
// sending its request, so idle or slow local clients cannot shut the browser out.
inline constexpr std::size_t kMaxLoopbackConnections = 8;

// Most bytes of a request looked at: reading stops once the buffer holds more than this.
inline constexpr std::size_t kMaxLoopbackRequestBytes = 32767;

inline constexpr std::chrono::milliseconds kLoopbackAwaitTimeout = std::chrono::seconds(180);

// Most pending (started, not yet awaited) receivers kept; abandoned sign-ins are forgotten
// beyond that.
inline constexpr std::size_t kMaxPendingReceivers = 8;

// Binds 127.0.0.1 on an ephemeral port, registers the receiver and starts its listener thread.
std::expected<OAuthLoopbackHandle, std::string> start_oauth_loopback_sync(
    const LoopbackTimeouts& timeouts = {});

// Takes the receiver out of the registry and waits for its token: the token, or nothing when
// the receiver is unknown, the wait timed out or the listener stopped without one.
std::expected<std::optional<std::string>, std::string> await_oauth_loopback_sync(
    uint16_t port, std::string_view state, std::chrono::milliseconds wait = kLoopbackAwaitTimeout);

// How far the bytes received on a connection have come.
enum class LoopbackRequestProgress {
    kIncomplete,  // more may come
    kComplete,    // headers ended and the announced body arrived, or the size bound was reached
    kOversized,   // no end of headers within the size bound: drop without an answer
};
LoopbackRequestProgress loopback_request_progress(std::string_view received);

// What to do with a request: the bytes to answer with (none: close without an answer) and
// the token it delivered with the expected state, if any.
struct LoopbackAnswer {
    std::optional<std::string> response;
    std::optional<std::string> token;
};

// Answers the bytes received on one connection, whole or cut short by a time-out or the end
// of the stream. Without the end of the headers there is no answer.
LoopbackAnswer answer_loopback_request(std::string_view received, std::string_view expected_state);

// Reads one request from an accepted connection and answers it, within `io_timeout` for the
// whole request and again for the answer. Returns the token when the request delivered one
// with the expected state. Does not close the connection.
std::optional<std::string> handle_loopback_connection(
    int fd, std::string_view expected_state,
    std::chrono::milliseconds io_timeout = LoopbackTimeouts{}.io);

// One complete HTTP/1.1 response with the receiver's CORS headers.
std::string format_http_response(std::string_view status, std::string_view content_type,
                                 std::string_view allowed_origin, std::string_view body);

// Writes format_http_response to a blocking connection; write errors are ignored.
void write_http_response(int fd, std::string_view status, std::string_view content_type,
                         std::string_view allowed_origin, std::string_view body);

// Query-value decoding: %XX escapes and "+" as space; malformed escapes stay literal; the
// result is UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view value);

// 32 lowercase hex digits from 16 bytes of the random device, or from a non-repeating mix of
// clock, counter, process id and an address when the device cannot be read in full.
std::string make_loopback_state(const char* random_device = "/dev/urandom");

// Number of receivers waiting in the registry (for diagnostics and tests).
std::size_t pending_oauth_receiver_count();

// The success page shown in the browser after a GET callback.
std::string_view loopback_success_page();

}  // namespace tavlo
