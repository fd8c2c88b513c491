/*
 * Lists, adds, removes and syncs sample folders, through the ravik-samples tool when it answers
 * and otherwise from a JSON registry under the user's home. manage_sample_folders_sync checks the
 * request, then calls ask_tool, which copies the tool's answer into the registry, and falls back
 * to answer_locally, which changes the registry and counts audio files itself. Both paths hold
 * registry_mutex when they save. read_registry and save_local_sample_registry do not take it
 * themselves, so a caller that reads, changes and saves must hold it throughout.
 */
#include "environment/sample_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "base/child_process.h"
#include "base/path_text.h"
#include "base/text.h"
#include "environment/companion_tool.h"
#include "environment/fl_env.h"

namespace tavlo {
namespace fs = std::filesystem;

namespace {

// Overlapping commands would otherwise lose each other's registry changes.
std::mutex& registry_mutex() {
    // The mutex is not recursive: code that already holds it must call save_local_sample_registry
    // directly, as answer_locally does, and not save_ignoring_failure, which would lock it again.
    static std::mutex mutex;
    return mutex;
}

// Goes by the file name alone; the contents are never opened.
bool is_audio_file(const fs::path& path) {
    for (const char* ext :
         {"wav", "wave", "mp3", "ogg", "oga", "m4a", "mp4", "aac", "aif", "aiff", "flac"}) {
        if (has_extension_ci(path, ext)) return true;
    }
    return false;
}

// A parsed 12 gives 12, while -1, 12.0 and "12" give nothing, so an odd count is treated as
// unknown and not as zero.
std::optional<uint64_t> non_negative_integer(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<uint64_t>();
}

// The order of the keys is their priority. The first key present wins even when its value is null
// or of the wrong type, and later keys are then not tried. The pointer refers into `object` and is
// good only while that lives.
const json* first_present(const json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = object.find(key);
        if (it != object.end()) return &*it;
    }
    return nullptr;
}

// Accepts a bare path string or an object with a path. An element without a usable path is
// dropped, but a bad count only leaves the count unknown. A folder counts as indexed unless the
// report says otherwise.
std::optional<SampleFolderEntry> entry_from_report(const json& element) {
    if (element.is_string())
        return SampleFolderEntry{element.get<std::string>(), std::nullopt, true};
    if (!element.is_object()) return std::nullopt;
    const json* path = first_present(element, {"path", "folder"});
    if (path == nullptr || !path->is_string()) return std::nullopt;
    SampleFolderEntry entry{path->get<std::string>(), std::nullopt, true};
    if (const json* count =
            first_present(element, {"files", "sample_count", "samples", "count", "indexed"})) {
        entry.sample_count = non_negative_integer(*count);
    }
    // "indexed" can be a flag or a number of files. {"path": "/s", "indexed": 12} gives a count of
    // 12 and indexed true, and a 0 gives a count of 0 and indexed false. "exists" is consulted
    // only when "indexed" is neither.
    const auto indexed = element.find("indexed");
    const auto exists = element.find("exists");
    if (indexed != element.end() && indexed->is_boolean()) {
        entry.indexed = indexed->get<bool>();
    } else if (indexed != element.end() && indexed->is_number_unsigned()) {
        entry.indexed = indexed->get<uint64_t>() != 0;
    } else if (exists != element.end() && exists->is_boolean()) {
        entry.indexed = exists->get<bool>();
    }
    return entry;
}

std::vector<SampleFolderEntry> entries_from_report(const json& list) {
    std::vector<SampleFolderEntry> entries;
    if (!list.is_array()) return entries;
    for (const auto& element : list) {
        if (auto entry = entry_from_report(element)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Tells a list with no known counts from one whose counts add up to zero, which sum_counts alone
// cannot do.
bool any_count(const std::vector<SampleFolderEntry>& folders) {
    for (const auto& f : folders) {
        if (f.sample_count) return true;
    }
    return false;
}

// Unknown counts add nothing, so with 3, unknown and 4 the sum is 7.
uint64_t sum_counts(const std::vector<SampleFolderEntry>& folders) {
    uint64_t total = 0;
    for (const auto& f : folders) total += f.sample_count.value_or(0);
    return total;
}

// A hung tool must not hold the drawer: past these the local registry answers instead. A sync
// re-reads every folder of a large library, so it gets longer.
constexpr auto kSampleToolTimeLimit = std::chrono::seconds(60);
constexpr auto kSampleSyncTimeLimit = std::chrono::minutes(10);

// Failing to run, an answer marked cut_short and an unsuccessful exit all give nothing, since the
// caller treats them alike.
std::optional<std::string> tool_output(const ToolInvocation& tool,
                                       const std::vector<std::string>& args) {
    const bool sync = !args.empty() && args.front() == "sync";
    auto captured =
        run_companion_tool(tool, args, sync ? kSampleSyncTimeLimit : kSampleToolTimeLimit);
    if (!captured || captured->cut_short || !captured->status.success()) return std::nullopt;
    // The JSON parser rejects text that is not UTF-8, so a single bad byte in a folder name would
    // otherwise cost the whole answer.
    return lossy_utf8(captured->out);
}

// The registry is only a copy of the tool's answer here, so a failed save must not spoil an answer
// already in hand.
void save_ignoring_failure(const std::vector<SampleFolderEntry>& folders) {
    std::lock_guard lock(registry_mutex());
    (void)save_local_sample_registry(folders);
}

// The tool's answer, or nothing when the local registry has to answer instead.
std::optional<SampleFoldersResult> ask_tool(std::string_view action,
                                            const std::optional<std::string>& target) {
    const auto tool = resolve_fl_command("ravik-samples");
    if (!tool) return std::nullopt;
    std::vector<std::string> args{std::string(action)};
    if (target) args.push_back(*target);
    args.push_back("--json");
    const auto first = tool_output(*tool, args);
    if (!first) return std::nullopt;
    // After a change the tool is asked for its list, so the result shows the folders as they now
    // stand, still labelled with the action that was requested. If that second call fails or
    // cannot be parsed, the answer to the change itself is used.
    if (action != "list") {
        if (const auto listed = tool_output(*tool, {"list", "--json"})) {
            if (auto result = parse_sample_folders_cli_json(action, *listed)) {
                save_ignoring_failure(result->folders);
                return result;
            }
        }
    }
    auto result = parse_sample_folders_cli_json(action, *first);
    // The saved list replaces the registry's entries, so a later local answer starts from what the
    // tool last reported.
    if (result) save_ignoring_failure(result->folders);
    return result;
}

// The target's canonical absolute path as text, or the target as typed.
std::string registry_key(const std::string& target) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(target), ec);
    // canonical fails for a path that does not exist. Falling back to the typed text lets an entry
    // be removed after its folder is gone.
    return ec ? target : path_text(canonical);
}

bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The registry as found on disk: its entries, the elements that are not entries (kept so that
// a rewrite loses nothing), and why the file as a whole could not be read, if it could not.
struct RegistryFile {
    std::vector<SampleFolderEntry> folders;
    std::vector<json> kept;
    std::optional<std::string> unreadable;
};

RegistryFile read_registry();

std::string unreadable_registry_message(const std::string& why) {
    return "Not overwriting unreadable sample folder registry " +
           path_text(local_sample_registry_path()) + ": " + why;
}

// Counts a folder's audio files, noting in `notes` when a bound cut the count short.
uint64_t counted(const fs::path& folder, std::vector<std::string>& notes) {
    const AudioFileCount count = count_audio_files_bounded(folder);
    if (!count.complete) {
        notes.push_back("Counting stopped early in " + path_text(folder) +
                        "; its sample count is a lower bound.");
    }
    return count.files;
}

// Answers from the registry file alone. For "add" and "remove" `target` must hold a value, which
// manage_sample_folders_sync has ensured, as it is dereferenced unchecked. The lock covers
// reading, counting and saving, so a long count holds up other registry changes.
std::expected<SampleFoldersResult, std::string> answer_locally(
    std::string_view action, const std::optional<std::string>& target) {
    std::lock_guard lock(registry_mutex());
    RegistryFile registry = read_registry();
    // Checked before any counting: the change could not be saved anyway.
    if (registry.unreadable && action != "list") {
        return std::unexpected(unreadable_registry_message(*registry.unreadable));
    }
    std::vector<SampleFolderEntry> folders = std::move(registry.folders);
    std::vector<std::string> notes;
    // Only "list" gets this far with an unreadable registry. It writes nothing, so it can answer
    // with an empty list and the reason as its message.
    if (registry.unreadable) notes.push_back(unreadable_registry_message(*registry.unreadable));
    if (action == "add") {
        const std::string key = registry_key(*target);
        const uint64_t count = counted(fs::path(key), notes);
        // A folder already registered gets its count refreshed in place, so adding it twice leaves
        // one entry.
        bool found = false;
        for (auto& entry : folders) {
            if (entry.path == key) {
                entry.sample_count = count;
                entry.indexed = true;
                found = true;
            }
        }
        if (!found) folders.push_back({key, count, true});
    } else if (action == "remove") {
        const std::string key = registry_key(*target);
        // An entry may be stored under the typed or the canonical spelling. Where /tmp is a link
        // to /private/tmp, typing "/tmp/s" removes both "/tmp/s" and "/private/tmp/s".
        std::erase_if(folders, [&](const SampleFolderEntry& entry) {
            return entry.path == *target || entry.path == key;
        });
    } else if (action == "sync") {
        for (auto& entry : folders) {
            if (is_existing_directory(fs::path(entry.path))) {
                entry.sample_count = counted(fs::path(entry.path), notes);
                entry.indexed = true;
            } else {
                // A folder that is missing now, perhaps on an unplugged drive, keeps its entry and
                // its last count, and a later sync can mark it indexed again.
                entry.indexed = false;
            }
        }
    }
    if (action != "list") {
        if (auto saved = save_local_sample_registry(folders); !saved) {
            return std::unexpected(saved.error());
        }
    }
    // Summed before `folders` is moved into the result below.
    const uint64_t total = sum_counts(folders);
    std::optional<std::string> message;
    for (const auto& note : notes) message = message ? *message + " " + note : note;
    return SampleFoldersResult{std::string(action), std::move(folders), total, std::move(message)};
}

// Stricter than entry_from_report: a field of the wrong type rejects the whole element, so
// {"path": "/s", "sample_count": -1} is no entry. read_registry then keeps that element as it is,
// where a lenient reading would lose the value at the next save. A null field counts as absent,
// and indexed is false unless stated.
std::optional<SampleFolderEntry> entry_from_registry(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto path = element.find("path");
    if (path == element.end() || !path->is_string()) return std::nullopt;
    SampleFolderEntry entry{path->get<std::string>(), std::nullopt, false};
    if (const auto count = element.find("sample_count");
        count != element.end() && !count->is_null()) {
        entry.sample_count = non_negative_integer(*count);
        if (!entry.sample_count) return std::nullopt;
    }
    if (const auto indexed = element.find("indexed");
        indexed != element.end() && !indexed->is_null()) {
        if (!indexed->is_boolean()) return std::nullopt;
        entry.indexed = indexed->get<bool>();
    }
    return entry;
}

// Reads the registry without throwing on bad content. A missing or blank file is an empty
// registry, while any trouble that hides the contents sets `unreadable`, which makes
// save_local_sample_registry refuse to overwrite the file.
RegistryFile read_registry() {
    RegistryFile registry;
    const fs::path file = local_sample_registry_path();
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // A missing file can set ec as well, so it is tested first; otherwise the very first save
    // would be refused.
    if (status.type() == fs::file_type::not_found) return registry;
    if (ec) {
        registry.unreadable = system_error_text(ec.value());
        return registry;
    }
    // Settled before opening, because opening a named pipe could block.
    if (status.type() != fs::file_type::regular) {
        registry.unreadable = "not a regular file";
        return registry;
    }
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        registry.unreadable = system_error_text(ec.value());
        return registry;
    }
    // Checked before a buffer of that size is allocated.
    if (size > kMaxRegistryBytes) {
        registry.unreadable = "larger than " + std::to_string(kMaxRegistryBytes) + " bytes";
        return registry;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        registry.unreadable = system_error_text(errno != 0 ? errno : EIO);
        return registry;
    }
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // If the file shrank after its size was taken, the unread end of the buffer is cut off, as its
    // zero bytes would make the JSON invalid.
    text.resize(static_cast<size_t>(in.gcount()));
    // An empty file holds nothing a rewrite could lose.
    if (trim_unicode_white_space(text).empty()) return registry;
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& e) {
        registry.unreadable = e.what();
        return registry;
    }
    if (!parsed.is_array()) {
        registry.unreadable = "not a JSON list";
        return registry;
    }
    for (auto& element : parsed) {
        // The element is only read here, so it is still whole when it is moved to `kept`.
        if (auto entry = entry_from_registry(element)) {
            registry.folders.push_back(std::move(*entry));
        } else {
            registry.kept.push_back(std::move(element));
        }
    }
    return registry;
}

}  // namespace

