#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavlo {

// What one run inside the studio produced, as the page receives it.
struct McpRunExecutionResult {
    std::string outcome;
    std::string stdout_text;
    std::optional<std::string> result;
    std::optional<std::string> traceback;
    std::vector<std::string> actions;
    uint64_t duration_ms = 0;
    std::optional<std::string> render_wav_path;
    std::optional<std::string> render_preview_base64;
    std::optional<std::string> render_mime_type;
    // The whole render's length; the preview holds only its start.
    std::optional<double> render_seconds;
};

// The ten keys in their fixed order; absent values are null.
void to_json(json& out, const McpRunExecutionResult& record);

// A file's own modification time (a symbolic link's, not its target's).
struct FileTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    auto operator<=>(const FileTime&) const = default;
};

// Every WAV file under a directory tree with its modification time.
using WavSnapshot = std::map<std::filesystem::path, FileTime>;

WavSnapshot snapshot_wav_files(const std::filesystem::path& root);

// Tokens of `text` that look like WAV file names or paths, in order, duplicates kept.
std::vector<std::string> extract_wav_mentions(std::string_view text);

// The most recently modified WAV under `root` that is new or newer than in `before`.
std::optional<std::filesystem::path> find_newest_changed_wav(const std::filesystem::path& root,
                                                             const WavSnapshot& before);

// Turns the raw result of a "tools/call" of the run tool into the run record. Never fails.
McpRunExecutionResult parse_mcp_run_result(const nlohmann::json& raw,
                                           const std::filesystem::path& kernel_root,
                                           const WavSnapshot& before, uint64_t duration_ms);

}  // namespace tavlo
