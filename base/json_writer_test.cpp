/*
 * Compares the writer with nlohmann's own dump, which serves as the reference, through both the
 * string and the stream entry points. One test sweeps every byte value over chosen positions, one
 * covers awkward values and nesting, and the last pins the key order with literal text.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tavlo {
namespace {

using ordered = nlohmann::ordered_json;

template <typename Json>
void expect_same_as_dump(const Json& value) {
    const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(compact_json(value), expected);
    std::ostringstream out;
    write_compact_json(out, value);
    EXPECT_EQ(out.str(), expected);
}

// Every byte value at the edges of the block-wise scan (lanes, blocks, the byte-wise tail) and
// deep into a string long enough to be streamed uncopied.
TEST(JsonWriter, EveryByteAtEveryScanPositionMatchesDump) {
    // With 64-byte blocks, 40 is all tail, 100 is one block and a tail of 36, and 5000 is 78
    // blocks (4992 bytes) and a tail of 8. There, length - 9 is 4991, the last byte of the last
    // block, and 4999 is in the tail.
    for (size_t length : {size_t{40}, size_t{100}, size_t{5000}}) {
        for (size_t at : {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{31}, size_t{32},
                          size_t{47}, size_t{63}, size_t{64}, length - 9, length - 1}) {
            // Length 40 has no positions 47, 63 or 64.
            if (at >= length) continue;
            for (int byte = 0; byte < 256; ++byte) {
                // The filler is plain, so the byte at `at` alone decides which path the string
                // takes.
                std::string text(length, 'Q');
                text[at] = static_cast<char>(byte);
                SCOPED_TRACE(testing::Message()
                             << "length " << length << " byte " << byte << " at " << at);
                expect_same_as_dump(ordered(text));
                // An object with the text as both key and value, so that put_key is swept too.
                expect_same_as_dump(ordered{{text, text}});
            }
        }
    }
}

TEST(JsonWriter, TrickyValuesMatchDump) {
    // Far above the sink's 4096-byte limit, so it is written directly; the variant with a quote
    // appended must go through dump as a whole.
    const std::string long_plain(70'000, 'A');
    const std::vector<ordered> values = {
        nullptr,
        true,
        false,
        0,
        -42,
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<uint64_t>::max(),
        0.1,
        -0.0,
        1.0,
        1e300,
        std::nan(""),
        "",
        "plain / text with spaces ~ and \x7f",
        "tab\there, newline\n, \b\f\r and \x01\x1f",
        "quote \" and backslash \\",
        "caf\xC3\xA9 \xF0\x9D\x84\x9E",
        "bad \xFF byte, cut \xC3",
        "overlong \xC0\xAF and surrogate \xED\xA0\x80",
        long_plain,
        long_plain + "\"",
        ordered::object(),
        ordered::array(),
        {{"z", 1}, {"a", {1, "two", nullptr, {{"x", ordered::array()}}}}, {"m", ordered::object()}},
        {{"ke\"y", 1}, {"\xFFkey", 2}, {"", 3}, {"line\nkey", {{"inner", long_plain}}}},
        ordered::array({ordered::array({ordered::array()}), ordered::object(), 1.5, "s"}),
        ordered::binary({1, 2, 3}, 7),
        {{"id", 1}, {"ok", true}, {"result", {{"name", "k.wav"}, {"base64", long_plain}}}},
    };
    for (const auto& value : values) {
        // Escaping to ASCII and cutting at 200 characters keeps the trace readable for the control
        // bytes and the long strings.
        SCOPED_TRACE(value.dump(-1, ' ', true, ordered::error_handler_t::replace).substr(0, 200));
        expect_same_as_dump(value);
    }
}

// Insertion order for records, ascending keys for the engine wire: each as dump writes it.
TEST(JsonWriter, KeepsEachTypesKeyOrder) {
    const ordered record = {{"name", "a"}, {"path", "b"}, {"mime_type", "c"}, {"size_bytes", 4}};
    EXPECT_EQ(compact_json(record), R"({"name":"a","path":"b","mime_type":"c","size_bytes":4})");
    const nlohmann::json wire = {{"method", "tools/call"}, {"id", 3}, {"jsonrpc", "2.0"}};
    // The input order was method, id, jsonrpc; nlohmann::json sorts its keys.
    EXPECT_EQ(compact_json(wire), R"({"id":3,"jsonrpc":"2.0","method":"tools/call"})");
    expect_same_as_dump(wire);
    expect_same_as_dump(nlohmann::json{{"b", {{"d", "\n"}, {"c", 2.5}}}, {"a", "\xFF"}});
}

}  // namespace
}  // namespace tavlo
