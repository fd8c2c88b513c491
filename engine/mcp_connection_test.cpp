/*
 * Replays canned engine output to an McpConnection and checks both what its requests return and
 * the exact bytes it sends. ScriptedConnection puts the whole output into a file before the first
 * request, so replies to later requests already lie there, and the end of the file stands for an
 * engine closing its output. Two tables feed one parameterized test: the first covers how messages
 * are cut out of the byte stream, the second how a response is matched to its request. Request ids
 * count up from 1 on a new connection, so scripted ids have to follow the order of the calls.
 * Separate tests cover the outgoing lines, the standard-error suffix and the encoder.
 */
#include "engine/mcp_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "engine/engine_test_support.h"

namespace tavlo {
namespace {

using nlohmann::json;
using testing::TempDir;

// One table row. The name becomes the last part of the test's name, so it has to be unique within
// its table and made of characters googletest accepts there.
struct ConnectionCase {
    const char* name;
    std::string engine_output;  // everything the engine writes, as bytes
    // Also the id of the checked request, since ids start at 1: a row with 3 requests needs its
    // final answer under id 3, and replies for ids 1 and 2 before it.
    int requests;               // requests sent; the last one is checked
    std::expected<json, std::string> last;
    // When set, `last` has to hold an error, because the test reads its text without asking first.
    bool error_is_prefix = false;  // the rest is the JSON parser's own wording
};

// The length counts bytes of the body alone. Each extra header has to bring its own line break,
// because the blank line that ends the headers follows directly: "X-Extra: 1\r\n" with a 42-byte
// body gives "Content-Length: 42\r\nX-Extra: 1\r\n\r\n" and then the body, with no line feed after
// it.
std::string framed(const std::string& body, const std::string& extra_headers = "") {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
           body;
}

// The engine's output is replayed from a file; what we send lands in another file.
struct ScriptedConnection {
    // Declared before the connection and so destroyed after it: the connection lets go of its
    // descriptors while this object still exists.
    TempDir dir;
    // Shared with the connection, so lines a test appends after construction still appear in later
    // errors.
    std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
    std::unique_ptr<McpConnection> connection;

