/*
 * Receives a sign-in token from the browser through a short-lived HTTP listener on 127.0.0.1.
 * start_oauth_loopback_sync binds a port, files a future under the port and a random state, and
 * gives the matching promise to a detached run_listener thread. That thread drives its Connection
 * objects with poll; each collects a request, has answer_loopback_request judge it and writes the
 * answer. A request with the right state yields a token, which fulfils the promise, and
 * await_oauth_loopback_sync picks it up by the same port and state. The registry of futures is
 * shared between calls and guarded by a mutex.
 */
#include "signin/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/io.h"
#include "base/path_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Size of one recv, not a limit on the request: read_available keeps reading and appending.
constexpr std::size_t kReadChunk = 2048;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Runs over the whole length whatever the content, so the time taken says nothing about how
// much of a guessed state was right.
bool state_matches(std::string_view candidate, std::string_view expected) {
    if (candidate.size() != expected.size()) return false;
    // Each differing bit is gathered with OR, so the result is 0 only when all bytes agree.
    // volatile makes the compiler carry out every step instead of leaving the loop at the first
    // difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
        difference = difference | static_cast<unsigned char>(candidate[i] ^ expected[i]);
    }
    return difference == 0;
}

// Splits at LF and drops one CR before it. The result has at least one entry, even for empty text,
// and answer_loopback_request relies on that when it takes the first line. The entries point into
// the given text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of white space count as one separator, so no empty words come out: "GET  /callback
// HTTP/1.1" gives three. The words point into the given text.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Anything but an unsigned decimal, or a value past the type's range, is 0.
std::size_t parse_content_length(std::string_view value) {
    const auto parsed = parse_unsigned_decimal(value);
    if (!parsed || *parsed > SIZE_MAX) return 0;
    return static_cast<std::size_t>(*parsed);
}

// Returns 0 without such a header, which makes a request complete as soon as its head ends. If the
// header is repeated, the last one counts.
std::size_t declared_content_length(std::string_view head) {
    std::size_t length = 0;
    for (std::string_view line : split_lines(head)) {
        const std::string lower = ascii_lower(line);
        constexpr std::string_view kName = "content-length:";
        if (lower.starts_with(kName)) {
            length = parse_content_length(
                trim_unicode_white_space(std::string_view(lower).substr(kName.size())));
        }
    }
    return length;
}

// Picks the value for Access-Control-Allow-Origin. The service's own origin is returned in its
// configured spelling, whatever case the browser used; a page on a local port gets "*"; a missing
// or different origin falls back to the service's, so the browser keeps the answer from other
// pages.
std::string allowed_origin_for(std::string_view head) {
    const std::string service_origin = settings::kServiceOrigin;
    const std::string service_lower = ascii_lower(service_origin);
    for (std::string_view line : split_lines(head)) {
        const std::string lower = ascii_lower(line);
        constexpr std::string_view kName = "origin:";
        if (!lower.starts_with(kName)) continue;
        const std::string_view value =
            trim_unicode_white_space(std::string_view(lower).substr(kName.size()));
        if (value == service_lower) return service_origin;
        if (value.starts_with("http://localhost:") || value.starts_with("http://127.0.0.1:"))
            return "*";
    }
    return service_origin;
}

// The blank line that ends the request head; what follows is the body.
constexpr std::string_view kTerminator = "\r\n\r\n";

#ifdef MSG_NOSIGNAL
// A browser that already hung up must not take the process down.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// Without the flag, the socket option set in configure_connection does the same job on platforms
// that have it.
constexpr int kSendFlags = 0;
#endif

// Non-blocking set through fcntl: accepted sockets do not inherit the listener's flags everywhere.
bool configure_connection(int fd) {
    // The existing flags are read and extended, since F_SETFL replaces the whole set. Non-blocking
    // mode is required: the read loop of Connection ends by seeing EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return true;
}

