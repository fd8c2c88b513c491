/*
 * Exercises the loopback sign-in receiver from the client's side: sockets connect to its port, and
 * raw responses are compared byte for byte. A socket test starts a receiver, sends a request to
 * the returned port with the returned state, then awaits the token the listener has kept. The
 * await takes the receiver out of a registry shared by the whole process, so a handle gives its
 * token once, and receivers left unawaited still count in later tests. Timing tests read the clock
 * before the event that starts a limit, which makes the lower bound exact, while upper bounds stay
 * loose for busy machines. Other tests call the parsing, decoding and state functions directly,
 * and the last one drives the running program through its commands.
 */
#include "signin/oauth_loopback.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "base/test_support.h"
#include "signin/loopback_test_client.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::http_exchange;
using testing::kService;
using testing::post;
using testing::response;
using testing::Socket;
using testing::success_response;

// Fast enough for tests, long enough for a busy CI machine.
constexpr LoopbackTimeouts kTestTimeouts{.io = 2s, .listen = 60s};

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char above 127 can be.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A failed start is recorded as a test failure but does not stop the test: the caller then gets
// the default handle, with port 0 and an empty state.
OAuthLoopbackHandle start_receiver(const LoopbackTimeouts& timeouts = kTestTimeouts) {
    auto handle = start_oauth_loopback_sync(timeouts);
    // The streamed operand is evaluated when the check fails, so error() is not touched on an
    // expected that holds a value.
    EXPECT_TRUE(handle.has_value()) << handle.error();
    return handle.value_or(OAuthLoopbackHandle{});
}

// Folds an error into "no token" after recording it as a failure, so callers compare against a
// single optional. Awaiting removes the registry entry: a second call with the same handle gives
// nullopt at once.
std::optional<std::string> await_token(const OAuthLoopbackHandle& handle,
                                       std::chrono::milliseconds wait = 30s) {
    auto token = await_oauth_loopback_sync(handle.port, handle.state, wait);
    EXPECT_TRUE(token.has_value()) << token.error();
    return token.value_or(std::nullopt);
}

