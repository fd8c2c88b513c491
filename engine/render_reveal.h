#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tavlo {

// Render files the app itself reported in run results during this process. Showing a file in
// its folder hands a path to the system opener, so only these paths may ever reach it.
class ReportedRenders {
  public:
    void remember(std::string path_text);
    bool contains(std::string_view path_text) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> paths_;
};

// The one set the run command fills and the reveal command reads.
ReportedRenders& reported_renders();

using PathOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Opens the folder holding a reported render with the system opener.
std::expected<void, std::string> reveal_render_file(const ReportedRenders& renders,
                                                    std::string_view path_text,
                                                    const PathOpener& open);

}  // namespace tavlo