// poll()'s time-out for a wait until `remaining` has passed, rounded up so a wake-up never
// comes before the deadline it waits for.
int poll_timeout(Clock::duration remaining) {
    // A negative time-out would make poll wait without limit, so a passed deadline becomes 0.
    if (remaining <= Clock::duration::zero()) return 0;
    // For example, 1.2 ms left becomes 2 ms; rounding down would wake the loop early and make it
    // spin. The cap of 60,000 ms keeps the value within int, and callers work out the rest of a
    // longer wait on their next turn.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

// One connection's request and answer, driven by readiness: reads what is there, answers once
// the request is whole, its deadline passed or the client stopped sending, then writes the
// answer out within a fresh deadline.
class Connection {
  public:
    // The descriptor is passed twice: fd is used for all reads and writes, while owned decides who
    // closes it. handle_loopback_connection passes an empty owner because the descriptor belongs
    // to its caller.
    Connection(int fd, UniqueFd owned, Clock::time_point now, std::chrono::milliseconds limit)
        : fd_(fd),
          owned_(std::move(owned)),
          accepted_(now),
          deadline_(now + limit),
          limit_(limit) {}

    int fd() const { return fd_; }
    bool answering() const { return answering_; }
    Clock::time_point accepted() const { return accepted_; }
    Clock::time_point deadline() const { return deadline_; }
    // Must match what on_ready does next, or poll would wake for an event that nobody handles.
    short events() const { return answering_ ? POLLOUT : POLLIN; }
    // The exchange leaves the member empty, whereas moving out of an optional would leave it
    // engaged; a token is thus handed out once.
    std::optional<std::string> take_token() { return std::exchange(token_, std::nullopt); }

    // Each returns true once the connection is finished and can be closed.
    bool on_ready(std::string_view expected_state, Clock::time_point now) {
        return answering_ ? flush() : read_available(expected_state, now);
    }
    bool on_deadline(std::string_view expected_state, Clock::time_point now) {
        // A request cut short still gets its answer when its headers are complete.
        return answering_ ? true : answer(expected_state, now);
    }

  private:
    bool read_available(std::string_view expected_state, Clock::time_point now) {
        char chunk[kReadChunk];
        // Reads until the socket is empty, so that one wake-up takes in all that has arrived. The
        // progress is judged after each chunk, which keeps the buffer from growing far past the
        // request limit.
        while (true) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received_.append(chunk, static_cast<std::size_t>(n));
                switch (loopback_request_progress(received_)) {
                    case LoopbackRequestProgress::kIncomplete:
                        // Goes on with the enclosing while loop, not just out of the switch.
                        continue;
                    case LoopbackRequestProgress::kOversized:
                        // The head alone is past the limit, so the connection is closed without an
                        // answer.
                        return true;
                    case LoopbackRequestProgress::kComplete:
                        return answer(expected_state, now);
                }
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing more for now; what was received stays in the buffer until the next wake-up.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            // End of stream or a failed read: go on with what has arrived.
            return answer(expected_state, now);
        }
    }

    // Runs once per connection: from here on on_ready writes instead of reading, and on_deadline
    // closes.
    bool answer(std::string_view expected_state, Clock::time_point now) {
        answering_ = true;
        LoopbackAnswer reply = answer_loopback_request(received_, expected_state);
        received_.clear();
        // The token is kept before anything is written, so the sign-in succeeds even if the
        // browser hangs up without reading the answer.
        token_ = std::move(reply.token);
        // No response means an unfinished head or a method that is not served; the connection just
        // closes.
        if (!reply.response) return true;
        out_ = std::move(*reply.response);
        deadline_ = now + limit_;
        // Tries to write at once; an answer that fits the socket's buffer is finished without
        // another poll.
        return flush();
    }

    // sent_ remembers the progress between calls, so a full socket buffer pauses the answer and
    // the next POLLOUT goes on from the same byte.
    bool flush() {
        while (sent_ < out_.size()) {
            const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, kSendFlags);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return false;
            } else {
                return true;  // write errors end the connection, nothing more
            }
        }
        return true;
    }

    int fd_;
    UniqueFd owned_;
    Clock::time_point accepted_;
    Clock::time_point deadline_;
    std::chrono::milliseconds limit_;
    bool answering_ = false;
    std::string received_;
    std::string out_;
    std::size_t sent_ = 0;
    std::optional<std::string> token_;
};

