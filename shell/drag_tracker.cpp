/*
 * Turns raw drag signals into at most one page event per call. The state says whether the page has
 * heard of the drag, and the paths are kept until a drop or a settled leave. A counter and a flag
 * decide whether a delayed leave still counts.
 */
#include "shell/drag_tracker.h"

#include <utility>

namespace tavlo {

DragTracker::DragTracker(IsFolder is_folder) : is_folder_(std::move(is_folder)) {}

PageEvent DragTracker::event(const char* name) const {
    json folders = json::array();
    for (const auto& path : paths_) {
        if (is_folder_(path)) folders.push_back(path);
    }
    return {name, {{"paths", paths_}, {"folders", std::move(folders)}}};
}

std::optional<PageEvent> DragTracker::motion(bool offers_paths) {
    ++generation_;
    leave_pending_ = false;
    if (state_ != State::kIdle) return std::nullopt;
    paths_.clear();
    if (offers_paths) {
        state_ = State::kAwaitingPaths;
        return std::nullopt;
    }
    state_ = State::kOver;
    return event("drag-enter");
}

std::optional<PageEvent> DragTracker::paths_received(std::vector<std::string> paths) {
    if (state_ == State::kIdle) return std::nullopt;  // a late answer to a drag that has left
    // When the drag is already over the window, the new list silently replaces the old one and
    // shows up in the next event.
    paths_ = std::move(paths);
    if (state_ != State::kAwaitingPaths) return std::nullopt;
    state_ = State::kOver;
    return event("drag-enter");
}

uint64_t DragTracker::leave() {
    leave_pending_ = true;
    return ++generation_;
}

std::optional<PageEvent> DragTracker::leave_settled(uint64_t ticket) {
    // If leave() returned 2 and a motion then made the generation 3, ticket 2 is ignored.
    if (!leave_pending_ || ticket != generation_) return std::nullopt;
    leave_pending_ = false;
    const bool reported = state_ == State::kOver;
    state_ = State::kIdle;
    std::optional<PageEvent> out;
    if (reported) out = event("drag-leave");
    paths_.clear();
    return out;
}

PageEvent DragTracker::drop() {
    ++generation_;
    leave_pending_ = false;
    state_ = State::kIdle;
    // Built before the paths are cleared, because event() reads them.
    PageEvent out = event("drag-drop");
    paths_.clear();
    return out;
}

}  // namespace tavlo