// An unknown count is written as null, which entry_from_registry reads back as unknown.
json SampleFolderEntry::to_json() const {
    return json{{"path", path},
                {"sample_count", sample_count ? json(*sample_count) : json(nullptr)},
                {"indexed", indexed}};
}

// Absent values are written as null, so the same four keys are present in each result.
json SampleFoldersResult::to_json() const {
    json list = json::array();
    for (const auto& f : folders) list.push_back(f.to_json());
    return json{{"action", action},
                {"folders", std::move(list)},
                {"total_samples", total_samples ? json(*total_samples) : json(nullptr)},
                {"message", message ? json(*message) : json(nullptr)}};
}

// Checks the request before anything is run or written. A target of nothing but white space counts
// as none, so "add" and "remove" refuse it.
std::expected<SampleFoldersResult, std::string> manage_sample_folders_sync(
    std::string_view action, const std::optional<std::string>& target) {
    if (action != "list" && action != "add" && action != "remove" && action != "sync") {
        return std::unexpected("Unsupported sample folder action '" + std::string(action) +
                               "'. Expected list, add, remove, or sync.");
    }
    std::optional<std::string> folder;
    if (target) {
        const std::string_view trimmed = trim_unicode_white_space(*target);
        if (!trimmed.empty()) folder = std::string(trimmed);
    }
    if ((action == "add" || action == "remove") && !folder) {
        return std::unexpected("Action '" + std::string(action) + "' requires a folder path.");
    }
    // Expanded before the existence check, since the file system gives "~" no special meaning.
    if (action == "add") folder = expand_home_prefix(*folder);
    if (action == "add" && !is_existing_directory(fs::path(*folder))) {
        return std::unexpected("Sample folder does not exist: " + *folder);
    }
    // Whatever keeps the tool from answering, be it not installed, failing, too slow or
    // unparsable, leads to the local registry and not to an error.
    if (auto answer = ask_tool(action, folder)) return *answer;
    return answer_locally(action, folder);
}

