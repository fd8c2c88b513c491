/*
 * Keeps each conversation as one file in a folder per account and project, both named by hash
 * below the store's root. list, read and write take the same lock, open the project folder level
 * by level and then work on names relative to its descriptor. A write checks the text, lists the
 * other chats from their first lines, trims previews to fit the budget, saves, and last removes
 * chats beyond the kept count. Files that do not parse or whose id does not match their name are
 * set aside, and the caller gets a notice instead of an error.
 */
#include "conversations/conversation_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/env.h"
#include "base/io.h"
#include "base/path_text.h"
#include "base/sha256.h"
#include "base/system_error.h"
#include "base/whole_file.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kChatSuffix = ".chat";
// Leaves room for suffixes within the usual 255-byte file name: 100 bytes of id, 5 of ".chat" and
// about 25 of the set-aside ending make some 130.
constexpr size_t kIdMaxBytes = 100;
// Even if JSON escaped each byte as six characters, the prompt would take 1800 bytes, well inside
// kSummaryMaxBytes.
constexpr size_t kFirstPromptMaxBytes = 300;
// The summary line holds a capped prompt and a few numbers.
constexpr size_t kSummaryMaxBytes = 4096;
constexpr std::string_view kPreviewKey = "render_preview_base64";

// Folder names: enough of the hash that two accounts or projects never meet.
std::string hashed_name(std::string_view text) { return sha256_hex(text).substr(0, 32); }

