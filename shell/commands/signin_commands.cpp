/*
 * Puts two blocking sign-in calls behind worker commands. The first replies with a handle as JSON,
 * whose port and state the page hands back to the second, which waits for the token. An error from
 * either call becomes the command's error unchanged.
 */
#include "shell/commands/signin_commands.h"

#include "signin/oauth_loopback.h"

namespace tavlo {

void register_signin_commands(CommandRegistry& registry) {
    registry.add({
        .name = "start_oauth_loopback",
        .args = {},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "OAuth loopback startup failed: ",
        .run = [](const json&) -> CommandResult {
            auto handle = start_oauth_loopback_sync();
            if (!handle) return std::unexpected(handle.error());
            return json(*handle);
        },
    });
    registry.add({
        .name = "await_oauth_loopback",
        .args = {{"port", ArgType::Port}, {"state", ArgType::String}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "OAuth loopback wait failed: ",
        .run = [](const json& args) -> CommandResult {
            const auto port = args.at("port").get<uint16_t>();
            const auto state = args.at("state").get<std::string>();
            auto token = await_oauth_loopback_sync(port, state);
            if (!token) return std::unexpected(token.error());
            // A wait can also end with no token and no error, as when the same port and state are
            // awaited again; the page then gets null.
            return *token ? json(**token) : json(nullptr);
        },
    });
}

}  // namespace tavlo
