#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_registry.h"

namespace tavlo {

struct SampleFolderEntry {
    std::string path;
    std::optional<uint64_t> sample_count;
    bool indexed = false;

    json to_json() const;
    bool operator==(const SampleFolderEntry&) const = default;
};

struct SampleFoldersResult {
    std::string action;
    std::vector<SampleFolderEntry> folders;
    std::optional<uint64_t> total_samples;
    std::optional<std::string> message;

    json to_json() const;
    bool operator==(const SampleFoldersResult&) const = default;
};

// Lists, adds, removes or re-indexes sample folders: through the engine's sample-folder tool
// when it answers, otherwise in the local registry.
std::expected<SampleFoldersResult, std::string> manage_sample_folders_sync(
    std::string_view action, const std::optional<std::string>& target);

// Reads the tool's report (an array of folders or an object) out of its output.
std::optional<SampleFoldersResult> parse_sample_folders_cli_json(std::string_view action,
                                                                 std::string_view output);

// home/.tavlo/sample_folders.json
std::filesystem::path local_sample_registry_path();

// The registry's folders; a missing, unreadable or malformed file reads as an empty list.
std::vector<SampleFolderEntry> load_local_sample_registry();

std::expected<void, std::string> save_local_sample_registry(
    const std::vector<SampleFolderEntry>& folders);

// Audio files under the folder, counting stops at kMaxCountedAudioFiles.
uint64_t count_audio_files_shallow_bounded(const std::filesystem::path& folder);

inline constexpr uint64_t kMaxCountedAudioFiles = 25000;
inline constexpr size_t kMaxPendingDirectories = 128;

}  // namespace tavlo