// Ids become file names, so dots and slashes are out and an id cannot point to another folder.
// Plain range tests accept the same ASCII characters in every locale.
bool is_valid_id(std::string_view id) {
    return !id.empty() && id.size() <= kIdMaxBytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string file_name_of(std::string_view id) { return std::string(id) + std::string(kChatSuffix); }

// The longest prefix of at most `max` bytes that does not cut a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    // text[end] is the first byte left out. If it is a continuation byte, the cut moves back to
    // the lead byte: with max 300 and a three-byte character at 299 to 301, end becomes 299 and
    // the whole character is dropped.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Every preview of the conversation in turn order, oldest first.
template <typename Visit>
void for_each_preview(ojson& conversation, Visit visit) {
    // Turns or steps of an unexpected shape are passed over without an error, since write checks
    // only that "turns" is a list.
    auto turns = conversation.find("turns");
    if (turns == conversation.end() || !turns->is_array()) return;
    for (auto& turn : *turns) {
        if (!turn.is_object()) continue;
        auto steps = turn.find("steps");
        if (steps == turn.end() || !steps->is_array()) continue;
        for (auto& step : *steps) {
            if (!step.is_object()) continue;
            // The visitor gets the size by value and the iterator is not used after the call, so
            // it may erase the preview from the step. Returning false ends the whole walk.
            auto preview = step.find(kPreviewKey);
            if (preview != step.end() && preview->is_string()) {
                if (!visit(step, preview->get_ref<const std::string&>().size())) return;
            }
        }
    }
}

// Counts the length of the base64 text as stored, not of the decoded images. The budget is
// measured in the same unit.
size_t preview_bytes_of(ojson& conversation) {
    size_t total = 0;
    for_each_preview(conversation, [&](ojson&, size_t size) {
        total += size;
        return true;
    });
    return total;
}

// Drops the oldest previews until at least `excess` bytes are gone; the count dropped.
size_t drop_previews(ojson& conversation, size_t& excess) {
    size_t dropped = 0;
    for_each_preview(conversation, [&](ojson& step, size_t size) {
        // Tested before each drop. With an excess of 500 and previews of 300, 400 and 100 bytes,
        // the first leaves 200, the second leaves 0, and the third stays; the count is 2.
        if (excess == 0) return false;
        step.erase(std::string(kPreviewKey));
        // Stays in the saved record, so a reader can tell a dropped preview from a step that had
        // none.
        step["preview_dropped"] = true;
        // Clamped because the sizes are unsigned: taking 400 from 200 would wrap to a huge excess
        // and drop everything.
        excess = size >= excess ? 0 : excess - size;
        ++dropped;
        return true;
    });
    return dropped;
}

// Needs a string "id" and a "turns" value, which write has checked; at() would throw without them.
ConversationSummary summarize(ojson& conversation, int64_t now) {
    ConversationSummary summary;
    summary.id = conversation.at("id").get<std::string>();
    const auto& turns = conversation.at("turns");
    summary.turn_count = turns.size();
    if (!turns.empty() && turns[0].is_object()) {
        auto prompt = turns[0].find("user_prompt");
        if (prompt != turns[0].end() && prompt->is_string()) {
            summary.first_prompt =
                utf8_prefix(prompt->get_ref<const std::string&>(), kFirstPromptMaxBytes);
        }
    }
    auto created = conversation.find("created_at");
    // The fallback goes into the summary only, not into the record, so a conversation that carries
    // no created_at gets the time of each save.
    summary.created_at = created != conversation.end() && created->is_number_integer()
                             ? created->get<int64_t>()
                             : now;
    summary.updated_at = now;
    summary.preview_bytes = preview_bytes_of(conversation);
    return summary;
}

std::optional<ConversationSummary> summary_from(const nlohmann::json& line) {
    if (!line.is_object()) return std::nullopt;
    // Only whole numbers as the store writes them: converting a fraction or an out-of-range
    // number to an integer is undefined, and a negative count is none of ours.
    auto whole = [&line](const char* key) {
        const auto it = line.find(key);
        return it != line.end() && it->is_number_integer();
    };
    // The parser stores a number without a minus sign as unsigned, so 3 passes and -1 fails.
    auto count = [&line](const char* key) {
        const auto it = line.find(key);
        return it != line.end() && it->is_number_unsigned();
    };
    if (!whole("created_at") || !whole("updated_at") || !count("turn_count") ||
        !count("preview_bytes")) {
        return std::nullopt;
    }
    // The id and prompt were not checked above; at() or get() throws when one is missing or not a
    // string, and that too means no summary.
    try {
        ConversationSummary s;
        s.id = line.at("id").get<std::string>();
        s.first_prompt = line.at("first_prompt").get<std::string>();
        s.created_at = line.at("created_at").get<int64_t>();
        s.updated_at = line.at("updated_at").get<int64_t>();
        s.turn_count = line.at("turn_count").get<size_t>();
        s.preview_bytes = line.at("preview_bytes").get<size_t>();
        // The id is later turned into file names to rewrite or remove, so one read from disk must
        // meet the same rule as one from a caller.
        if (!is_valid_id(s.id)) return std::nullopt;
        return s;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The file: the summary on the first line, so that listing reads only that, then the record.
std::string file_text(const ConversationSummary& summary, const ojson& conversation) {
    ojson line;
    to_json(line, summary);
    // Left out of the to_json that callers see, but needed here: it lets write add up the previews
    // of the other chats without parsing their records.
    line["preview_bytes"] = summary.preview_bytes;
    // dump() escapes line breaks inside strings, so the first newline in the file is the one
    // between summary and record. Pretty-printed output would break both readers.
    return line.dump() + "\n" + conversation.dump() + "\n";
}

int64_t millis_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first line of a chat file, not read through a link. EINVAL when it is not a file or the
// line is missing or too long.
std::expected<std::string, int> read_summary_line(int dir, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW makes it fail on a
    // link.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat st {};
    // Checks the opened descriptor, not the name, so the file tested is the file read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    std::string head;
    std::array<char, 4096> buffer;
    // Gives up once more than kSummaryMaxBytes have been read without a newline, so a damaged file
    // is not read to its end.
    while (head.size() <= kSummaryMaxBytes) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        head.append(buffer.data(), static_cast<size_t>(n));
        // The read usually takes in the start of the record as well; the resize drops that and the
        // newline.
        if (const auto end = head.find('\n'); end != std::string::npos) {
            head.resize(end);
            return head;
        }
    }
    return std::unexpected(EINVAL);
}

// The names of the folder's chat files (links and all: they are set aside when read).
std::vector<std::string> chat_names(int dir) {
    // Names are collected in full before the caller renames or removes files, so the folder does
    // not change under readdir.
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
    // The copy shares its read position with dir: a second listing through the same descriptor
    // would start where this one ended.
    const int listing_fd = ::dup(dir);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(listing_fd < 0 ? nullptr : ::fdopendir(listing_fd),
                                                &::closedir);
    if (!listing) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure the copy is
        // still ours to close.
        if (listing_fd >= 0) ::close(listing_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        // A file set aside ends in ".unreadable-" and a time, not in ".chat", so it is not picked
        // up again.
        if (name.size() > kChatSuffix.size() && name.ends_with(kChatSuffix) &&
            is_valid_id(name.substr(0, name.size() - kChatSuffix.size()))) {
            names.emplace_back(name);
        }
    }
    return names;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ConversationSummary& summary) {
    out = nlohmann::ordered_json::object();
    out["id"] = summary.id;
    out["first_prompt"] = summary.first_prompt;
    out["created_at"] = summary.created_at;
    out["updated_at"] = summary.updated_at;
    out["turn_count"] = summary.turn_count;
}

ConversationStore::ConversationStore(fs::path root, ConversationLimits limits,
                                     ConversationClock clock)
    : root_(std::move(root)), limits_(limits), clock_(std::move(clock)) {}

// read and write use this path for error text only. open_project_folder walks the same layout on
// its own, so the two must change together.
fs::path ConversationStore::folder_of(std::string_view account, std::string_view project) const {
    return root_ / hashed_name(account) / hashed_name(project);
}

namespace {

// The project's folder, created private on the way; links refused at every level from the
// store's own folder down.
std::expected<UniqueFd, std::string> open_project_folder(const fs::path& root,
                                                         std::string_view account,
                                                         std::string_view project) {
    // An empty name would still hash to a valid folder, and callers without an account would then
    // share one.
    if (account.empty()) return std::unexpected("Refused conversation account: it is empty");
    if (project.empty()) return std::unexpected("Refused conversation project: it is empty");
    const fs::path parent = root.parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed creating folder {}: {}", path_text(parent),
                                           system_error_text(ec.value())));
    }
    // The folders above the store are the producer's own layout.
    UniqueFd base(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        return std::unexpected(fmt::format("Failed opening folder {}: {}", path_text(parent),
                                           system_error_text(errno)));
    }
    fs::path shown = parent;
    UniqueFd current = std::move(base);
    // Each level is opened relative to the one before it, so a link is refused at that level and
    // not just at the end of the path. A level's descriptor is needed only until its child is
    // open.
    for (const std::string& name :
         {root.filename().string(), hashed_name(account), hashed_name(project)}) {
        // Kept in step with the descriptors so that an error can name the level that failed.
        shown /= name;
        auto opened = open_private_folder_at(current.get(), name);
        if (!opened) {
            if (opened.error() == ELOOP) {
                return std::unexpected(fmt::format(
                    "Refusing conversation folder {}: it is a symbolic link", path_text(shown)));
            }
            return std::unexpected(fmt::format("Failed opening conversation folder {}: {}",
                                               path_text(shown),
                                               system_error_text(opened.error())));
        }
        current = UniqueFd(*opened);
    }
    return current;
}

