// The page's chat record, as the write_conversation command receives and saves it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "shell/commands/conversation_commands.h"

namespace {

// A chat saved earlier, with previews the budget may take from it.
constexpr std::string_view kEarlier =
    R"({"id":"earlier","turns":[{"user_prompt":"make drums","steps":[)"
    R"({"render_preview_base64":"UklGRgAAAABXQVZF"},{"render_preview_base64":"AAAA"}]}]})";

struct Commands {
    tavlo::fuzz::ScratchDir dir;
    int64_t now = 0;
    std::shared_ptr<tavlo::ConversationStore> store = std::make_shared<tavlo::ConversationStore>(
        dir.path() / "conversations",
        tavlo::ConversationLimits{.keep = 2, .preview_budget = 24, .max_file_bytes = 8192},
        // Each save a millisecond after the last, so the newest lists first whatever its id.
        [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(++now)); });
    tavlo::CommandRegistry registry;
    const tavlo::CommandDefinition* write = nullptr;

    Commands() {
        tavlo::register_conversation_commands(
            registry,
            {.store = store,
             .resolve_active_project = [] { return std::filesystem::path("/p.flp"); },
             .open_project = [](const std::filesystem::path&) -> std::expected<void, std::string> {
                 return {};
             }});
        write = registry.find("write_conversation");
        if (write == nullptr) __builtin_trap();
    }
};

Commands& commands() {
    static Commands instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& c = commands();
    const tavlo::json args = {{"accountId", "account"},
                              {"projectPath", "/music/Song.flp"},
                              {"conversation", std::string(tavlo::fuzz::as_text(data, size))}};
    std::error_code ignored;
    std::filesystem::remove_all(c.store->folder_of("account", "/music/Song.flp"), ignored);
    if (!c.store->write("account", "/music/Song.flp", kEarlier)) __builtin_trap();

    if (tavlo::validate_args(*c.write, args)) __builtin_trap();
    const auto result = c.write->run(args);
    if (!result) {
        if (result.error().empty()) __builtin_trap();
        return 0;
    }
    // What was saved lists first and reads back under its id, within the preview budget.
    const std::string id = (*result)["summary"]["id"].get<std::string>();
    const auto listed = c.store->list("account", "/music/Song.flp");
    if (!listed || listed->conversations.empty() || listed->conversations[0].id != id)
        __builtin_trap();
    size_t previews = 0;
    for (const auto& summary : listed->conversations) previews += summary.preview_bytes;
    if (previews > 24) __builtin_trap();
    const auto read = c.store->read("account", "/music/Song.flp", id);
    if (!read || !read->conversation || (*read->conversation)["id"] != id) __builtin_trap();
    return 0;
}
