/*
 * Registers the page's read and write access to the stored session. Both commands share one store,
 * which decides whether a key is accepted and where the value is kept; a refusal comes back as the
 * command's error.
 */
#include "shell/commands/session_store_commands.h"

#include "signin/session_store.h"

namespace tavlo {

void register_session_store_commands(CommandRegistry& registry,
                                     std::shared_ptr<SessionStore> store) {
    registry.add({
        .name = "auth_storage_get",
        .args = {{"key", ArgType::String}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Session storage read failed: ",
        .run = [store](const json& args) -> CommandResult {
            auto item = store->get(args.at("key").get<std::string>());
            if (!item) return std::unexpected(item.error());
            return json(*item);
        },
    });
    registry.add({
        .name = "auth_storage_set",
        .args = {{"key", ArgType::String}, {"value", ArgType::StringOrNull}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Session storage write failed: ",
        .run = [store](const json& args) -> CommandResult {
            const auto value = args.find("value");
            // A missing value and a null one both mean removal, so leaving out the argument clears
            // the key. An empty string is not removal and is stored as given.
            const bool removing = value == args.end() || value->is_null();
            auto stored = store->set(
                args.at("key").get<std::string>(),
                removing ? std::nullopt : std::optional<std::string>(value->get<std::string>()));
            if (!stored) return std::unexpected(stored.error());
            // Tells the page which storage was used, such as "keyring" or "file".
            return json{{"storage", *stored}};
        },
    });
}

}  // namespace tavlo
