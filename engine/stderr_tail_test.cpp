/*
 * Runs the reader over a real pipe and compares the lines it leaves in the tail with what was
 * written. The drain helper does the whole round trip, so most cases are just an input and its
 * expected lines; the last test uses a tail directly, without a thread.
 */
#include "engine/stderr_tail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/io.h"

namespace tavlo {
namespace {

std::vector<std::string> drain(const std::string& written) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    auto tail = std::make_shared<StderrTail>();
    start_stderr_reader(fds[0], tail);
    // The reader is already running, so input larger than the pipe's buffer can be written from
    // this thread.
    EXPECT_TRUE(write_all(fds[1], written));
    ::close(fds[1]);
    // The reader finishes only because the write end was closed above; the wait comes before
    // lines() so that the result is complete.
    EXPECT_TRUE(tail->wait_finished(std::chrono::seconds(20)));
    return tail->lines();
}

TEST(StderrTail, KeepsTheLastTwentyNonBlankLines) {
    std::string written;
    for (int i = 1; i <= 25; ++i) written += "  line " + std::to_string(i) + "\r\n \t\n\n";
    std::vector<std::string> expected;
    // 25 lines with text less the 20 kept leaves 6 as the oldest. The blank lines between them
    // take no place.
    for (int i = 6; i <= 25; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(drain(written), expected);
}

TEST(StderrTail, LastLineWithoutLineFeedCounts) {
    EXPECT_EQ(drain("a\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(StderrTail, KeepsDrainingPastBytesThatAreNotUtf8) {
    // C3 opens a two-byte character but 28 cannot continue it, so C3 alone is replaced and "("
    // survives.
    EXPECT_EQ(drain("before\nbad \xc3\x28 \xff\nafter\n"),
              (std::vector<std::string>{"before", "bad \uFFFD( \uFFFD", "after"}));
}

struct OverlongCase {
    const char* name;
    std::string line;  // written with a line feed, then "next\n"
    std::string kept;  // what the tail keeps of it
};

class StderrOverlongLine : public ::testing::TestWithParam<OverlongCase> {};

TEST_P(StderrOverlongLine, KeepsItsStartWithAMarker) {
    // Seeing "next" straight after the kept text shows that the remainder of the long line was
    // skipped.
    EXPECT_EQ(drain(GetParam().line + "\nnext\n"),
              (std::vector<std::string>{GetParam().kept, "next"}));
}

const std::string kCut = "…[line cut at 2048 bytes]";

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// In the "é" case, 1 + 2 * 1023 = 2047 bytes fit and one more character would end at 2049. Each
// invalid byte becomes three, so 682 of them take 2046 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StderrOverlongLine,
    ::testing::Values(
        OverlongCase{"AtTheLimit", std::string(2048, 'x'), std::string(2048, 'x')},
        OverlongCase{"OneByteOver", std::string(2049, 'x'), std::string(2048, 'x') + kCut},
        OverlongCase{"Megabytes", std::string(4 << 20, 'x'), std::string(2048, 'x') + kCut},
        // A two-byte character straddling the limit is left out whole.
        OverlongCase{"NoCharacterSplit", "a" + repeat("é", 2000), "a" + repeat("é", 1023) + kCut},
        OverlongCase{"InvalidBytesGrowButStayWithinTheLimit", std::string(3000, '\xff'),
                     repeat("\uFFFD", 682) + kCut}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StderrTail, LongOutputIsDrainedSoTheWriterNeverBlocks) {
    // Far more than a pipe holds: the reader must keep up, or write_all would block here.
    std::string written;
    for (int i = 0; i < 20000; ++i) written += std::string(40, 'x') + std::to_string(i) + "\n";
    const auto lines = drain(written);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), std::string(40, 'x') + "19999");
}

TEST(StderrTail, JoinedIsAbsentWhenEmpty) {
    StderrTail tail;
    EXPECT_EQ(tail.joined(), std::nullopt);
    tail.append("x");
    tail.append("y");
    EXPECT_EQ(tail.joined(), "x | y");
}

}  // namespace
}  // namespace tavlo
