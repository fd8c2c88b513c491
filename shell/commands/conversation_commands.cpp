/*
 * Registers the commands behind saved chats and the checkpoint browser. The chat commands go to
 * one shared store, keyed by account and project path, while the checkpoint commands call free
 * functions and need no account. All of them run on a worker and turn a failed result into the
 * command's error. Replies are built field by field, so the page finds the same keys each time.
 */
#include "shell/commands/conversation_commands.h"

#include <stdexcept>

#include "conversations/checkpoint_browser.h"
#include "environment/opener.h"

namespace tavlo {
namespace {

// A missing notice becomes an explicit null, so the key is present in the reply either way.
json notice_of(const std::optional<std::string>& notice) {
    return notice ? json(*notice) : json(nullptr);
}

}  // namespace

void register_conversation_commands(CommandRegistry& registry, ConversationServices services) {
    if (!services.store || !services.resolve_active_project) {
        throw std::invalid_argument(
            "conversation commands need the store and the project resolver");
    }
    // Set before restore_checkpoint is added, because that command's lambda copies services as
    // they stand at that moment.
    if (!services.open_project) services.open_project = &open_path_in_os;
    auto store = services.store;
    const std::vector<ArgSpec> where = {{"accountId", ArgType::String},
                                        {"projectPath", ArgType::Path}};
    // Appends a command's own arguments to the shared pair: with conversationId the list becomes
    // accountId, projectPath, conversationId. It refers to the local list, which is fine because
    // it is only called during registration.
    auto with = [&where](std::vector<ArgSpec> more) {
        std::vector<ArgSpec> all = where;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    registry.add({
        .name = "list_conversations",
        .args = where,
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Listing saved chats failed: ",
        .run = [store](const json& args) -> CommandResult {
            auto listed = store->list(args.at("accountId").get<std::string>(),
                                      args.at("projectPath").get<std::string>());
            if (!listed) return std::unexpected(listed.error());
            json out = json::object();
            out["conversations"] = listed->conversations;
            out["notice"] = notice_of(listed->notice);
            return out;
        },
    });
    registry.add({
        .name = "read_conversation",
        .args = with({{"conversationId", ArgType::String}}),
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Reading a saved chat failed: ",
        .run = [store](const json& args) -> CommandResult {
            auto read = store->read(args.at("accountId").get<std::string>(),
                                    args.at("projectPath").get<std::string>(),
                                    args.at("conversationId").get<std::string>());
            if (!read) return std::unexpected(read.error());
            json out = json::object();
            // A read that succeeds without finding a chat answers with a null conversation, not
            // with an error, so the page must check for null.
            out["conversation"] = read->conversation ? *read->conversation : json(nullptr);
            out["notice"] = notice_of(read->notice);
            return out;
        },
    });
    registry.add({
        .name = "write_conversation",
        .args = with({{"conversation", ArgType::String}}),
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Saving the chat failed: ",
        .run = [store](const json& args) -> CommandResult {
            // The conversation is declared as a string and handed over as text; nothing here
            // parses it, so judging its content is left to the store.
            auto written = store->write(args.at("accountId").get<std::string>(),
                                        args.at("projectPath").get<std::string>(),
                                        args.at("conversation").get<std::string>());
            if (!written) return std::unexpected(written.error());
            json out = json::object();
            out["summary"] = written->summary;
            out["previews_dropped"] = written->previews_dropped;
            out["notice"] = notice_of(written->notice);
            return out;
        },
    });
    registry.add({
        .name = "list_checkpoints",
        .args = {{"projectPath", ArgType::Path}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Listing checkpoints failed: ",
        .run = [](const json& args) -> CommandResult {
            auto listed = list_project_checkpoints(args.at("projectPath").get<std::string>());
            if (!listed) return std::unexpected(listed.error());
            return json(*listed);
        },
    });
    registry.add({
        .name = "restore_checkpoint",
        .args = {{"checkpointPath", ArgType::Path}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Checkpoint restore failed: ",
        .run = [services](const json& args) -> CommandResult {
            // flush_live_save is passed on even when empty. Unlike mcp_create_checkpoint, this
            // command is registered without it, so the callee receives an empty function in that
            // case.
            auto restored = restore_project_checkpoint(
                args.at("checkpointPath").get<std::string>(), services.flush_live_save,
                services.resolve_active_project, services.open_project);
            if (!restored) return std::unexpected(restored.error());
            return json(*restored);
        },
    });
}

}  // namespace tavlo