// Reads state and token from the query. token and code share one variable and later parts
// overwrite earlier ones, so the last of them counts: "state=ab&code=x%2F1" gives the token
// "?code=x%2F1", with its value still encoded.
LoopbackAnswer answer_get(std::string_view query, std::string_view expected_state,
                          const std::string& origin) {
    std::string state;
    std::string token;
    std::size_t start = 0;
    while (start <= query.size()) {
        // Without another '&', find returns npos and min turns it into the end of the query. start
        // then becomes size + 1, which ends the loop; an empty query makes one turn with an empty
        // part and is skipped for lack of '='.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view part = query.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = part.substr(0, eq);
        const std::string_view value = part.substr(eq + 1);
        if (key == "state") {
            state = percent_decode(value);
        } else if (key == "token") {
            token = percent_decode(value);
        } else if (key == "code") {
            // The page recognises the code form by this prefix and decodes the value itself.
            token = "?code=" + std::string(value);
        }
    }
    const std::string_view trimmed = trim_unicode_white_space(token);
    // The state is compared even when the token is empty, and both failures give the same answer,
    // which does not say which one was wrong.
    if (state_matches(state, expected_state) && !trimmed.empty()) {
        return {format_http_response("200 OK", "text/html; charset=utf-8", origin,
                                     loopback_success_page()),
                std::string(trimmed)};
    }
    return {format_http_response("400 Bad Request", "text/plain; charset=utf-8", origin,
                                 "Invalid OAuth state or missing token."),
            std::nullopt};
}

// A missing key, a value of another type and a document that is not an object all give an empty
// string, so answer_post needs no separate checks for them.
std::string string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

LoopbackAnswer answer_post(std::string_view body, std::string_view expected_state,
                           const std::string& origin) {
    // Parsing without exceptions turns bad JSON into a discarded value, which ends in the same 400
    // as a wrong state.
    const auto parsed = nlohmann::json::parse(trim_unicode_white_space(body), nullptr, false);
    if (!parsed.is_discarded()) {
        const std::string state = string_member(parsed, "state");
        const std::string token = string_member(parsed, "token");
        const std::string_view trimmed = trim_unicode_white_space(token);
        if (state_matches(state, expected_state) && !trimmed.empty()) {
            return {format_http_response("200 OK", "application/json", origin, R"({"ok":true})"),
                    std::string(trimmed)};
        }
    }
    return {format_http_response("400 Bad Request", "application/json", origin,
                                 R"({"error":"invalid state or token"})"),
            std::nullopt};
}

