/*
 * Checks ReplyParts with pieces of a few bytes, so that short texts already need cutting. One test
 * holds texts and joins their pieces again through take_all; the other covers refused requests and
 * the limit on held replies.
 */
#include "shell/reply_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo {
namespace {

// Takes the pieces in order up to the handle's count, which also releases the reply, and checks
// each one's size and edges on the way.
std::string take_all(ReplyParts& parts, const ReplyParts::Handle& handle) {
    std::string joined;
    for (std::size_t i = 0; i < handle.count; ++i) {
        auto piece = parts.take(handle.id, i);
        EXPECT_TRUE(piece) << (piece ? "" : piece.error());
        if (!piece) break;
        EXPECT_LE(piece->size(), parts.part_bytes());
        // Each piece is text of its own: it neither starts nor ends inside a character.
        if (!piece->empty()) {
            EXPECT_NE(static_cast<unsigned char>(piece->front()) & 0xC0, 0x80) << "piece " << i;
            // A final byte of 0xC0 or more opens a character that continues in the next piece. A
            // cut further inside a character is caught by the check on the next piece's first
            // byte.
            const auto last = static_cast<unsigned char>(piece->back());
            EXPECT_FALSE(last >= 0xC0) << "piece " << i << " ends on a lead byte";
        }
        joined += *piece;
    }
    return joined;
}

TEST(ReplyParts, CutsBetweenCharactersAndGivesTheTextBackWhole) {
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string note = "\xF0\x9F\x8E\xB5";  // 4 bytes
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"empty", "", 1},
        {"exactly one piece", std::string(8, 'a'), 1},
        {"one byte over", std::string(9, 'a'), 2},
        {"a character across the cut", "abcdefg" + euro + "xyz", 2},
        {"four-byte characters only", note + note + note + note + note, 3},
        {"mixed", "{\"b\":\"" + euro + note + "é" + euro + "\"}", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyParts parts(8);
        const auto handle = parts.hold(c.text);
        EXPECT_EQ(handle.count, c.count);
        EXPECT_EQ(take_all(parts, handle), c.text);
        EXPECT_EQ(parts.held(), 0u) << "the last piece lets the reply go";
    }
}

TEST(ReplyParts, RefusesWhatItDoesNotHoldAndLetsTheOldestGo) {
    ReplyParts parts(4);
    const auto first = parts.hold("0123456789");
    // Ten bytes in pieces of 4 make pieces 0 to 2, so 3 is the first index refused. The refusal
    // leaves the reply held.
    EXPECT_EQ(parts.take(first.id, 3).error(), "reply 1 has 3 pieces, not a piece 3");
    EXPECT_EQ(parts.take(99, 0).error(), "reply 99 is no longer held");
    // A page that never takes its pieces leaves at most kMaxHeld replies behind.
    for (std::size_t i = 0; i < ReplyParts::kMaxHeld; ++i) parts.hold("abcdefgh");
    // With the first reply still held, the fourth new one makes five, and the oldest is dropped.
    EXPECT_EQ(parts.held(), ReplyParts::kMaxHeld);
    EXPECT_EQ(parts.take(first.id, 0).error(), "reply 1 is no longer held");
}

}  // namespace
}  // namespace tavlo