    explicit ScriptedConnection(const std::string& output) {
        testing::write_file(dir / "out", output);
        const int out_fd = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
        const int in_fd = ::open((dir / "sent").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Nothing drains a standard-error pipe here, so the tail is declared finished up front and
        // an end of output has no last lines to wait for.
        tail->mark_finished();
        // The connection takes ownership of both descriptors. The names follow the engine's view:
        // its input is what the connection writes, its output what the connection reads.
        connection = std::make_unique<McpConnection>(in_fd, out_fd, tail);
    }
    // Returns everything written since the start, not just the latest message.
    std::string sent() const { return testing::read_file(dir / "sent"); }
};

// The line feed is part of the message, since an unframed message ends with its line. It answers
// the first request of a new connection, and kTwo the second.
const std::string kOne = R"({"jsonrpc":"2.0","id":1,"result":"one"})"
                         "\n";
const std::string kTwo = R"({"jsonrpc":"2.0","id":2,"result":"two"})"
                         "\n";
// Satisfies the requests before the one under test: with 4, ids 1 to 4 each get a null result and
// the fifth request meets whatever the row appends. Zero gives an empty string.
std::string responses_up_to(int last_id) {
    std::string out;
    for (int id = 1; id <= last_id; ++id)
        out += R"({"id":)" + std::to_string(id) +
               R"(,"result":null})"
               "\n";
    return out;
}

// Exactly 42 bytes, sent without a line break after it.
const std::string kFramedBody = R"({"jsonrpc":"2.0","id":1,"result":"framed"})";

class ConnectionTable : public ::testing::TestWithParam<ConnectionCase> {};

// Several rows write the length 42 by hand. If the body is edited, this test names the cause
// instead of leaving those rows to fail with puzzling framing errors.
TEST(McpConnectionFixtures, FramedBodyIsFortyTwoBytes) { EXPECT_EQ(kFramedBody.size(), 42u); }

// Runs for each row of both tables below.
TEST_P(ConnectionTable, ReadsTheMatchingResponse) {
    const ConnectionCase& c = GetParam();
    ScriptedConnection engine(c.engine_output);
    std::expected<json, std::string> got;
    // Earlier results are overwritten unchecked; those requests only move the id and the read
    // position forward.
    for (int i = 0; i < c.requests; ++i)
        got = engine.connection->send_request("tools/call", json::object());
    if (c.error_is_prefix) {
        // Stops here on an unexpected success, because reading error() of a result that holds a
        // value is undefined.
        ASSERT_FALSE(got.has_value()) << got->dump();
        EXPECT_TRUE(got.error().starts_with(c.last.error())) << got.error();
        // Strictly longer, so an error that lost the parser's explanation and kept only our prefix
        // fails.
        EXPECT_GT(got.error().size(), c.last.error().size());
    } else {
        // Compares the whole outcome: a value never equals an error, and error texts have to match
        // to the byte.
        EXPECT_EQ(got, c.last);
    }
}

// Plain lines are skipped as banners, but one starting with a brace has to parse: "{not json"
// fails the request even though a good response follows. A framed body ends by count, so the next
// message starts at the very next byte. Two length rows sit on either side of the 64-bit limit:
// 18446744073709551615 still parses and is refused for exceeding 16777216, while one more fails as
// a number. ShortBody supplies 8 of its 42 bytes.
INSTANTIATE_TEST_SUITE_P(
    Framing, ConnectionTable,
    ::testing::Values(
        ConnectionCase{"BannerLinesSkipped", "Server starting...\n\n   \nlog: ready\n" + kOne, 1,
                       json("one")},
        ConnectionCase{"FramedBodyThenNextMessageFromTheByteAfter",
                       framed(kFramedBody, "Content-Type: application/json\r\n") + kTwo, 2,
                       json("two")},
        ConnectionCase{"FramedBodyItself", framed(kFramedBody, "X-Extra: 1\r\n"), 1,
                       json("framed")},
        ConnectionCase{"LowerCaseHeader", "content-length: 42\n\n" + kFramedBody, 1,
                       json("framed")},
        ConnectionCase{"PlusSignAndSpacesInLength", "Content-Length:   +42  \n\n" + kFramedBody, 1,
                       json("framed")},
        ConnectionCase{"CapitalHeaderIsJustALine", "CONTENT-LENGTH: 42\n\n" + kOne, 1, json("one")},
        ConnectionCase{"BadLength", "  Content-Length: 4x2 \n\n" + kOne, 1,
                       std::unexpected("Invalid Content-Length header 'Content-Length: 4x2': "
                                       "invalid digit found in string")},
        ConnectionCase{"EmptyLength", "Content-Length:\n\n", 1,
                       std::unexpected("Invalid Content-Length header 'Content-Length:': "
                                       "cannot parse integer from empty string")},
        ConnectionCase{"EofInHeaderBlock", "Content-Length: 42\nX-Other: 1\n", 1,
                       std::unexpected(std::string("EOF inside Content-Length header block"))},
        ConnectionCase{"ShortBody", "Content-Length: 42\n\n{\"id\":1}", 1,
                       std::unexpected(std::string("Failed reading Content-Length body: unexpected "
                                                   "end of stream after 8 of 42 bytes"))},
        ConnectionCase{"HugeAnnouncedLength", "Content-Length: 18446744073709551615\n\n{}", 1,
                       std::unexpected(std::string(
                           "Failed reading Content-Length body: announced length "
                           "18446744073709551615 exceeds the limit of 16777216 bytes"))},
        ConnectionCase{"LengthBeyondSixtyFourBits", "Content-Length: 18446744073709551616\n\n", 1,
                       std::unexpected(std::string(
                           "Invalid Content-Length header 'Content-Length: 18446744073709551616': "
                           "number too large to fit in target type"))},
        ConnectionCase{"FramedBodyNotJson", "Content-Length: 3\n\nabc", 1,
                       std::unexpected(std::string("Invalid JSON-RPC payload in framed body: ")),
                       true},
        ConnectionCase{"MalformedLineEndsTheRequest", "{not json\n" + kOne, 1,
                       std::unexpected(std::string("Invalid JSON-RPC line '{not json': ")), true},
        ConnectionCase{"NotUtf8", "\xff\xfe garbage\n" + kOne, 1,
                       std::unexpected(std::string(
                           "Failed reading MCP stdout: stream did not contain valid UTF-8"))},
        ConnectionCase{
            "Eof", "just a banner\n", 1,
            std::unexpected(std::string("Local Ravik server closed stdout unexpectedly (EOF)"))}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An id matches as an unsigned integer or as text that parses to one: for request 3, 3.0 and -3
// are passed over and "+3" is taken. Messages with other ids are skipped, so a second reply to id
// 1 cannot answer request 2. On a match, the presence of "error" decides, even when it is null or
// a result stands beside it; a missing or non-text message gets the fallback wording. A "method"
// member does not disqualify a matching id.
INSTANTIATE_TEST_SUITE_P(
    IdMatching, ConnectionTable,
    ::testing::Values(
        ConnectionCase{"StringIdMatchesButFloatAndNegativeNever",
                       kOne + kTwo +
                           R"({"id":3.0,"result":"float"})"
                           "\n"
                           R"({"id":-3,"result":"neg"})"
                           "\n"
                           R"({"id":"+3","result":"string"})"
                           "\n",
                       3, json("string")},
        ConnectionCase{"StaleResponseSkipped",
                       kOne + R"({"id":1,"result":"stale"})"
                              "\n"
                              R"({"id":2,"result":"fresh"})"
                              "\n",
                       2, json("fresh")},
        ConnectionCase{"NotificationsAndEngineRequestsSkipped",
                       R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":null,"result":"null id"})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":[1],"result":"array id"})"
                       "\n" +
                           kOne,
                       1, json("one")},
        ConnectionCase{"MatchingIdWithMethodIsTheResponse",
                       R"({"id":1,"method":"sampling/createMessage","result":{"a":1}})"
                       "\n",
                       1, json({{"a", 1}})},
        ConnectionCase{"NoResultIsNull",
                       R"({"jsonrpc":"2.0","id":1})"
                       "\n",
                       1, json(nullptr)},
        ConnectionCase{"ErrorWithMessage",
                       R"({"id":1,"error":{"code":-1,"message":"boom"},"result":1})"
                       "\n",
                       1, std::unexpected(std::string("MCP server error: boom"))},
        ConnectionCase{
            "ErrorWithoutMessageOnRequestFive",
            responses_up_to(4) + R"({"id":5,"error":{"code":-32603}})"
                                 "\n",
            5, std::unexpected(std::string("MCP server error: Unknown MCP JSON-RPC error"))},
        ConnectionCase{
            "ErrorWithoutMessageMember",
            R"({"id":1,"error":{"code":-32603,"data":"x"}})"
            "\n",
            1, std::unexpected(std::string("MCP server error: Unknown MCP JSON-RPC error"))},
        ConnectionCase{
            "ErrorNull",
            R"({"id":1,"error":null,"result":5})"
            "\n",
            1, std::unexpected(std::string("MCP server error: Unknown MCP JSON-RPC error"))},
        ConnectionCase{
            "ErrorMessageNotText",
            R"({"id":1,"error":{"message":7}})"
            "\n",
            1, std::unexpected(std::string("MCP server error: Unknown MCP JSON-RPC error"))}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(McpConnection, WritesSortedCompactRequestsWithIncreasingIds) {
    // Only the two requests need replies; the three notifications between them wait for none.
    ScriptedConnection engine(kOne + kTwo);
    ASSERT_TRUE(engine.connection->send_request("initialize", json::object()));
    // Null and empty parameters are both left out of a notification, whereas the request above
    // keeps its empty "params" object.
    ASSERT_TRUE(engine.connection->send_notification("notifications/initialized", nullptr));
    ASSERT_TRUE(engine.connection->send_notification("notifications/x", json::object()));
    ASSERT_TRUE(engine.connection->send_notification("notifications/y", {{"b", 1}, {"a", 2}}));
    // Given with "name" first but written with "arguments" first, which shows that sorting reaches
    // nested objects too.
    ASSERT_TRUE(engine.connection->send_request("tools/call",
                                                {{"name", "run"}, {"arguments", {{"code", ""}}}}));
    // Requests took ids 1 and 2; notifications use none.
    EXPECT_EQ(engine.connection->next_id(), 3u);
    // Compares the full stream, so a stray byte, a missing line feed or a changed order of
    // messages fails as well.
    EXPECT_EQ(
        engine.sent(),
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/x"})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/y","params":{"a":2,"b":1}})"
        "\n"
        R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"code":""},"name":"run"}})"
        "\n");
}