TEST(OAuthLoopback, StartsOnLoopbackWithFreshHexState) {
    const auto first = start_receiver();
    const auto second = start_receiver();
    const std::regex hex32("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(first.state, hex32)) << first.state;
    EXPECT_TRUE(std::regex_match(second.state, hex32)) << second.state;
    EXPECT_NE(first.state, second.state);
    EXPECT_GT(first.port, 0);
    // Both listeners are open at this moment, so the system cannot have given them the same
    // ephemeral port.
    EXPECT_NE(first.port, second.port);
    // Doubled braces are fmt's escape for literal ones. The dump is compared as text, so key order
    // and spacing are pinned too.
    EXPECT_EQ(json(first).dump(),
              fmt::format(R"({{"port":{},"state":"{}"}})", first.port, first.state));
    // Both are live and independent: each delivers to its own await.
    EXPECT_EQ(http_exchange(second.port, get("/callback?state=" + second.state + "&token=two")),
              success_response());
    // Requests go out in the opposite order to the starts, and both tokens are delivered before
    // either await. This shows that a token is kept until it is asked for and that delivery
    // follows the port and state, not the start order.
    EXPECT_EQ(http_exchange(first.port, get("/callback?state=" + first.state + "&token=one")),
              success_response());
    EXPECT_EQ(await_token(first), "one");
    EXPECT_EQ(await_token(second), "two");
}

TEST(OAuthLoopback, SuccessPageIsOneLineDarkDocument) {
    const std::string page(loopback_success_page());
    EXPECT_EQ(page.find('\n'), std::string::npos);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    for (const char* part :
         {"<title>Tavlo</title>", "<h2>Connected to Tavlo</h2>", "#111214", "#f5f6f8", "#9ca3af",
          "100vh", "system-ui,sans-serif", "display:grid", "margin:0",
          "You can close this browser tab and return to FL Studio."}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
}

// One request that must deliver a token. The request is built by a function because the state it
// has to echo is not known until the case's receiver has started.
struct DeliveryCase {
    std::string name;
    std::function<std::string(const std::string& state)> request;
    std::string expected_token;
    std::string expected_response;
};

TEST(OAuthLoopback, DeliversTokenAndAnswersByteForByte) {
    // In "decoding", a%2Bb+c% becomes "a+b c%": the escape gives a plus, the bare plus a space,
    // and the lone percent stays. In "trimmed", a space, a tab, a no-break space (C2 A0) and a
    // final space all go. A code, unlike a token, is handed over undecoded with its "?code="
    // prefix. In "later key wins" the second state replaces the wrong first one, and the token is
    // preferred to the code.
    const std::vector<DeliveryCase> cases = {
        {"plain GET", [](auto& s) { return get("/callback?state=" + s + "&token=abc.def"); },
         "abc.def", success_response()},
        {"auth path", [](auto& s) { return get("/auth/callback?token=tok&state=" + s); }, "tok",
         success_response()},
        {"decoding", [](auto& s) { return get("/callback?state=" + s + "&token=a%2Bb+c%"); },
         "a+b c%", success_response()},
        {"trimmed", [](auto& s) { return get("/callback?state=" + s + "&token=%20%09tok%C2%A0+"); },
         "tok", success_response()},
        {"code keeps escapes", [](auto& s) { return get("/callback?code=ab%2Fc+d&state=" + s); },
         "?code=ab%2Fc+d", success_response()},
        {"later key wins",
         [](auto& s) { return get("/callback?code=first&state=x&state=" + s + "&token=last"); },
         "last", success_response()},
        {"lower-case method",
         [](auto& s) { return "get /callback?state=" + s + "&token=t HTTP/1.1\r\n\r\n"; }, "t",
         success_response()},
        {"dev server origin",
         [](auto& s) {
             // An Origin of localhost with a port changes the allowed origin in the answer from
             // the service's own to "*"; the rest of the response stays the same.
             return get("/callback?state=" + s + "&token=t", "Origin: http://localhost:5173\r\n");
         },
         "t", success_response("*")},
        {"POST",
         [](auto& s) { return post("/callback", R"({"state":")" + s + R"(","token":"  tok  "})"); },
         "tok", response("200 OK", "application/json", kService, R"({"ok":true})")},
        {"POST from 127.0.0.1",
         [](auto& s) {
             // Covers several tolerances at once: the second callback path, a lower-case header
             // name, an address in place of localhost, and blanks around the JSON object.
             return post("/auth/callback", R"( {"token":"t","state":")" + s + R"("} )",
                         "origin: http://127.0.0.1:8080\r\n");
         },
         "t", response("200 OK", "application/json", "*", R"({"ok":true})")},
        {"POST with signed length",
         [](auto& s) {
             // The length carries a leading plus sign, which must be read as a number. Taken as
             // unparsable it would count as 0, and the request would be complete before its body.
             const std::string body = R"({"state":")" + s + R"(","token":"x"})";
             return "POST /callback HTTP/1.1\r\nContent-Length: +" + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
         },
         "x", response("200 OK", "application/json", kService, R"({"ok":true})")},
    };
    // Each case needs its own receiver, since a delivered token and the await that follows use one
    // up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto handle = start_receiver();
        EXPECT_EQ(http_exchange(handle.port, c.request(handle.state)), c.expected_response);
        EXPECT_EQ(await_token(handle), c.expected_token);
    }
}

// One request that must be turned down, or closed without a word when the expected response is
// empty. As with deliveries, the request is built from the state of a running receiver.
struct RefusalCase {
    std::string name;
    std::function<std::string(const std::string& state)> request;
    std::string expected_response;  // empty: closed without an answer
};

TEST(OAuthLoopback, RefusesBadRequestsAndKeepsListening) {
    // Refusals differ by method: a GET is answered in plain text, a POST in JSON. A wrong state
    // and a missing token share one message, so the answer does not tell which of them was wrong.
    const std::string bad_get = response("400 Bad Request", "text/plain; charset=utf-8", kService,
                                         "Invalid OAuth state or missing token.");
    const std::string bad_post = response("400 Bad Request", "application/json", kService,
                                          R"({"error":"invalid state or token"})");
    const std::string not_found =
        response("404 Not Found", "application/json", kService, R"({"error":"not found"})");
    // The state must match in full: 31 of its 32 digits, one digit extra, or capitals are all
    // refused. Tokens that are blank after decoding count as missing, as do JSON values that are
    // not strings. OPTIONS is answered on any path, while PUT is closed without an answer even
    // with the right state and token.
    const std::vector<RefusalCase> cases = {
        {"wrong state",
         [](auto&) { return get("/callback?state=00000000000000000000000000000000&token=t"); },
         bad_get},
        {"state prefix",
         [](auto& s) { return get("/callback?state=" + s.substr(0, 31) + "&token=t"); }, bad_get},
        {"state with suffix", [](auto& s) { return get("/callback?state=" + s + "0&token=t"); },
         bad_get},
        {"upper-case state",
         [](auto& s) { return get("/callback?state=" + upper(s) + "&token=t"); }, bad_get},
        {"blank token", [](auto& s) { return get("/callback?state=" + s + "&token=+%20"); },
         bad_get},
        {"no token", [](auto& s) { return get("/callback?state=" + s + "&token"); }, bad_get},
        {"empty code", [](auto& s) { return get("/callback?state=" + s + "&code="); },
         // "?code=" itself is not blank: the page turns it down later.
         success_response()},
        {"wrong path", [](auto& s) { return get("/callbacks?state=" + s + "&token=t"); },
         not_found},
        {"root path", [](auto& s) { return get("/?state=" + s + "&token=t"); }, not_found},
        {"not JSON", [](auto&) { return post("/callback", "state=x&token=y"); }, bad_post},
        {"JSON array", [](auto& s) { return post("/callback", "[\"" + s + "\"]"); }, bad_post},
        {"token not a string",
         [](auto& s) { return post("/callback", R"({"state":")" + s + R"(","token":5})"); },
         bad_post},
        {"blank JSON token",
         [](auto& s) { return post("/callback", R"({"state":")" + s + R"(","token":" "})"); },
         bad_post},
        {"options anywhere",
         [](auto&) { return std::string("OPTIONS /elsewhere HTTP/1.1\r\n\r\n"); },
         response("204 No Content", "text/plain", kService, "")},
        {"service origin in capitals",
         [](auto&) { return get("/nope", "Origin: " + upper(kService) + "\r\n"); }, not_found},
        {"other origin", [](auto&) { return get("/nope", "Origin: https://evil.example\r\n"); },
         not_found},
        {"localhost without port",
         [](auto&) { return get("/nope", "Origin: http://localhost\r\n"); }, not_found},
        {"dev origin after another",
         [](auto&) {
             // Two Origin lines: the last one decides, after the blanks around it are trimmed, so
             // the answer allows "*". If the first one counted, the answer would name the service
             // origin, as it does for other foreign origins.
             return std::string(
                 "OPTIONS /callback HTTP/1.1\r\nOrigin: https://evil.example\r\nOrigin:  "
                 "http://127.0.0.1:3000 \r\n\r\n");
         },
         response("204 No Content", "text/plain", "*", "")},
        {"unsupported method",
         [](auto& s) { return "PUT /callback?state=" + s + "&token=t HTTP/1.1\r\n\r\n"; }, ""},
        {"empty request", [](auto&) { return std::string("\r\n\r\n"); }, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "empty code" delivers a token; every other case must leave the receiver waiting.
        const auto handle = start_receiver();
        // The state in the request is the real one wherever the case uses it, so a refusal is due
        // to the single thing the case changes.
        EXPECT_EQ(http_exchange(handle.port, c.request(handle.state)), c.expected_response);
        if (c.name == "empty code") {
            EXPECT_EQ(await_token(handle), "?code=");
            continue;
        }
        // A valid callback on the same port and state must still succeed, which proves that the
        // refusal neither stopped the listener nor spent the state.
        EXPECT_EQ(
            http_exchange(handle.port, get("/callback?state=" + handle.state + "&token=after")),
            success_response());
        EXPECT_EQ(await_token(handle), "after");
    }
}

// The first request carries the right state and a token, so an answer to it would show that the
// receiver read past its bound of 32767 bytes. The second uses the same receiver and also proves
// that it outlived the drop.
TEST(OAuthLoopback, DropsOversizedHeaderWithoutAnswer) {
    const auto handle = start_receiver();
    {
        // The inner scope closes this client before the next request is sent.
        Socket client(handle.port);
        ASSERT_TRUE(client.connected());
        // The blank line comes only after the bound, so the receiver must not get to it.
        client.send_text("GET /callback?state=" + handle.state +
                         "&token=t HTTP/1.1\r\nX-Pad: " + std::string(40000, 'a') + "\r\n\r\n");
        // An empty read to the end means that the connection was closed without an answer.
        EXPECT_EQ(client.read_to_end(), "");
    }
    // Just under the bound with the terminator in the last chunk is still served.
    const std::string padded = get("/callback?state=" + handle.state + "&token=ok",
                                   "X-Pad: " + std::string(30000, 'b') + "\r\n");
    // The padding of 30000 bytes plus the other header lines stays below 32767, so the blank line
    // is found and the request is answered normally.
    EXPECT_EQ(http_exchange(handle.port, padded), success_response());
    EXPECT_EQ(await_token(handle), "ok");
}

// True when nothing accepts on the port. While the listener is alive the probe makes a real
// connection, which the destructor closes on return.
bool port_refuses(uint16_t port) {
    Socket probe(port);
    return !probe.connected();
}

// Sends one byte of a never-ending header every 250 ms until the server hangs up or the
// client is stopped: a local process holding the receiver with a trickle.
class TrickleClient {
  public:
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // flag it uses already exist. The caller may read from the socket meanwhile, since the thread
    // does nothing but send.
    explicit TrickleClient(uint16_t port) : socket_(port) {
        thread_ = std::thread([this] {
            socket_.send_text("GET /callback?state=x HTTP/1.1\r\nX-Slow: ");
            std::unique_lock lock(mutex_);
            // A wait that runs out with stop_ still false returns false, and that is the signal to
            // send the next byte. A stop request ends the wait early, so destruction does not have
            // to sit out the 250 ms.
            while (!stopped_.wait_for(lock, 250ms, [this] { return stop_; })) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test program. The thread then finishes by itself but
                // still has to be joined.
                if (::send(socket_.fd(), "a", 1, MSG_NOSIGNAL) != 1) break;
            }
        });
    }
    TrickleClient(const TrickleClient&) = delete;
    TrickleClient& operator=(const TrickleClient&) = delete;
    // The thread must be joined here, because the members it uses are destroyed right after this
    // body. Setting the flag under the mutex keeps the change from falling between the thread's
    // check and its wait, where the notification would be lost.
    ~TrickleClient() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    Socket& socket() { return socket_; }

  private:
    Socket socket_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

// Both kinds of slow client are dropped when the whole-request deadline passes, and not before,
// with short and with realistic limits (a time-out of a second or more must work as well as a
// short one, and a limit between whole seconds is kept to the millisecond).
TEST(OAuthLoopback, RequestDeadlineDropsSlowAndStalledClients) {
    // 1200 ms catches a limit that is cut to whole seconds: such a deadline would pass after 1000
    // ms and fail the lower bound.
    for (const auto limit : {200ms, 1200ms, LoopbackTimeouts{}.io}) {
        SCOPED_TRACE(fmt::format("limit {} ms", limit.count()));
        // The 60 s lifetime is far above the limits tested, so a closed connection is the work of
        // the request deadline.
        const auto handle = start_receiver({.io = limit, .listen = 60s});
        {
            // Headers never finished: dropped silently. Alone, so that nothing else wakes the
            // receiver before the deadline.
            const auto connected = std::chrono::steady_clock::now();
            // The clock was read before connecting, so the accept that starts the deadline cannot
            // come earlier and the elapsed time is at least the limit.
            Socket stalled(handle.port);
            ASSERT_TRUE(stalled.connected());
            // The state and token are right but the blank line is missing, so the request must not
            // count although its first line is complete.
            stalled.send_text("GET /callback?state=" + handle.state + "&token=t HTTP/1.1\r\n");
            EXPECT_EQ(stalled.read_to_end(), "");
            EXPECT_GE(std::chrono::steady_clock::now() - connected, limit);
        }
        // A byte now and then does not stretch the request.
        const auto connected = std::chrono::steady_clock::now();
        // With the 1200 ms limit about four bytes arrive before the deadline, at 250, 500, 750 and
        // 1000 ms. If each byte renewed the limit, this client would not be dropped and the read
        // below would not see the end.
        TrickleClient trickle(handle.port);
        ASSERT_TRUE(trickle.socket().connected());
        // A body shorter than announced: at the deadline the request goes on with what came.
        Socket short_body(handle.port);
        ASSERT_TRUE(short_body.connected());
        // The body is 62 bytes long where 500 are announced. It is complete JSON, so once the
        // deadline stops the wait it can be parsed and its token delivered.
        const std::string body = R"({"state":")" + handle.state + R"(","token":"partial"})";
        short_body.send_text("POST /callback HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + body);

        EXPECT_EQ(trickle.socket().read_to_end(), "");
        EXPECT_EQ(short_body.read_to_end(),
                  response("200 OK", "application/json", kService, R"({"ok":true})"));
        EXPECT_GE(std::chrono::steady_clock::now() - connected, limit);
        EXPECT_EQ(await_token(handle), "partial");
    }
}

// Twenty local clients trickling bytes, reconnecting whenever they are dropped, while the
// browser's callback arrives: it is answered at once, not after them.
TEST(OAuthLoopback, SlowClientsNeverDelayTheCallback) {
    const auto handle = start_receiver({.io = LoopbackTimeouts{}.io, .listen = 120s});
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    // The crowd thread owns its clients and shares just the two atomics and the handle with the
    // test, so the list needs no lock.
    std::thread crowd([&] {
        std::vector<std::unique_ptr<TrickleClient>> clients;
        while (!stop.load()) {
            // A peek without blocking tells dropped clients from live ones: 0 is the end of the
            // stream, and an error other than "would block" is a broken connection. Erasing a
            // client joins its thread, so a replacement starts with fresh state.
            std::erase_if(clients, [](const auto& c) {
                char byte;
                const ssize_t n = ::recv(c->socket().fd(), &byte, 1, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            });
            // Twenty is well above the 8 connections served at once, so the receiver has to keep
            // dropping the oldest while the crowd reconnects.
            while (clients.size() < 20) {
                clients.push_back(std::make_unique<TrickleClient>(handle.port));
                ++connections;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // The browser connects after twenty clients have been created, so it meets a crowd that is
    // already there.
    testing::wait_until([&] { return connections.load() >= 20; }, 60s);
    {
        Socket browser(handle.port);  // reads with a 15 s limit: far below the crowd's stay
        ASSERT_TRUE(browser.connected());
        browser.send_text(get("/callback?state=" + handle.state + "&token=through"));
        EXPECT_EQ(browser.read_to_end(), success_response());
    }
    EXPECT_EQ(await_token(handle, 15s), "through");
    // The crowd thread uses the handle and the atomics by reference, so it must end before they go
    // out of scope. Its own clients are stopped and joined as its list is destroyed.
    stop = true;
    crowd.join();
}

TEST(OAuthLoopback, NewConnectionBeyondTheBoundDropsTheOldestIdle) {
    // With a 60 s request limit the idle connections do not time out during the test, so a closed
    // one was pushed out by the bound.
    const auto handle = start_receiver({.io = 60s, .listen = 120s});
    std::vector<std::unique_ptr<Socket>> idle;
    auto connect_idle = [&] {
        idle.push_back(std::make_unique<Socket>(handle.port));
        return idle.back()->connected();
    };
    // The condition i + 1 < 8 opens seven idle connections and leaves one slot for the request
    // below. That slot is free again after the answer, and the eighth idle connection takes it.
    for (std::size_t i = 0; i + 1 < kMaxLoopbackConnections; ++i) ASSERT_TRUE(connect_idle());
    // Answered only once the idle ones before it were accepted (and only if they do not hold
    // the receiver).
    EXPECT_EQ(http_exchange(handle.port, get("/elsewhere")),
              response("404 Not Found", "application/json", kService, R"({"error":"not found"})"));
    ASSERT_TRUE(connect_idle());  // the bound is full
    // One more: the oldest idle one makes room, the others stay.
    EXPECT_EQ(http_exchange(handle.port, get("/elsewhere")),
              response("404 Not Found", "application/json", kService, R"({"error":"not found"})"));
    // The request above was the ninth connection, so the first idle one had to go.
    EXPECT_EQ(idle.front()->read_to_end(), "");
    char byte;
    // The second idle connection is still open and has nothing to read, so a non-blocking read
    // fails with "would block"; a dropped one would return 0.
    EXPECT_EQ(::recv(idle[1]->fd(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_EQ(http_exchange(handle.port, get("/callback?state=" + handle.state + "&token=fresh")),
              success_response());
    EXPECT_EQ(await_token(handle), "fresh");
}

// The lifetime, short or realistic, ends the listener and its connections, and not before.
TEST(OAuthLoopback, LifetimeEndsWithConnectionsOpen) {
    for (const auto lifetime : {300ms, 1200ms}) {
        SCOPED_TRACE(fmt::format("lifetime {} ms", lifetime.count()));
        const auto started = std::chrono::steady_clock::now();
        // The request limit of 60 s is far beyond the lifetime, so it is the lifetime that must
        // close both connections.
        const auto handle = start_receiver({.io = 60s, .listen = lifetime});
        // Quiet ones: nothing wakes the receiver before its lifetime ends.
        Socket idle(handle.port);
        ASSERT_TRUE(idle.connected());
        Socket half_sent(handle.port);
        ASSERT_TRUE(half_sent.connected());
        // The headers are complete but just 1 of 99 body bytes is sent. At a request deadline a
        // short body is still answered; at the end of the lifetime this connection is expected to
        // close without an answer.
        half_sent.send_text("POST /callback HTTP/1.1\r\nContent-Length: 99\r\n\r\n{");
        // The await ends with the listener, long before its own limit.
        EXPECT_EQ(await_token(handle, 60s), std::nullopt);
        // The bound of 30 s lies between the lifetime and the 60 s wait, so it fails if the await
        // sits out its own limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        // Both connections closed, well before their own limit.
        EXPECT_EQ(idle.read_to_end(), "");
        EXPECT_EQ(half_sent.read_to_end(), "");
        EXPECT_GE(std::chrono::steady_clock::now() - started, lifetime);
        // Polled because the end of the await does not promise that the port is closed at that
        // very moment.
        testing::wait_until([&] { return port_refuses(handle.port); }, 10s);
        EXPECT_TRUE(port_refuses(handle.port));
    }
}

TEST(OAuthLoopback, RequestProgress) {
    using P = LoopbackRequestProgress;
    // Exactly 32767 bytes, the most that may be held without an end of headers. One byte more,
    // 32768, tips the result to oversized.
    const std::string big(kMaxLoopbackRequestBytes, 'a');
    // With lengths 9 and then 2, two body bytes are enough because the last line counts. "4x" is
    // not read as 4 but as 0, so no body is awaited. Once the headers have ended, passing the
    // bound gives complete instead of oversized, even with 99999 bytes announced.
    const std::vector<std::tuple<std::string, std::string, P>> table = {
        {"nothing yet", "", P::kIncomplete},
        {"headers not ended", "GET / HTTP/1.1\r\nHost: x\r\n", P::kIncomplete},
        {"headers ended", "GET / HTTP/1.1\r\n\r\n", P::kComplete},
        {"body still coming", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", P::kIncomplete},
        {"body arrived", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", P::kComplete},
        {"last length counts",
         "POST / HTTP/1.1\r\ncontent-length: 9\r\nCONTENT-LENGTH: 2\r\n\r\nab", P::kComplete},
        {"unparsable length is 0", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", P::kComplete},
        {"at the bound, no end", big, P::kIncomplete},
        {"past the bound, no end", big + "a", P::kOversized},
        {"past the bound, body short", "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n" + big,
         P::kComplete},
    };
    for (const auto& [name, received, expected] : table) {
        EXPECT_EQ(loopback_request_progress(received), expected) << name;
    }
    // Without the end of the headers nothing is answered.
    const auto answer = answer_loopback_request("GET /callback?state=x&token=t HTTP/1.1\r\n", "x");
    // The state matches and a token is present, so the missing blank line alone is what withholds
    // both the answer and the token.
    EXPECT_EQ(answer.response, std::nullopt);
    EXPECT_EQ(answer.token, std::nullopt);
}

// The single-connection form keeps the same whole-request deadline, short or realistic.
TEST(OAuthLoopback, HandleConnectionAnswersOrGivesUpAtItsDeadline) {
    for (const auto limit : {200ms, 1200ms}) {
        SCOPED_TRACE(limit.count());
        int pair[2];
        // A connected socket pair takes the place of an accepted connection: pair[0] is the
        // receiver's end, pair[1] the client's.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::string state(32, 'c');
        const std::string request = get("/callback?state=" + state + "&token=direct");
        // Sent in two parts: the first alone is not a request.
        ASSERT_EQ(::send(pair[1], request.data(), 10, 0), 10);
        // The first ten bytes are "GET /callb", so the handler must go on reading until the rest
        // comes from the other thread.
        std::thread rest([&] { ::send(pair[1], request.data() + 10, request.size() - 10, 0); });
        EXPECT_EQ(handle_loopback_connection(pair[0], state, limit), "direct");
        rest.join();
        std::string answer(4096, '\0');
        // No blocking is needed: the handler writes its answer before it returns, so the bytes are
        // already waiting here.
        const ssize_t n = ::recv(pair[1], answer.data(), answer.size(), MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        answer.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(answer, success_response());
        // A client that never finishes is given up on once the limit has passed, and not before.
        ASSERT_EQ(::send(pair[1], "GET /callback", 13, 0), 13);
        // Read before the handler is started, whose deadline cannot begin earlier. The same pair
        // serves again because the handler leaves the connection open.
        const auto sent = std::chrono::steady_clock::now();
        auto given_up = std::async(
            std::launch::async, [&] { return handle_loopback_connection(pair[0], state, limit); });
        // The extra 20 s allow for a busy machine; a handler still running after that is reported
        // as a failure.
        const bool ended = given_up.wait_for(limit + 20s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "never gave up";
        // Hanging up ends a wait that has no limit, so that a failure never hangs the test.
        if (!ended) ::shutdown(pair[1], SHUT_RDWR);
        // get() waits for the handler to return, so the descriptors are not closed while it is
        // still using them.
        EXPECT_EQ(given_up.get(), std::nullopt);
        if (ended) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent, limit);
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST(OAuthLoopback, WaitsForAnnouncedBody) {
    // The request limit of 30 s leaves ample time for the body to come separately, so a quick
    // success shows that the wait ended with the body and not with the deadline.
    const auto handle = start_receiver({.io = 30s, .listen = 60s});
    Socket client(handle.port);
    ASSERT_TRUE(client.connected());
    const std::string body = R"({"state":")" + handle.state + R"(","token":"late"})";
    // The last length line counts; a receiver that went on without the body would answer 400.
    client.send_text("POST /callback HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: +" +
                     std::to_string(body.size()) + "\r\n\r\n");
    // Sent on its own after the headers. Had the first length of 0 counted, the request would be
    // complete before these bytes.
    client.send_text(body);
    EXPECT_EQ(client.read_to_end(),
              response("200 OK", "application/json", kService, R"({"ok":true})"));
    EXPECT_EQ(await_token(handle), "late");
}

// A wait of 1200 ms is tried beside 50 ms to show that a limit between whole seconds is kept.
TEST(OAuthLoopback, AwaitReturnsNullForUnknownAndRepeatedKeys) {
    for (const auto wait : {50ms, 1200ms}) {
        SCOPED_TRACE(fmt::format("wait {} ms", wait.count()));
        const auto handle = start_receiver();
        // The port is right and the state wrong, so nothing is found and the entry must stay. The
        // next await proves that it did, because it lasts its full wait instead of returning at
        // once.
        EXPECT_EQ(await_token({.port = handle.port, .state = "not-the-state"}), std::nullopt);
        // Times out, not before its wait and long before the listener's lifetime; entry taken.
        const auto awaited = std::chrono::steady_clock::now();
        EXPECT_EQ(await_token(handle, wait), std::nullopt);
        const auto took = std::chrono::steady_clock::now() - awaited;
        EXPECT_GE(took, wait);
        // Half the listener's lifetime is 30 s, far above both waits, so staying below it shows
        // that the await did not last until the listener ended.
        EXPECT_LT(took, kTestTimeouts.listen / 2);
        const auto again = std::chrono::steady_clock::now();
        // The entry went with the await that timed out. The default wait here is 30 s, so
        // returning within 5 s means that the key was not found.
        EXPECT_EQ(await_token(handle), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);  // at once, not after the wait
    }
}

TEST(OAuthLoopback, ListenerDeadlineClosesPortAndEndsAwait) {
    const auto handle = start_receiver({.io = 2s, .listen = 300ms});
    EXPECT_EQ(await_token(handle, 60s), std::nullopt);
    testing::wait_until([&] { return port_refuses(handle.port); }, 10s);
    EXPECT_TRUE(port_refuses(handle.port));
}

TEST(OAuthLoopback, NinthReceiverEmptiesRegistry) {
    // Earlier tests may have left entries: start receivers until one lands in an emptied map.
    std::vector<OAuthLoopbackHandle> handles;
    // A count of 1 after a start means that the map was empty or has just been emptied. With three
    // entries left over, the counts run 4, 5, 6, 7, 8 and then 1, so nine tries cover any leftover
    // from 0 to 8.
    for (std::size_t i = 0; i <= kMaxPendingReceivers && handles.empty(); ++i) {
        auto h = start_receiver();
        if (pending_oauth_receiver_count() == 1) handles.push_back(h);
    }
    ASSERT_EQ(handles.size(), 1u);
    while (handles.size() < kMaxPendingReceivers) handles.push_back(start_receiver());
    EXPECT_EQ(pending_oauth_receiver_count(), kMaxPendingReceivers);
    // The registry is full at 8, so this start clears it before adding its own entry, which leaves
    // 1 and not 9.
    const auto ninth = start_receiver();
    EXPECT_EQ(pending_oauth_receiver_count(), 1u);
    // The forgotten receivers are unknown to the registry now, so their awaits end with nothing.
    for (const auto& h : handles) EXPECT_EQ(await_token(h, 30s), std::nullopt);
    EXPECT_EQ(http_exchange(ninth.port, get("/callback?state=" + ninth.state + "&token=nine")),
              success_response());
    EXPECT_EQ(await_token(ninth), "nine");
}

TEST(OAuthLoopback, PercentDecode) {
    // Incomplete or non-hex escapes stay as they are. In "%%41" the first percent starts no valid
    // escape and is kept, then %41 gives "A". The byte FF is not valid UTF-8 and becomes the
    // replacement character, EF BF BD. The result for %00 is built with a length, since a literal
    // would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"plain", "plain"},
        {"a%2Bb", "a+b"},
        {"a+b", "a b"},
        {"%2b%2F", "+/"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"x%4", "x%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%00", std::string(1, '\0')},
        {"%2", "%2"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(OAuthLoopback, StateFallsBackWhenDeviceUnreadable) {
    const std::regex hex32("[0-9a-f]{32}");
    std::set<std::string> seen;
    // The calls follow each other closely, so the clock alone may not tell them apart; fifty
    // different results show that the mix does not repeat.
    for (int i = 0; i < 50; ++i) {
        const std::string state = make_loopback_state("/nonexistent/random-device");
        EXPECT_TRUE(std::regex_match(state, hex32)) << state;
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 50u);
    // A device that ends early also falls back instead of padding.
    EXPECT_TRUE(std::regex_match(make_loopback_state("/dev/null"), hex32));
}

// The real binary: the page's two calls with the browser's callback in between.
TEST(SigninCommands, HeadlessRoundTrip) {
    testing::HeadlessSession harness({});
    ASSERT_TRUE(
        harness.send({{"id", 1}, {"command", "start_oauth_loopback"}, {"args", json::object()}}));
    // If no line arrives within 60 s, a null JSON value takes its place, so a missing reply is not
    // read from an empty optional.
    auto read_line = [&] { return harness.next_line(60s).value_or(json()); };
    const json started = read_line();
    // Stops the test on a failed start, since the port and state below are read from a result that
    // a success carries.
    ASSERT_EQ(started["ok"], true) << started.dump();
    const auto port = started["result"]["port"].get<uint16_t>();
    const auto state = started["result"]["state"].get<std::string>();
    // The callback is answered before the await command is sent, so the program has to hold the
    // token between the two commands.
    EXPECT_EQ(
        http_exchange(
            port, post("/callback", json{{"state", state}, {"token", "tavlo-session:abc"}}.dump())),
        response("200 OK", "application/json", kService, R"({"ok":true})"));
    ASSERT_TRUE(harness.send({{"id", 2},
                              {"command", "await_oauth_loopback"},
                              {"args", {{"port", port}, {"state", state}}}}));
    // The whole reply is compared, so it must repeat the id of the second command and give the
    // token as a bare string.
    EXPECT_EQ(read_line(), json({{"id", 2}, {"ok", true}, {"result", "tavlo-session:abc"}}));
    // A clean exit at the end of input.
    harness.finish();
}

}  // namespace
}  // namespace tavlo
