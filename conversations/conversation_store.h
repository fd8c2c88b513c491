#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Shown by the page in one line when saved chats had to be set aside.
inline constexpr std::string_view kConversationsSetAsideNotice =
    "A saved chat could not be read; it was set aside and a fresh start made.";

struct ConversationLimits {
    // Conversations kept per account and project; the least recently saved go first.
    size_t keep = 50;
    // Render previews (Base64 text) kept across one project's conversations; the oldest go
    // first, their turns' text stays.
    size_t preview_budget = 48u << 20;
    // One saved conversation, previews included.
    size_t max_file_bytes = 64u << 20;
};

struct ConversationSummary {
    std::string id;
    std::string first_prompt;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    size_t turn_count = 0;
    size_t preview_bytes = 0;
};

struct ConversationListing {
    std::vector<ConversationSummary> conversations;  // most recently saved first
    std::optional<std::string> notice;
};

struct ConversationRead {
    std::optional<nlohmann::ordered_json> conversation;
    std::optional<std::string> notice;
};

struct ConversationWrite {
    ConversationSummary summary;
    size_t previews_dropped = 0;
    std::optional<std::string> notice;
};

void to_json(nlohmann::ordered_json& out, const ConversationSummary& summary);

using ConversationClock = std::function<std::chrono::system_clock::time_point()>;

// Saved chats under `root`, one private folder per account and per project inside it, named by
// hashes so neither the account id nor the project path appears on disk. Each conversation is a
// file written whole or not at all; nothing is read or written through a link. A file that
// cannot be read is renamed aside (kept for inspection) and the call goes on without it,
// reporting the notice.
class ConversationStore {
  public:
    explicit ConversationStore(std::filesystem::path root, ConversationLimits limits = {},
                               ConversationClock clock = &std::chrono::system_clock::now);

    std::expected<ConversationListing, std::string> list(std::string_view account,
                                                         std::string_view project);
    std::expected<ConversationRead, std::string> read(std::string_view account,
                                                      std::string_view project,
                                                      std::string_view id);
    // `conversation_text` is the page's JSON record: an object with a string "id" and a
    // "turns" array.
    std::expected<ConversationWrite, std::string> write(std::string_view account,
                                                        std::string_view project,
                                                        std::string_view conversation_text);

    // The folder of one account's chats of one project (for tests and inspection).
    std::filesystem::path folder_of(std::string_view account, std::string_view project) const;

  private:
    std::filesystem::path root_;
    ConversationLimits limits_;
    ConversationClock clock_;
    std::mutex m_;
};

// $XDG_DATA_HOME/tavlo/conversations, else ~/.local/share/tavlo/conversations.
std::optional<std::filesystem::path> default_conversations_root();

}  // namespace tavlo
