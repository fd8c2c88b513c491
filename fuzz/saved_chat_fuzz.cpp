// A saved chat's file, as listing and reading the saved chats meet it on disk.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "conversations/conversation_store.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kAccount = "account";
constexpr std::string_view kProject = "/music/Song.flp";
constexpr std::string_view kId = "chat-1";

struct Store {
    tavlo::fuzz::ScratchDir dir;
    tavlo::ConversationStore store{dir.path() / "conversations",
                                   {.keep = 3, .max_file_bytes = 8192}};
};

Store& scratch() {
    static Store instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& s = scratch();
    const auto folder = s.store.folder_of(kAccount, kProject);
    // Each input alone in the folder: what one run leaves (set-aside files) never meets the next.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!s.store.list(kAccount, kProject)) __builtin_trap();  // creates the private folders
    tavlo::fuzz::write_file(folder / (std::string(kId) + ".chat"),
                            tavlo::fuzz::as_text(data, size));

    const auto listed = s.store.list(kAccount, kProject);
    if (!listed) __builtin_trap();
    // A file either lists under its own name or is set aside with the notice.
    if (listed->conversations.size() > 1) __builtin_trap();
    const bool kept = listed->conversations.size() == 1;
    if (kept == listed->notice.has_value()) __builtin_trap();
    if (kept && listed->conversations[0].id != kId) __builtin_trap();
    if (std::filesystem::exists(folder / (std::string(kId) + ".chat")) != kept) __builtin_trap();

    const auto read = s.store.read(kAccount, kProject, kId);
    if (!read) __builtin_trap();
    if (read->conversation) {
        // Only a listed chat reads back, and as the record of the id asked for.
        if (!kept) __builtin_trap();
        const auto& record = *read->conversation;
        if (!record.is_object() || record.value("id", "") != kId) __builtin_trap();
        if (!record.contains("turns") || !record["turns"].is_array()) __builtin_trap();
        (void)record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (kept && !read->notice) {
        __builtin_trap();  // a listed chat that vanished without a word
    }
    return 0;
}
