#pragma once

#include <expected>
#include <span>
#include <string>

namespace tavlo {

struct CommandLine {
    bool automation = false;
    bool show_version = false;
    bool show_help = false;
};

// The sidebar's own options (argv without the program name). An unknown one is an error: a
// misspelt --automation must not quietly start an ordinary sidebar.
std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args);

std::string version_text();
std::string help_text();

}  // namespace tavlo
