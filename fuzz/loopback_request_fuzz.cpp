// One browser connection to the sign-in loopback receiver: the raw HTTP request.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "signin/oauth_loopback.h"

namespace {

// The state the seed requests carry.
constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";

// More than the receiver ever reads (32 KiB plus one chunk), less than a socket buffer holds,
// so the whole request is written before the receiver starts.
constexpr size_t kMaxInput = 64 * 1024;

void write_all_or_die(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("send");
            std::abort();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    const int browser = fds[0];
    const int receiver = fds[1];
    write_all_or_die(browser, tavlo::fuzz::as_text(data, size));
    ::shutdown(browser, SHUT_WR);  // the browser has said everything: no read waits for a time-out

    const auto token =
        tavlo::handle_loopback_connection(receiver, kState, std::chrono::milliseconds(1000));
    ::close(receiver);

    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(browser, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, n);
    ::close(browser);

    // A delivered token was answered with a success page, never with silence.
    if (token && !answer.starts_with("HTTP/1.1 200 OK\r\n")) __builtin_trap();
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) __builtin_trap();
    return 0;
}