std::optional<SampleFoldersResult> parse_sample_folders_cli_json(std::string_view action,
                                                                 std::string_view output) {
    const std::string_view candidate = find_report_candidate(output, /*accept_arrays=*/true);
    // With exceptions off, bad JSON comes back as a discarded value, which is reported as no
    // answer.
    const json report = json::parse(candidate, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded()) return std::nullopt;

    SampleFoldersResult result{std::string(action), {}, std::nullopt, std::nullopt};
    // A bare list carries no total of its own. ["/a", {"path": "/b", "files": 3}] gives two
    // folders and a total of 3.
    if (report.is_array()) {
        result.folders = entries_from_report(report);
        result.total_samples = sum_counts(result.folders);
        return result;
    }
    const bool is_object = report.is_object();
    const json* list = is_object ? first_present(report, {"roots", "folders"}) : nullptr;
    if (list != nullptr) result.folders = entries_from_report(*list);

    const json* total =
        is_object ? first_present(report, {"total_samples", "indexed_samples", "files", "count"})
                  : nullptr;
    if (total != nullptr) result.total_samples = non_negative_integer(*total);
    // A usable total in the report wins, even over a differing sum. Without one, known counts are
    // added up. An empty result means 0 only when the report had a folder list key; otherwise the
    // total stays unknown.
    if (!result.total_samples) {
        if (any_count(result.folders)) {
            result.total_samples = sum_counts(result.folders);
        } else if (result.folders.empty() && list != nullptr) {
            result.total_samples = 0;
        }
    }
    if (is_object) {
        if (const auto message = report.find("message");
            message != report.end() && message->is_string()) {
            result.message = message->get<std::string>();
        }
    }
    return result;
}

