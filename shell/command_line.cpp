/*
 * Turns the program's arguments into a set of flags and builds the texts for the version and help
 * options. The parser only records what was asked for or returns an error text; printing and
 * exiting are left to the caller that reads the flags.
 */
#include "shell/command_line.h"

#include <fmt/format.h>

#include <string_view>

#include "tavlo_settings.h"

namespace tavlo {

std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args) {
    CommandLine line;
    // Options may repeat and come in any order, as each only sets its own flag. The first unknown
    // one ends the parse, and flags set before it are dropped.
    for (const char* arg : args) {
        const std::string_view option(arg);
        if (option == "--automation") {
            line.automation = true;
        } else if (option == "--version") {
            line.show_version = true;
        } else if (option == "--help" || option == "-h") {
            line.show_help = true;
        } else {
            return std::unexpected(fmt::format("unknown option '{}'", option));
        }
    }
    return line;
}

std::string version_text() { return fmt::format("Tavlo {}\n", settings::kAppVersion); }

std::string help_text() {
    return "Usage: tavlo [OPTION]\n"
           "Tavlo native studio sidebar for FL Studio.\n"
           "\n"
           "  --automation  allow WebDriver to drive this window (a separate sidebar each time)\n"
           "  --version     print the version and exit\n"
           "  -h, --help    print this help and exit\n"
           "\n"
           "A second launch brings the running sidebar to the front.\n";
}

}  // namespace tavlo
