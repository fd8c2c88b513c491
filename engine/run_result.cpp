/*
 * Turns the raw JSON answer of a tool call into a flat run record and finds the WAV file the run
 * rendered. Text fields come from a structured payload if there is one, otherwise from the first
 * content item, and paths named on the way are collected in rising order of priority. The last one
 * that exists on disk wins; if none does, the tree is walked again and compared with a snapshot of
 * file times. The caller therefore has to take that snapshot before the run, from the same root,
 * and pass it in.
 */
#include "engine/run_result.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "audio/wav_preview.h"
#include "base/path_text.h"
#include "base/text.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// Bound on directories waiting to be walked, so a very wide tree is walked only in part.
constexpr size_t kMaxPendingDirs = 64;

// A member of an object that is a JSON string; anything else counts as absent.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer refers into value, so it is good only while value lives unchanged. A key holding
// JSON null gives a non-null pointer, unlike a missing key.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

bool ends_with_wav_ci(std::string_view text) {
    if (text.size() < 4) return false;
    const std::string_view tail = text.substr(text.size() - 4);
    for (size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ".wav"[i]) return false;
    }
    return true;
}

bool is_wav_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && has_extension_ci(path, "wav");
}

// The structured payload of a raw result, if it has one.
std::optional<nlohmann::json> structured_payload(const nlohmann::json& raw) {
    // A key that is present wins even when its value is null: the caller then sees a payload
    // without members, and content is not consulted.
    if (const auto* s = member(raw, "structuredContent")) return *s;
    if (const auto* s = member(raw, "structured_content")) return *s;
    const auto* content = member(raw, "content");
    if (content == nullptr || !content->is_array()) return std::nullopt;
    for (const auto& item : *content) {
        const auto type = text_member(item, "type");
        const auto text = text_member(item, "text");
        if (type != "text" || !text) continue;
        try {
            return nlohmann::json::parse(*text);
        } catch (const nlohmann::json::exception&) {
            // The first item with type "text" and a string text decides. If it is not JSON, later
            // items are not tried and the caller falls back to plain text.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void append_mentions(std::vector<std::string>& candidates, std::string_view text) {
    for (auto& mention : extract_wav_mentions(text)) candidates.push_back(std::move(mention));
}

std::optional<fs::path> resolve_render(const std::vector<std::string>& candidates,
                                       const fs::path& kernel_root) {
    // From the back, because the stronger sources are appended later.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const fs::path candidate(*it);
        const fs::path full = candidate.is_absolute() ? candidate : kernel_root / candidate;
        if (is_wav_file(full)) return full;
    }
    return std::nullopt;
}

}  // namespace

void to_json(json& out, const McpRunExecutionResult& r) {
    auto optional_text = [](const std::optional<std::string>& v) {
        return v ? json(*v) : json(nullptr);
    };
    out = json::object();
    out["outcome"] = r.outcome;
    out["stdout"] = r.stdout_text;
    out["result"] = optional_text(r.result);
    out["traceback"] = optional_text(r.traceback);
    out["actions"] = r.actions;
    out["duration_ms"] = r.duration_ms;
    out["render_wav_path"] = optional_text(r.render_wav_path);
    out["render_preview_base64"] = optional_text(r.render_preview_base64);
    out["render_mime_type"] = optional_text(r.render_mime_type);
    out["render_seconds"] = r.render_seconds ? json(*r.render_seconds) : json(nullptr);
}

WavSnapshot snapshot_wav_files(const fs::path& root) {
    WavSnapshot snapshot;
    std::vector<fs::path> pending{root};
    // Directories already walked, by device and inode: symbolic links that loop back into the
    // tree would otherwise make the walk grow without end.
    std::set<std::pair<dev_t, ino_t>> walked;
    // stat follows links, so a link back to the root yields the root's own device and inode and is
    // refused.
    auto first_visit = [&](const fs::path& dir) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return true;  // listing will decide
        return walked.emplace(st.st_dev, st.st_ino).second;
    };
    // Marks the root before the walk; otherwise a link to it would be entered once more and its
    // files listed under a second path.
    first_visit(root);
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path path = it->path();
            std::error_code type_ec;
            if (fs::is_directory(path, type_ec)) {
                // The limit is tested first: a directory turned away for lack of room is not
                // marked as walked and can still be entered through another path.
                if (pending.size() < kMaxPendingDirs && first_visit(path)) {
                    pending.push_back(path);
                }
                continue;
            }
            if (!has_extension_ci(path, "wav")) continue;
            struct stat st {};
            // Reads the link itself, so a dangling link named like a WAV is recorded too.
            if (::lstat(path.c_str(), &st) != 0) continue;
            snapshot[path] = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
        }
    }
    return snapshot;
}