namespace {

// Shared by expand_home_prefix and local_sample_registry_path, so both settle on the same home.
std::optional<std::string> user_home() {
    std::optional<std::string> home = env_var("HOME");
    if (!home) home = env_var("USERPROFILE");
    return home;
}

}  // namespace

std::string expand_home_prefix(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const std::string_view rest = path.substr(1);
    // "~user" names another account's home; only our own is meant.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    const std::optional<std::string> home = user_home();
    if (!home) return std::string(path);
    // `rest` brings its own slash, so trailing ones on the home are dropped: "/Users/a/" and
    // "~/Samples" give "/Users/a/Samples". A plain "~" gives "/Users/a".
    std::string expanded = *home;
    while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
    expanded += rest;
    return expanded;
}

fs::path local_sample_registry_path() {
    const std::optional<std::string> home = user_home();
    fs::path base;
    if (home) {
        base = *home;
    } else {
        // With neither home variable set, the registry goes under the system's temporary
        // directory.
        std::error_code ec;
        base = fs::temp_directory_path(ec);
    }
    return base / ".tavlo" / "sample_folders.json";
}

// An unreadable registry gives an empty list here, and the reason is not passed on.
std::vector<SampleFolderEntry> load_local_sample_registry() { return read_registry().folders; }

// Replaces the registry's folder entries with `folders`, carrying over elements that could not be
// read as entries. Callers in this code hold registry_mutex, since the file is read again and then
// replaced.
std::expected<void, std::string> save_local_sample_registry(
    const std::vector<SampleFolderEntry>& folders) {
    const fs::path file = local_sample_registry_path();
    const fs::path dir = file.parent_path();
    std::error_code ec;
    // The directory has to exist before the temporary file can be created in it.
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected("Failed creating " + path_text(dir) + ": " +
                               system_error_text(ec.value()));

    // The file is read again for its `kept` elements, which the caller's list does not include.
    // They go after the folders, so their place in the list may change.
    const RegistryFile current = read_registry();
    if (current.unreadable)
        return std::unexpected(unreadable_registry_message(*current.unreadable));
    std::string text;
    // dump throws when a string is not valid UTF-8. Building the whole text before the temporary
    // file is opened leaves the old registry untouched in that case.
    try {
        json list = json::array();
        for (const auto& f : folders) list.push_back(f.to_json());
        for (const auto& element : current.kept) list.push_back(element);
        text = list.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed serializing sample folders: ") + e.what());
    }

    // Written beside the file and renamed over it, so a reader never sees half a list.
    const fs::path temp = dir / (".sample_folders.json." + std::to_string(::getpid()) + ".tmp");
    // Removes the temporary file on each failure from here on, so no leftovers gather beside the
    // registry.
    auto fail = [&](int err) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected("Failed saving " + path_text(file) + ": " + system_error_text(err));
    };
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(errno);
        out << text;
        // Flushed by hand so that a full disk shows up now, before the rename replaces the good
        // file. A stream can fail without setting errno, hence EIO below.
        out.flush();
        if (!out) return fail(errno != 0 ? errno : EIO);
    }
    // The stream was closed at the end of the block above, so the finished file is what gets
    // renamed. Both names are in one directory, which keeps the rename within a single file
    // system.
    fs::rename(temp, file, ec);
    if (ec) return fail(ec.value());
    return {};
}

