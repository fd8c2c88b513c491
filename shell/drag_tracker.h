#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_registry.h"

namespace tavlo {

struct PageEvent {
    std::string event;
    json payload;
};

// A drag of files over the window, as the page hears of it: "drag-enter" once the dragged
// paths are known, then "drag-leave" or "drag-drop", each with {paths, folders} (`folders`:
// those of the paths that are folders, which the page may take as sample folders).
//
// Some window systems report a leave right before the drop: a leave is only reported once
// kLeaveSettle has passed with neither a drop nor a new motion. The backend calls
// leave_settled(ticket) after that delay with the ticket leave() gave it.
class DragTracker {
  public:
    static constexpr std::chrono::milliseconds kLeaveSettle{50};
    using IsFolder = std::function<bool(const std::string& path)>;

    explicit DragTracker(IsFolder is_folder);

    // The drag moved over the window. `offers_paths`: it carries a file list, which the
    // backend reads and hands over with paths_received; drag-enter waits for it.
    std::optional<PageEvent> motion(bool offers_paths);
    // The drag's local file paths (URIs that are not local files left out).
    std::optional<PageEvent> paths_received(std::vector<std::string> paths);
    uint64_t leave();
    std::optional<PageEvent> leave_settled(uint64_t ticket);
    PageEvent drop();

  private:
    enum class State {
        kIdle,
        kAwaitingPaths,  // over the window, its file list not read yet
        kOver,           // drag-enter reported
    };
    PageEvent event(const char* name) const;

    IsFolder is_folder_;
    State state_ = State::kIdle;
    std::vector<std::string> paths_;
    // Bumped by everything that cancels a leave not yet settled.
    uint64_t generation_ = 0;
    bool leave_pending_ = false;
};

}  // namespace tavlo