// Splits at tabs, line ends, quotes and backticks but not at spaces, so paths with spaces stay
// whole. Unquoted prose stays whole too: "saved x.wav" is one mention.
std::vector<std::string> extract_wav_mentions(std::string_view text) {
    std::vector<std::string> mentions;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\t\n\r\"'`", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim_unicode_white_space(text.substr(start, end - start));
        // "b.WAV),]" loses "]", "," and ")" in turn. Spaces are not trimmed again, so "out.wav ]"
        // is left ending in a space and is dropped.
        while (!piece.empty() &&
               std::string_view("),;]").find(piece.back()) != std::string_view::npos) {
            piece.remove_suffix(1);
        }
        if (ends_with_wav_ci(piece)) mentions.emplace_back(piece);
        start = end + 1;
    }
    return mentions;
}

// Paths are compared as map keys, so root must be spelled as it was for before, or each file looks
// new.
std::optional<fs::path> find_newest_changed_wav(const fs::path& root, const WavSnapshot& before) {
    const WavSnapshot now = snapshot_wav_files(root);
    std::vector<std::pair<fs::path, FileTime>> changed;
    for (const auto& [path, time] : now) {
        const auto earlier = before.find(path);
        // A file whose time is equal or earlier does not count as changed, whatever its content.
        if (earlier == before.end() || time > earlier->second) changed.emplace_back(path, time);
    }
    // Stable over a map in path order: among equal times the first path wins.
    std::stable_sort(changed.begin(), changed.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (changed.empty()) return std::nullopt;
    return changed.front().first;
}

McpRunExecutionResult parse_mcp_run_result(const nlohmann::json& raw, const fs::path& kernel_root,
                                           const WavSnapshot& before, uint64_t duration_ms) {
    McpRunExecutionResult record;
    const auto* is_error = member(raw, "isError");
    // The type check comes first because get<bool>() throws on a string; "isError": "true"
    // therefore counts as no error.
    const bool error_flag = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    record.outcome = error_flag ? "error" : "ok";
    std::vector<std::string> candidates;

    if (const auto payload = structured_payload(raw)) {
        const nlohmann::json& s = *payload;
        if (auto outcome = text_member(s, "outcome")) {
            // Taken word for word, even against the error flag: isError true with outcome "ok"
            // stays "ok".
            record.outcome = std::move(*outcome);
        } else {
            record.outcome = (text_member(s, "status") == "error" || error_flag) ? "error" : "ok";
        }
        record.stdout_text = text_member(s, "stdout").value_or("");
        record.result = text_member(s, "result");
        if (record.result && record.stdout_text.empty()) record.stdout_text = *record.result;
        record.traceback = text_member(s, "traceback");
        // Any outcome but "ok" qualifies, "partial" included. An empty message with fix "retry"
        // gives "\nFix: retry"; with both empty the traceback stays absent.
        if (!record.traceback && record.outcome != "ok") {
            const std::string message = text_member(s, "message").value_or("");
            const std::string fix = text_member(s, "fix").value_or("");
            if (!fix.empty()) {
                record.traceback = message + "\nFix: " + fix;
            } else if (!message.empty()) {
                record.traceback = message;
            }
        }
        if (const auto* actions = member(s, "actions"); actions && actions->is_array()) {
            for (const auto& action : *actions) {
                if (!action.is_string()) continue;
                record.actions.push_back(action.get<std::string>());
                append_mentions(candidates, record.actions.back());
            }
        }
        if (const auto* renders = member(s, "renders"); renders && renders->is_array()) {
            for (const auto& item : *renders) {
                if (item.is_string()) {
                    candidates.push_back(item.get<std::string>());
                } else if (auto path = text_member(item, "path")) {
                    candidates.push_back(std::move(*path));
                }
            }
        }
        if (auto render_path = text_member(s, "render_path")) {
            candidates.push_back(std::move(*render_path));
        }
    } else if (const auto* content = member(raw, "content");
               content && content->is_array() && !content->empty()) {
        if (auto text = text_member(content->front(), "text")) {
            if (error_flag) {
                record.traceback = std::move(*text);
            } else {
                record.stdout_text = std::move(*text);
            }
        }
    }

    // Appended last so that stdout beats the fields above, and result beats stdout.
    append_mentions(candidates, record.stdout_text);
    if (record.result) append_mentions(candidates, *record.result);

    std::optional<fs::path> render = resolve_render(candidates, kernel_root);
    // With an empty before, any WAV the walk finds counts as new.
    if (!render) render = find_newest_changed_wav(kernel_root, before);
    if (render) {
        // Set even if no preview can be built; the MIME type describes the preview and goes with
        // it.
        record.render_wav_path = path_text(*render);
        if (auto preview = build_wav_preview_from_file(*render)) {
            record.render_preview_base64 = std::move(*preview);
            record.render_mime_type = "audio/wav";
        }
        // Optional like the preview: a header we cannot read leaves the length unknown.
        if (auto seconds = wav_file_duration_seconds(*render)) record.render_seconds = *seconds;
    }
    record.duration_ms = duration_ms;
    return record;
}

}  // namespace tavlo
