#pragma once

// A plain HTTP/1.1 client for tests of the loopback sign-in receiver: one request per
// connection, read until the receiver closes.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "signin/oauth_loopback.h"
#include "tavlo_settings.h"

namespace tavlo::testing {

// Applies to each recv call rather than to the whole exchange, so a server that keeps sending can
// take longer.
inline constexpr auto kClientTimeout = std::chrono::seconds(15);

class Socket {
  public:
    explicit Socket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket or connect is remembered instead of thrown; tests ask connected() before
        // relying on the connection.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
        timeval tv{
            .tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kClientTimeout).count(),
            .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The descriptor is closed in the destructor, so a copy would close it twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Errors are ignored: the server may already have hung up on an oversized request.
    void send_text(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take fewer bytes than offered, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Everything until the server closes; a read time-out fails the test.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // These codes mean that the receive time-out ran out. Other errors, such as a reset,
            // end the reading like a normal close, and what has arrived is returned.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ADD_FAILURE() << "server never closed";
            return out;
        }
    }

  private:
    int fd_;
    bool connected_ = false;
};

inline std::string http_exchange(uint16_t port, std::string_view request) {
    Socket client(port);
    EXPECT_TRUE(client.connected());
    client.send_text(request);
    return client.read_to_end();
}

// The headers are written out here rather than taken from format_http_response, so that a change
// in the receiver's output makes the tests fail.
inline std::string response(std::string_view status, std::string_view type, std::string_view origin,
                            std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: "
        "{}\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
        "Content-Type\r\n"
        "Connection: close\r\n\r\n{}",
        status, type, body.size(), origin, body);
}

inline const std::string kService = settings::kServiceOrigin;

// Extra headers are inserted as they stand, so each one must bring its own trailing CR LF; the
// blank line that ends the head is added here.
inline std::string get(std::string_view target, std::string_view extra_headers = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra_headers);
}

inline std::string post(std::string_view target, std::string_view body,
                        std::string_view extra_headers = "") {
    // The declared length is that of the body given, so a test of a wrong length has to write its
    // request by hand.
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n{}Content-Length: {}\r\n\r\n{}",
        target, extra_headers, body.size(), body);
}

inline std::string success_response(std::string_view origin = kService) {
    return response("200 OK", "text/html; charset=utf-8", origin, loopback_success_page());
}

}  // namespace tavlo::testing
