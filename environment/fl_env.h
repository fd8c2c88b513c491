#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Directories where companion tools are looked for, in priority order.
std::vector<std::filesystem::path> candidate_bin_dirs();

// PATH for every companion child process: the candidate directories joined with ":".
std::string augmented_path_env();

// First regular file called `name` in the candidate directories (symlinks followed).
std::optional<std::filesystem::path> find_binary(std::string_view name);

struct ToolInvocation {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// The tool itself when installed, otherwise the `uvx` runner with the engine package.
std::optional<ToolInvocation> resolve_fl_command(std::string_view name);

}  // namespace tavlo
