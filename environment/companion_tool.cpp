#include "environment/companion_tool.h"

namespace tavlo {
namespace {

bool is_unicode_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the whitespace character starting at `i`, or 0 when there is none.
size_t space_length_at(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
    size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return is_unicode_space(cp) ? len : 0;
}

}  // namespace

std::expected<CapturedOutput, std::string> run_companion_tool(
    const ToolInvocation& invocation, const std::vector<std::string>& extra_args) {
    std::string program = invocation.program.string();
    // posix_spawn would look a slash-less name up in PATH; the file found is the one to run.
    if (program.find('/') == std::string::npos) program = "./" + program;
    std::vector<std::string> args = invocation.args;
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run_and_capture({
        .program = std::move(program),
        .args = std::move(args),
        .env = {{"PATH", augmented_path_env()}},
    });
}

std::string_view trim_whitespace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t len = space_length_at(text, start);
        if (len == 0) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last character (at most four bytes long).
        size_t begin = end - 1;
        while (begin > start && end - begin < 4 &&
               (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        if (space_length_at(text, begin) != end - begin) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string_view find_report_candidate(std::string_view text, bool accept_arrays) {
    size_t end = text.size();
    for (;;) {
        const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        const std::string_view line = trim_whitespace(text.substr(begin, end - begin));
        if (line.size() >= 2) {
            const char first = line.front(), last = line.back();
            if ((first == '{' && last == '}') || (accept_arrays && first == '[' && last == ']')) {
                return line;
            }
        }
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return trim_whitespace(text);
}

}  // namespace tavlo
