#include "environment/companion_tool.h"

#include "base/text.h"

namespace tavlo {
namespace {

// A doctor report is one small object and a sample-folder report one entry per registered
// folder: a tool printing more than this is broken, and its output is not held.
constexpr size_t kCompanionOutputLimit = size_t{1} << 20;

}  // namespace

std::expected<CapturedOutput, std::string> run_companion_tool(
    const ToolInvocation& invocation, const std::vector<std::string>& extra_args,
    std::chrono::milliseconds time_limit) {
    std::string program = invocation.program.string();
    // posix_spawn would look a slash-less name up in PATH; the file found is the one to run.
    if (program.find('/') == std::string::npos) program = "./" + program;
    std::vector<std::string> args = invocation.args;
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run_and_capture(
        {
            .program = std::move(program),
            .args = std::move(args),
            .env = {{"PATH", augmented_path_env()}},
            .own_process_group = true,
        },
        kCompanionOutputLimit, time_limit);
}

std::string_view find_report_candidate(std::string_view text, bool accept_arrays) {
    size_t end = text.size();
    for (;;) {
        const size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        const std::string_view line = trim_unicode_white_space(text.substr(begin, end - begin));
        if (line.size() >= 2) {
            const char first = line.front(), last = line.back();
            if ((first == '{' && last == '}') || (accept_arrays && first == '[' && last == ']')) {
                return line;
            }
        }
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    return trim_unicode_white_space(text);
}

}  // namespace tavlo
