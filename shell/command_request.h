#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/command_registry.h"

namespace tavlo {

// One command request as the page's script message and the headless harness's input lines
// both carry it: {"command": NAME, "args": {...}}, the harness's lines with an "id" besides.
struct CommandRequest {
    json id;  // null when absent
    std::string command;
    // Missing or null args are no args: {}. Any other value is passed on for the command's
    // own row to judge, so both channels refuse it with the same text.
    json args;
};

struct CommandRequestError {
    json id;  // the request's id when it could be read, so the reply can still be matched
    std::string message;
};

std::expected<CommandRequest, CommandRequestError> parse_command_request(std::string_view text);

}  // namespace tavlo
