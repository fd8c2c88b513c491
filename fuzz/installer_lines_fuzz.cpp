// An installer's standard output or error as setup reads it into the log: lines, overlong ones
// cut between characters, bytes that are not UTF-8 replaced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "environment/installer_lines.h"
#include "fuzz/fuzz_support.h"

namespace {

// Less than a pipe holds, so the whole output is written before the reader starts.
constexpr size_t kMaxInput = 60 * 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "installer_lines: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return -1;
    const std::string_view input = tavlo::fuzz::as_text(data, size);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::abort();
    }
    tavlo::fuzz::write_all_or_die(pipe_fds[1], input);
    ::close(pipe_fds[1]);

    tavlo::InstallerLineReader reader(pipe_fds[0]);
    std::string joined;
    size_t lines = 0;
    size_t longest = 0;
    for (;;) {
        auto line = reader.next();
        if (!line) fail("a read failed on a pipe that holds the whole input");
        if (!*line) break;
        if (++lines > size + 1) fail("more lines than input bytes");
        const std::string& text = **line;
        if (!tavlo::is_valid_utf8(text)) fail("a line that is not UTF-8");
        if (text.find('\n') != std::string::npos) fail("a line feed inside a line");
        longest = std::max(longest, text.size());
        joined += text;
    }
    // Text without line ends and already UTF-8 comes back whole, in pieces no longer than the
    // limit and never cut inside a character.
    if (input.find_first_of("\r\n") == std::string_view::npos && tavlo::is_valid_utf8(input)) {
        if (joined != input) fail("valid text did not come back whole");
        if (longest > tavlo::InstallerLineReader::kMaxLineBytes) fail("a piece over the limit");
    }
    return 0;
}