// One-shot channels of pending receivers, keyed by (port, state).
struct PendingReceivers {
    // Guards both members below; waiting for a token happens after it is released.
    std::mutex mutex;
    // Set when an update failed half-way under the lock; the map can no longer be trusted.
    bool poisoned = false;
    // An entry leaves when an await takes it, when its listener thread cannot start, or when the
    // full map is cleared.
    std::map<std::pair<uint16_t, std::string>, std::future<std::string>> receivers;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
PendingReceivers& pending_receivers() {
    static PendingReceivers registry;
    return registry;
}

constexpr const char* kPoisoned = "OAuth loopback state lock poisoned";

std::atomic<uint64_t> NONCE_SEQ{0};

// Scrambles a number so that close inputs give unlike outputs. Each step can be undone, so two
// different inputs cannot give the same result.
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::optional<std::array<unsigned char, 16>> read_random_bytes(const char* device) {
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owner(fd);
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for. End of file or an error gives up altogether,
    // so a partly filled array, with zeros at its end, is not returned.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

// Body of the detached thread, which therefore owns all its arguments by value. Each turn drops
// what is no longer needed, polls the listener and the connections, serves those that are ready or
// late, and then accepts new ones. It ends at the listening limit, on a poll failure, or once
// listening is over and the remaining answers are written.
void run_listener(UniqueFd listener, std::string expected_state, std::promise<std::string> sender,
                  LoopbackTimeouts timeouts) {
    const auto end_of_life = Clock::now() + timeouts.listen;
    std::vector<std::unique_ptr<Connection>> connections;  // in accept order
    std::vector<pollfd> polled;
    bool delivered = false;
    bool accepting = true;

    // Hands a delivered token to the await; false while none has come.
    auto deliver = [&](Connection& connection) {
        // A promise can be fulfilled only once, and a second set_value would throw, so a token
        // that comes after the first is taken and dropped.
        if (auto token = connection.take_token(); token && !delivered) {
            sender.set_value(std::move(*token));  // a waiter that is gone is no concern
            delivered = true;
        }
        return delivered;
    };

    while (true) {
        auto now = Clock::now();
        if (now >= end_of_life) break;
        if (delivered || !accepting) {
            // Done listening: only answers still being written are finished.
            listener.reset();
            // Connections still sending their request can no longer change the outcome; those
            // being answered stay so that the browser gets its page.
            std::erase_if(connections, [](const auto& c) { return !c->answering(); });
            if (connections.empty()) break;
        }
        polled.clear();
        // The listener, while open, takes slot 0 and the connections follow in their own order;
        // the index arithmetic after poll depends on this layout.
        if (listener.get() >= 0) polled.push_back({listener.get(), POLLIN, 0});
        // The sleep ends at the earliest deadline of all, so a silent connection is dropped on
        // time.
        auto wake = end_of_life;
        for (const auto& c : connections) {
            polled.push_back({c->fd(), c->events(), 0});
            wake = std::min(wake, c->deadline());
        }
        const int ready = ::poll(polled.data(), polled.size(), poll_timeout(wake - now));
        // An interrupted wait goes on with ready at -1: no events are looked at, but deadlines are
        // still checked.
        if (ready < 0 && errno != EINTR) break;
        // Read again because poll may have slept for long, and the deadlines are compared with
        // this value.
        now = Clock::now();

        const std::size_t first = listener.get() >= 0 ? 1 : 0;
        const std::size_t polled_connections = connections.size();
        // Finished connections are only marked here; erasing them inside the loop would shift the
        // rest away from their slots in polled.
        std::vector<bool> finished(polled_connections, false);
        for (std::size_t i = 0; i < polled_connections; ++i) {
            Connection& c = *connections[i];
            const bool woke = ready > 0 && polled[first + i].revents != 0;
            bool done = woke && c.on_ready(expected_state, now);
            // Checked whether or not bytes came: a trickle must not stretch the request.
            if (!done && now >= c.deadline()) done = c.on_deadline(expected_state, now);
            finished[i] = done;
            deliver(c);
        }
        // Going backwards, an erase moves only entries that were already looked at, so the
        // remaining indexes stay right.
        for (std::size_t i = polled_connections; i-- > 0;) {
            if (finished[i]) connections.erase(connections.begin() + static_cast<long>(i));
        }
        // Accepts only when the listener was polled and reported a client.
        if (delivered || first == 0 || ready <= 0 || (polled[0].revents & POLLIN) == 0) continue;

        // At most one round of the bound per wake-up, so a flood of connections cannot keep
        // the loop from its other connections and its deadline.
        for (std::size_t n = 0; n < kMaxLoopbackConnections && !delivered; ++n) {
            auto accepted = accept_connection(listener.get());
            if (!accepted) {
                // A client that hung up before being accepted must not end the sign-in.
                const int err = accepted.error();
                // Such a failure still uses up one turn of the loop, which keeps it bounded.
                if (err == EINTR || err == ECONNABORTED) continue;
                // An empty queue just ends the round. Another error, such as running out of
                // descriptors, ends the listening: the next turn closes the listener and finishes
                // only the open answers.
                if (err != EAGAIN && err != EWOULDBLOCK) accepting = false;
                break;
            }
            // The number is copied before the owner is moved, since Connection needs both.
            const int fd = accepted->get();
            UniqueFd owned = std::move(*accepted);
            // Leaving the turn destroys the owner and so closes the client's socket.
            if (!configure_connection(fd)) continue;
            if (connections.size() >= kMaxLoopbackConnections) {
                // Connections are kept in accept order, so the first one still reading is the
                // oldest. One being answered is not pushed out, as its request was already judged.
                const auto oldest = std::find_if(connections.begin(), connections.end(),
                                                 [](const auto& c) { return !c->answering(); });
                if (oldest == connections.end()) continue;  // all busy answering: refuse it
                connections.erase(oldest);
            }
            connections.push_back(
                std::make_unique<Connection>(fd, std::move(owned), now, timeouts.io));
            // A browser sends its request along with the connection: read it before more
            // connections can push this one out.
            Connection& c = *connections.back();
            // Works without a poll because the socket is non-blocking: if nothing has arrived yet,
            // on_ready returns false and the connection waits for the next turn.
            const bool done = c.on_ready(expected_state, now);
            deliver(c);
            // Must come after deliver, as it destroys the connection that c refers to.
            if (done) connections.pop_back();
        }
    }
    // Leaving closes the listener and every connection and, without a token, breaks the
    // promise: the await sees the channel closed.
}

}  // namespace

void to_json(json& out, const OAuthLoopbackHandle& handle) {
    out = json::object();
    out["port"] = handle.port;
    out["state"] = handle.state;
}

std::string_view loopback_success_page() {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta "
           "charset=\"utf-8\"><title>Tavlo</title></head>"
           "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#111214;"
           "color:#f5f6f8;font-family:system-ui,sans-serif\"><div style=\"text-align:center\">"
           "<h2>Connected to Tavlo</h2><p style=\"color:#9ca3af\">You can close this browser tab "
           "and "
           "return to FL Studio.</p></div></body></html>";
}

// Decodes a query value: "%41+b%2B" becomes "A b+". A '%' without two hex digits after it is kept
// as it is, so "100%" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view value) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Both digits must lie inside the text; for "%4" at the end, 0 + 2 < 2 is false and the
        // sign is copied.
        if (c == '%' && i + 2 < value.size()) {
            const int high = hex(value[i + 1]);
            const int low = hex(value[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // Only a literal plus becomes a space; one written as %2B was already added above.
        bytes.push_back(c == '+' ? ' ' : c);
    }
    // Done after all bytes are joined, because one character may span several escapes: "%C3%A9" is
    // a single letter.
    return lossy_utf8(bytes);
}

std::string format_http_response(std::string_view status, std::string_view content_type,
                                 std::string_view allowed_origin, std::string_view body) {
    // The length counts bytes, not characters, as HTTP requires. The body is appended afterwards
    // and so does not pass through the formatter.
    std::string response = fmt::format(
        "HTTP/1.1 {}\r\n"
        "Content-Type: {}\r\n"
        "Content-Length: {}\r\n"
        "Access-Control-Allow-Origin: {}\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "Connection: close\r\n"
        "\r\n",
        status, content_type, body.size(), allowed_origin);
    response.append(body);
    return response;
}

// Needs a blocking descriptor: an error other than an interruption, including a full buffer on a
// non-blocking socket, ends the writing without a report.
void write_http_response(int fd, std::string_view status, std::string_view content_type,
                         std::string_view allowed_origin, std::string_view body) {
    const std::string response = format_http_response(status, content_type, allowed_origin, body);
    std::size_t sent = 0;
    while (sent < response.size()) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, kSendFlags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Decides from the bytes so far whether to read on. With the head ending at byte 120 and a
// Content-Length of 10, the body starts at 124 and the request is complete at 134 bytes.
LoopbackRequestProgress loopback_request_progress(std::string_view received) {
    const std::size_t header_end = received.find(kTerminator);
    if (header_end == std::string_view::npos) {
        return received.size() > kMaxLoopbackRequestBytes ? LoopbackRequestProgress::kOversized
                                                          : LoopbackRequestProgress::kIncomplete;
    }
    // Past the limit with a whole head, reading stops and the request is answered with the part of
    // the body that came. This also keeps a huge declared length from holding the connection.
    if (received.size() > kMaxLoopbackRequestBytes) return LoopbackRequestProgress::kComplete;
    const std::size_t body_start = header_end + kTerminator.size();
    const std::size_t length = declared_content_length(received.substr(0, header_end));
    // The body received is found by subtraction, which cannot go below zero here; adding a huge
    // declared length to body_start could wrap around.
    return received.size() - body_start >= length ? LoopbackRequestProgress::kComplete
                                                  : LoopbackRequestProgress::kIncomplete;
}

// Judges a request without touching a socket. An answer without a response tells the caller to
// close silently: that happens for an unfinished head and for methods other than OPTIONS, GET and
// POST on a callback path.
LoopbackAnswer answer_loopback_request(std::string_view received, std::string_view expected_state) {
    const std::size_t header_end = received.find(kTerminator);
    if (header_end == std::string_view::npos) return {};
    // Named strings, because the method, target, path and query below are views into head and must
    // not outlive it.
    const std::string head = lossy_utf8(received.substr(0, header_end));
    const std::string body = lossy_utf8(received.substr(header_end + kTerminator.size()));
    const std::string origin = allowed_origin_for(head);

    const auto words = split_words(split_lines(head).front());
    const std::string_view method = words.empty() ? std::string_view() : words[0];
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view();

    // Comes before the path check, so a browser's preflight request gets its permission headers
    // whatever path it names.
    if (equals_ignoring_ascii_case(method, "OPTIONS")) {
        return {format_http_response("204 No Content", "text/plain", origin, ""), std::nullopt};
    }
    const std::size_t question = target.find('?');
    // Without a '?', question is npos and the whole target is the path.
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // The match is exact, including case: "/callback/" gets the 404.
    if (path != "/callback" && path != "/auth/callback") {
        return {format_http_response("404 Not Found", "application/json", origin,
                                     R"({"error":"not found"})"),
                std::nullopt};
    }
    if (equals_ignoring_ascii_case(method, "GET")) return answer_get(query, expected_state, origin);
    if (equals_ignoring_ascii_case(method, "POST"))
        return answer_post(body, expected_state, origin);
    return {};
}

// Serves one connection on a descriptor the caller keeps, and blocks until it is finished or late.
// Reading and writing have io_timeout each, because the answer starts a fresh deadline.
std::optional<std::string> handle_loopback_connection(int fd, std::string_view expected_state,
                                                      std::chrono::milliseconds io_timeout) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Connection reads until EAGAIN, so a blocking descriptor would hang it; the old flags are put
    // back before returning.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Connection connection(fd, UniqueFd(), Clock::now(), io_timeout);
    std::optional<std::string> token;
    while (true) {
        pollfd polled{fd, connection.events(), 0};
        const int ready = ::poll(&polled, 1, poll_timeout(connection.deadline() - Clock::now()));
        if (ready < 0 && errno != EINTR) break;
        const auto now = Clock::now();
        bool done = ready > 0 && connection.on_ready(expected_state, now);
        if (!done && now >= connection.deadline())
            done = connection.on_deadline(expected_state, now);
        // Taken on every turn, since the token may be there while the answer is still being
        // written.
        if (auto delivered = connection.take_token()) token = std::move(delivered);
        if (done) break;
    }
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
    return token;
}

// Makes the value that ties a callback to this sign-in: 32 hex digits, from 16 bytes of the given
// device or, if it cannot be read in full, from the clock, a counter, the process id and a stack
// address.
std::string make_loopback_state(const char* random_device) {
    if (const auto bytes = read_random_bytes(random_device)) {
        std::string state;
        state.reserve(32);
        // The padding to two digits keeps the length fixed: byte 10 becomes "0a", not "a".
        for (unsigned char b : *bytes) state += fmt::format("{:02x}", b);
        return state;
    }
    const auto nanos =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    const uint64_t seq = NONCE_SEQ.fetch_add(1, std::memory_order_relaxed);
    const auto pid = static_cast<uint64_t>(::getpid());
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seq));
    // The sequence number alone keeps successive values apart; the rest spreads them out.
    const uint64_t high = splitmix64(nanos ^ splitmix64(seq));
    const uint64_t low = splitmix64((pid << 32) ^ address ^ splitmix64(seq + 0x5bd1e995ULL));
    // Each half is padded to 16 digits, so the result has the same 32-digit form as one from the
    // device.
    return fmt::format("{:016x}{:016x}", high, low);
}