// Renamed, never deleted: kept for whoever wants to see what went wrong.
void set_aside(int dir, const std::string& name, int64_t now) {
    // At time 1700 the file a.chat becomes a.chat.unreadable-1700.
    const std::string aside = fmt::format("{}.unreadable-{}", name, now);
    // If the rename fails the file is removed instead, so that it does not turn up again in the
    // next listing.
    if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) ::unlinkat(dir, name.c_str(), 0);
}

struct Listed {
    std::vector<ConversationSummary> summaries;
    bool set_aside_any = false;
};

Listed list_folder(int dir, int64_t now) {
    Listed listed;
    for (const auto& name : chat_names(dir)) {
        auto line = read_summary_line(dir, name);
        std::optional<ConversationSummary> summary;
        // With exceptions off, bad JSON gives a discarded value, which is not an object, so
        // summary_from returns nothing for it.
        if (line) summary = summary_from(nlohmann::json::parse(*line, nullptr, false));
        // Later steps build file names from the ids. If a.chat held the id b, removing that entry
        // would delete b.chat.
        if (!summary || file_name_of(summary->id) != name) {
            set_aside(dir, name, now);
            listed.set_aside_any = true;
            continue;
        }
        listed.summaries.push_back(std::move(*summary));
    }
    // write relies on this order: it trims previews from the back and removes the tail. The id
    // breaks ties, so chats saved in the same millisecond keep a stable order.
    std::sort(listed.summaries.begin(), listed.summaries.end(), [](const auto& a, const auto& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
    });
    return listed;
}

