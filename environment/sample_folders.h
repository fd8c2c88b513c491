#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavlo {

struct SampleFolderEntry {
    std::string path;
    std::optional<uint64_t> sample_count;
    bool indexed = false;

    bool operator==(const SampleFolderEntry&) const = default;
};

struct SampleFoldersResult {
    std::string action;
    std::vector<SampleFolderEntry> folders;
    std::optional<uint64_t> total_samples;
    std::optional<std::string> message;

    bool operator==(const SampleFoldersResult&) const = default;
};

void to_json(json& out, const SampleFolderEntry& entry);
void to_json(json& out, const SampleFoldersResult& result);

// Lists, adds, removes or re-indexes sample folders: through the engine's sample-folder tool
// when it answers, otherwise in the local registry.
std::expected<SampleFoldersResult, std::string> manage_sample_folders_sync(
    std::string_view action, const std::optional<std::string>& target);

// Reads the tool's report (an array of folders or an object) out of its output.
std::optional<SampleFoldersResult> parse_sample_folders_cli_json(std::string_view action,
                                                                 std::string_view output);

// "~" and "~/..." with the user's home put in front; any other path, or no known home,
// unchanged. Folders to add are typed by people, who write their home this way.
std::string expand_home_prefix(std::string_view path);

// home/.tavlo/sample_folders.json
std::filesystem::path local_sample_registry_path();

// The registry's well-formed entries; a missing, unreadable or malformed file reads as an empty
// list, and a malformed entry is left out.
std::vector<SampleFolderEntry> load_local_sample_registry();

// Replaces the registry's entries by `folders`. Elements of the file that are not entries are
// written back unchanged, and a file that cannot be read as a list is never overwritten: a
// producer's registry is not lost to one bad line.
std::expected<void, std::string> save_local_sample_registry(
    const std::vector<SampleFolderEntry>& folders);

// Bounds of one audio-file count. Files, pending directories, listed directories and listed
// entries are all capped, so that a folder like "/" costs a bounded walk.
struct AudioCountLimits {
    uint64_t max_files = 25000;
    size_t max_pending_directories = 128;
    size_t max_listed_directories = 10000;
    uint64_t max_listed_entries = 200000;
};

struct AudioFileCount {
    uint64_t files = 0;
    bool complete = true;  // false: a bound cut the walk short, `files` is a lower bound
};

AudioFileCount count_audio_files_bounded(const std::filesystem::path& folder,
                                         const AudioCountLimits& limits = {});

// Audio files under the folder, within the default bounds.
uint64_t count_audio_files_shallow_bounded(const std::filesystem::path& folder);

inline constexpr uint64_t kMaxCountedAudioFiles = AudioCountLimits{}.max_files;
inline constexpr size_t kMaxPendingDirectories = AudioCountLimits{}.max_pending_directories;
// The registry is our own small file; anything larger is not one we wrote.
inline constexpr uintmax_t kMaxRegistryBytes = 4 * 1024 * 1024;

}  // namespace tavlo