TEST(McpConnection, FailedReadsCarryTheStderrTailButWriteFailuresDoNot) {
    ScriptedConnection engine("banner only\n");
    engine.tail->append("first");
    engine.tail->append("second");
    // The banner is skipped, then the file ends. The tail lines are joined oldest first with " |
    // ".
    EXPECT_EQ(engine.connection->send_request("tools/call", json::object()),
              std::unexpected(std::string("Local Ravik server closed stdout unexpectedly (EOF) "
                                          "(stderr: first | second)")));

    // A bad-UTF-8 string cannot be encoded: reported as such, without the tail.
    EXPECT_EQ(engine.connection->send_request("tools/call", {{"code", "\xff"}}),
              std::unexpected(std::string(
                  "Failed encoding JSON-RPC message: [json.exception.type_error.316] invalid UTF-8 "
                  "byte at index 0: 0xFF")));
    // The request that could not be encoded still used up id 2, so ids are not reused after a
    // failure.
    EXPECT_EQ(engine.connection->next_id(), 3u);
}

TEST(EncodeJsonrpcLine, CompactSortedWithOneLineFeed) {
    // The JSON library turns a braced list into an object only when every element is a pair
    // starting with a string, so {1, 2} becomes an array. Keys are given out of order on purpose.
    const json message = {{"params", {{"z", {1, 2}}, {"a", "é"}}}, {"method", "m"}, {"id", 7}};
    EXPECT_EQ(encode_jsonrpc_line(message), R"({"id":7,"method":"m","params":{"a":"é","z":[1,2]}})"
                                            "\n");
}

}  // namespace
}  // namespace tavlo