// The whole record of a chat file; nothing when it is missing or unreadable.
std::optional<ojson> read_record(int dir, const std::string& name, size_t max_bytes) {
    auto text = read_whole_file_at(dir, name, max_bytes);
    if (!text || !*text) return std::nullopt;
    const auto newline = (*text)->find('\n');
    if (newline == std::string::npos) return std::nullopt;
    // Parses only what follows the summary line. The checks on "id" and "turns" let callers use
    // both without testing again.
    auto record = ojson::parse(std::string_view(**text).substr(newline + 1), nullptr, false);
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string() ||
        !record.contains("turns") || !record["turns"].is_array()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace

std::expected<ConversationListing, std::string> ConversationStore::list(std::string_view account,
                                                                        std::string_view project) {
    // Listing needs the lock as well, because it can rename files while a write is working in the
    // folder.
    std::lock_guard lock(m_);
    auto dir = open_project_folder(root_, account, project);
    if (!dir) return std::unexpected(dir.error());
    auto listed = list_folder(dir->get(), millis_of(clock_()));
    ConversationListing listing{std::move(listed.summaries), std::nullopt};
    if (listed.set_aside_any) listing.notice = std::string(kConversationsSetAsideNotice);
    return listing;
}

std::expected<ConversationRead, std::string> ConversationStore::read(std::string_view account,
                                                                     std::string_view project,
                                                                     std::string_view id) {
    // Checked before the id becomes part of a file name, and before a folder is created for the
    // request.
    if (!is_valid_id(id)) {
        return std::unexpected(
            fmt::format("Refused conversation id {}: letters, digits, - and _ only",
                        nlohmann::json(std::string(id)).dump()));
    }
    std::lock_guard lock(m_);
    auto dir = open_project_folder(root_, account, project);
    if (!dir) return std::unexpected(dir.error());
    const std::string name = file_name_of(id);
    struct stat st {};
    // read_record gives the same empty answer for a missing and a damaged file, so absence is
    // settled here: it returns neither record nor notice. Not following links means that a
    // dangling link counts as present.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ConversationRead{};
        return std::unexpected(fmt::format("Failed reading conversation {}: {}",
                                           path_text(folder_of(account, project) / name),
                                           system_error_text(errno)));
    }
    auto record = read_record(dir->get(), name, limits_.max_file_bytes);
    // The id inside the record must match too; the summary line alone is not trusted to say whose
    // record it is.
    if (!record || (*record)["id"] != std::string(id)) {
        set_aside(dir->get(), name, millis_of(clock_()));
        return ConversationRead{std::nullopt, std::string(kConversationsSetAsideNotice)};
    }
    return ConversationRead{std::move(*record), std::nullopt};
}

