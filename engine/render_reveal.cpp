#include "engine/render_reveal.h"

#include <fmt/format.h>

#include <system_error>

namespace tavlo {

namespace fs = std::filesystem;

void ReportedRenders::remember(std::string path_text) {
    std::lock_guard lock(mutex_);
    paths_.insert(std::move(path_text));
}

bool ReportedRenders::contains(std::string_view path_text) const {
    std::lock_guard lock(mutex_);
    return paths_.find(path_text) != paths_.end();
}

ReportedRenders& reported_renders() {
    static ReportedRenders renders;
    return renders;
}

std::expected<void, std::string> reveal_render_file(const ReportedRenders& renders,
                                                    std::string_view path_text,
                                                    const PathOpener& open) {
    // Compared as text, exactly as reported: a path the page made up, or one that only
    // resolves to a render through "..", links or another spelling, never reaches the opener.
    if (!renders.contains(path_text)) {
        return std::unexpected(fmt::format(
            "Cannot show {} in its folder: it is not a render this session produced", path_text));
    }
    const fs::path file(path_text);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return std::unexpected(fmt::format("Render file no longer exists: {}", path_text));
    }
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    return open(folder);
}

}  // namespace tavlo
