#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "environment/fl_env.h"

namespace tavlo {

// Runs a companion tool resolved by resolve_fl_command, followed by `extra_args`, with the
// augmented PATH and an empty standard input, capturing its output (at most 1 MiB per stream)
// for at most `time_limit`; past either the tool is stopped and `cut_short` is set. The error
// is the system's text when it cannot be started.
std::expected<CapturedOutput, std::string> run_companion_tool(
    const ToolInvocation& invocation, const std::vector<std::string>& extra_args,
    std::chrono::milliseconds time_limit);

// Companion tools print their JSON report alone or as one line among log lines.

// The last line that, trimmed, is wrapped in "{...}" (or "[...]" when arrays are accepted);
// when no line is, the whole text trimmed.
std::string_view find_report_candidate(std::string_view text, bool accept_arrays);

}  // namespace tavlo