std::expected<ConversationWrite, std::string> ConversationStore::write(
    std::string_view account, std::string_view project, std::string_view conversation_text) {
    if (conversation_text.size() > limits_.max_file_bytes) {
        return std::unexpected(
            fmt::format("Refused conversation: {} bytes is more than the {} kept",
                        conversation_text.size(), limits_.max_file_bytes));
    }
    // The shape is checked before the lock and the folder, so refused text leaves nothing on disk.
    auto conversation = ojson::parse(conversation_text, nullptr, false);
    if (!conversation.is_object()) {
        return std::unexpected("Refused conversation: it is not a JSON object");
    }
    auto id = conversation.find("id");
    if (id == conversation.end() || !id->is_string() || !is_valid_id(id->get<std::string>())) {
        return std::unexpected(
            "Refused conversation: its \"id\" must be letters, digits, - and _ only");
    }
    auto turns = conversation.find("turns");
    if (turns == conversation.end() || !turns->is_array()) {
        return std::unexpected("Refused conversation: its \"turns\" must be a list");
    }

    std::lock_guard lock(m_);
    auto dir = open_project_folder(root_, account, project);
    if (!dir) return std::unexpected(dir.error());
    // One clock reading serves the summary and the names of files set aside, so they agree within
    // a save.
    const int64_t now = millis_of(clock_());
    ConversationWrite result;
    result.summary = summarize(conversation, now);
    const std::string own_name = file_name_of(result.summary.id);
    auto listed = list_folder(dir->get(), now);
    if (listed.set_aside_any) result.notice = std::string(kConversationsSetAsideNotice);
    // The listing still holds the earlier save of this conversation. Left in, its old previews
    // would be counted on top of the new ones, and the removal at the end could delete the file
    // just written.
    std::erase_if(listed.summaries, [&](const auto& s) { return s.id == result.summary.id; });

    // Over the budget, previews go oldest chat first; this one is the newest.
    size_t total = result.summary.preview_bytes;
    for (const auto& s : listed.summaries) total += s.preview_bytes;
    // With a budget of 100, 30 bytes here and 50 and 40 in other chats, the total is 120 and the
    // excess 20. Compared first because an unsigned subtraction would wrap when under budget.
    size_t excess = total > limits_.preview_budget ? total - limits_.preview_budget : 0;
    // The list is newest first, so walking it backwards starts with the chat saved longest ago.
    for (auto it = listed.summaries.rbegin(); it != listed.summaries.rend() && excess > 0; ++it) {
        if (it->preview_bytes == 0) continue;
        const std::string name = file_name_of(it->id);
        auto other = read_record(dir->get(), name, limits_.max_file_bytes);
        if (!other) continue;
        // If the trimmed file cannot be written, the old previews are still on disk, so the excess
        // goes back and the next chat is asked to make room.
        const size_t before = excess;
        drop_previews(*other, excess);
        // The copy keeps updated_at, so trimming does not make an old chat look recently saved.
        ConversationSummary updated = *it;
        updated.preview_bytes = preview_bytes_of(*other);
        if (!write_whole_file_at(dir->get(), name, file_text(updated, *other), 0600))
            excess = before;
    }
    // Reached only when the other chats could not free enough. previews_dropped counts losses in
    // this conversation alone, not those in the others.
    if (excess > 0) {
        result.previews_dropped = drop_previews(conversation, excess);
        // Counted again before the save, because the summary line must match the trimmed record
        // for the next budget check.
        result.summary.preview_bytes = preview_bytes_of(conversation);
    }

    if (auto written = write_whole_file_at(dir->get(), own_name,
                                           file_text(result.summary, conversation), 0600);
        !written) {
        return std::unexpected(fmt::format("Failed saving conversation {}: {}",
                                           path_text(folder_of(account, project) / own_name),
                                           system_error_text(written.error())));
    }
    // The least recently saved beyond the kept count; a file that stays is retried next time.
    const size_t others_kept = limits_.keep > 0 ? limits_.keep - 1 : 0;
    // Comes after the save, whose failure returns early, so old chats are not removed for a
    // conversation that was not stored.
    for (size_t i = others_kept; i < listed.summaries.size(); ++i) {
        ::unlinkat(dir->get(), file_name_of(listed.summaries[i].id).c_str(), 0);
    }
    return result;
}

std::optional<fs::path> default_conversations_root() {
    // A relative value is ignored, as it would move the store with the working directory.
    if (auto data = env_var("XDG_DATA_HOME");
        data && !data->empty() && fs::path(*data).is_absolute()) {
        return fs::path(*data) / "tavlo" / "conversations";
    }
    if (auto home = env_var("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".local" / "share" / "tavlo" / "conversations";
    }
    // With neither variable usable there is no default, and the caller has to handle that.
    return std::nullopt;
}

}  // namespace tavlo