std::size_t pending_oauth_receiver_count() {
    auto& registry = pending_receivers();
    std::lock_guard lock(registry.mutex);
    return registry.receivers.size();
}

// The order matters: the port must be bound before it can be read, and the future must be filed
// before the thread starts, so that a returned handle can be awaited at once. Every early return
// closes the listener through its owner.
std::expected<OAuthLoopbackHandle, std::string> start_oauth_loopback_sync(
    const LoopbackTimeouts& timeouts) {
    auto made = make_socket(AF_INET, SOCK_STREAM);
    if (!made) {
        return std::unexpected("Failed binding local OAuth callback port: " +
                               system_error_text(made.error()));
    }
    UniqueFd listener = std::move(*made);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return std::unexpected("Failed binding local OAuth callback port: " +
                               system_error_text(errno));
    }
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
        return std::unexpected("Failed reading local OAuth port: " + system_error_text(errno));
    }
    const uint16_t port = ntohs(bound.sin_port);
    // run_listener accepts until EAGAIN; a blocking listener would hold the thread in accept, past
    // its deadlines.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected("Failed configuring nonblocking loopback listener: " +
                               system_error_text(errno));
    }

    OAuthLoopbackHandle handle{.port = port, .state = make_loopback_state()};
    std::promise<std::string> sender;
    const auto key = std::make_pair(port, handle.state);
    auto& registry = pending_receivers();
    {
        std::lock_guard lock(registry.mutex);
        if (registry.poisoned) throw std::runtime_error(kPoisoned);
        try {
            // At the limit all waiting entries go, not just the oldest. An await for one of them
            // then finds nothing and returns empty at once.
            if (registry.receivers.size() >= kMaxPendingReceivers) registry.receivers.clear();
            // The future has to be taken before the promise moves into the thread.
            registry.receivers.insert_or_assign(key, sender.get_future());
        } catch (...) {
            registry.poisoned = true;
            throw;
        }
    }
    try {
        std::thread(run_listener, std::move(listener), handle.state, std::move(sender), timeouts)
            .detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(registry.mutex);
        // With no thread to fulfil it, the entry would stay behind, so it is removed before the
        // error is returned.
        registry.receivers.erase(key);
        return std::unexpected(
            fmt::format("Failed starting OAuth loopback listener thread: {}", e.what()));
    }
    return handle;
}

