/*
 * Reads one JSON request into an id, a command name and its arguments, or into an error that keeps
 * the id if it was reached.
 */
#include "shell/command_request.h"

namespace tavlo {

std::expected<CommandRequest, CommandRequestError> parse_command_request(std::string_view text) {
    // The last argument turns exceptions off, so bad text yields a discarded value.
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded())
        return std::unexpected(CommandRequestError{{}, "invalid command request: not JSON text"});
    if (!request.is_object()) {
        return std::unexpected(CommandRequestError{
            {}, "invalid command request: expected an object {\"command\", \"args\"}"});
    }
    // Taken before the command is checked, so that a refusal can carry it too.
    json id = request.contains("id") ? std::move(request["id"]) : json();
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
        return std::unexpected(CommandRequestError{
            std::move(id), "invalid command request: `command` must be a string"});
    }
    CommandRequest out{.id = std::move(id), .command = command->get<std::string>()};
    const auto args = request.find("args");
    out.args = args == request.end() || args->is_null() ? json::object() : std::move(*args);
    return out;
}

}  // namespace tavlo
