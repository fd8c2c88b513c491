// Checkpoint file names, as listing and rotating a checkpoint folder meet them: each input line
// is one name in the folder.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "checkpoints/checkpoints.h"
#include "conversations/checkpoint_browser.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

struct Project {
    tavlo::fuzz::ScratchDir dir;
    fs::path project = dir.path() / "Song.flp";
    fs::path folder = dir.path() / ".tavlo-checkpoints";
};

const Project& scratch() {
    static const Project instance;
    return instance;
}

// What a folder entry can be called.
bool is_file_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string_view rest = tavlo::fuzz::as_text(data, size);
    while (!rest.empty() && lines.size() < 16) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }

    // A name that parses is the name those parts make, up to the width of its numbers.
    for (const auto& line : lines) {
        const auto parts = tavlo::parse_checkpoint_name(line);
        if (!parts) continue;
        if (tavlo::checkpoint_slug(parts->slug) != parts->slug) __builtin_trap();
        const auto again = tavlo::parse_checkpoint_name(
            tavlo::checkpoint_file_name(parts->millis, parts->sequence, parts->slug));
        if (!again || again->millis != parts->millis || again->sequence != parts->sequence ||
            again->slug != parts->slug) {
            __builtin_trap();
        }
    }

    const auto& s = scratch();
    std::error_code ignored;
    fs::remove_all(s.folder, ignored);
    fs::create_directory(s.folder);
    std::set<std::string> checkpoints;
    std::set<std::string> others;
    for (const auto& line : lines) {
        if (!is_file_name(line)) continue;
        // A checkpoint's record goes with it, and names this project so that it lists.
        if (line.ends_with(".project") &&
            tavlo::parse_checkpoint_name(std::string_view(line).substr(0, line.size() - 8))) {
            tavlo::fuzz::write_file(s.folder / line, s.project.native());
            continue;
        }
        tavlo::fuzz::write_file(s.folder / line, "flp");
        (tavlo::parse_checkpoint_name(line) ? checkpoints : others).insert(line);
    }

    // Listed: exactly the checkpoints, newest (greatest name) first.
    const auto listed = tavlo::list_project_checkpoints(s.project);
    if (!listed || listed->size() != checkpoints.size()) __builtin_trap();
    auto expected = checkpoints.rbegin();
    for (const auto& entry : *listed) {
        if (fs::path(entry.path).filename() != *expected++) __builtin_trap();
    }

    // Rotated: the two newest checkpoints stay, and every other file with them.
    if (!tavlo::rotate_checkpoints(s.folder, 2)) __builtin_trap();
    size_t kept = 0;
    for (const auto& name : checkpoints) kept += fs::exists(s.folder / name) ? 1 : 0;
    if (kept != std::min<size_t>(checkpoints.size(), 2)) __builtin_trap();
    if (!checkpoints.empty() && !fs::exists(s.folder / *checkpoints.rbegin())) __builtin_trap();
    for (const auto& name : others) {
        if (!fs::exists(s.folder / name)) __builtin_trap();
    }
    return 0;
}