// Waits for the token of one started sign-in. An unknown port and state, a wait that runs out and
// a listener that ended without a token all give an empty result; an error string is kept for the
// poisoned registry.
std::expected<std::optional<std::string>, std::string> await_oauth_loopback_sync(
    uint16_t port, std::string_view state, std::chrono::milliseconds wait) {
    std::future<std::string> receiver;
    {
        auto& registry = pending_receivers();
        std::lock_guard lock(registry.mutex);
        if (registry.poisoned) return std::unexpected(std::string(kPoisoned));
        const auto it = registry.receivers.find(std::make_pair(port, std::string(state)));
        if (it == registry.receivers.end()) return std::optional<std::string>();
        // The future is moved out and its entry erased, so a pair can be awaited once: after a
        // time-out, a second call returns empty at once. The lock ends with this block, so a long
        // wait does not hold up other sign-ins.
        receiver = std::move(it->second);
        registry.receivers.erase(it);
    }
    if (receiver.wait_for(wait) != std::future_status::ready) return std::optional<std::string>();
    try {
        // get throws a broken promise error when run_listener has left without a token, which
        // makes the future ready just as a value does.
        return std::optional<std::string>(receiver.get());
    } catch (const std::future_error&) {
        // The listener stopped without a token.
        return std::optional<std::string>();
    }
}

}  // namespace tavlo
