#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_registry.h"

namespace tavlo {

// A browser sign-in in progress: where the receiver listens and the value the callback must echo.
struct OAuthLoopbackHandle {
    uint16_t port = 0;
    std::string state;  // 32 lowercase hex digits
};

json to_json(const OAuthLoopbackHandle& handle);

// The receiver's time limits. Only tests shorten them.
struct LoopbackTimeouts {
    // Per stalled read or write on one browser connection.
    std::chrono::milliseconds io = std::chrono::seconds(3);
    // How long the listener accepts callbacks after it starts.
    std::chrono::milliseconds listen = std::chrono::seconds(180);
};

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

// Reads one request from an accepted, blocking connection and answers it. Returns the token
// when the request delivered one with the expected state. Does not close the connection.
std::optional<std::string> handle_loopback_connection(
    int fd, std::string_view expected_state,
    std::chrono::milliseconds io_timeout = LoopbackTimeouts{}.io);

// One complete HTTP/1.1 response with the receiver's CORS headers; write errors are ignored.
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