// Walks the folder tree with a list of pending directories in place of recursion, so deep nesting
// cannot exhaust the stack. When a limit is hit, complete turns false and files is what was
// counted up to then. Directories that cannot be read are skipped and leave complete as it is.
AudioFileCount count_audio_files_bounded(const fs::path& folder, const AudioCountLimits& limits) {
    AudioFileCount result;
    uint64_t entries = 0;
    size_t listed_count = 0;
    std::vector<fs::path> pending{folder};
    // Directory links can form cycles; each directory is listed once.
    std::set<std::pair<dev_t, ino_t>> listed;
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        // stat follows links, so a link and its target give the same device and inode. The second
        // one met fails to insert and is skipped, which also ends cycles.
        if (::stat(dir.c_str(), &info) != 0 || !listed.insert({info.st_dev, info.st_ino}).second) {
            continue;
        }
        // Only directories not seen before reach this point, so repeated links do not use up the
        // limit.
        if (++listed_count > limits.max_listed_directories) {
            result.complete = false;
            return result;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            // A directory that fails partway is abandoned, but the files already counted in it
            // stay in the result.
            if (ec) break;
            // All entries count here, not just audio files, so a folder full of other files is
            // bounded too. With a limit of 10, ten entries are examined and the eleventh ends the
            // walk.
            if (++entries > limits.max_listed_entries) {
                result.complete = false;
                return result;
            }
            const fs::path& path = it->path();
            std::error_code kind_ec;
            if (fs::is_directory(path, kind_ec)) {
                // A full list drops only this subdirectory. The walk goes on with the rest, and
                // the result is marked incomplete.
                if (pending.size() < limits.max_pending_directories) {
                    pending.push_back(path);
                } else {
                    result.complete = false;
                }
            } else if (is_audio_file(path)) {
                // With a limit of 5 the walk ends at the fifth file with complete false, because
                // nothing after it has been looked at.
                if (++result.files >= limits.max_files) {
                    result.complete = false;
                    return result;
                }
            }
        }
    }
    return result;
}

// Subfolders are counted as well, under the default limits. The complete flag is dropped, so a
// caller who must know whether the count was cut short needs count_audio_files_bounded.
uint64_t count_audio_files_shallow_bounded(const fs::path& folder) {
    return count_audio_files_bounded(folder).files;
}

}  // namespace tavlo
