#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/command_registry.h"

namespace tavlo {

// What the shell needs of a platform's window and web view. Everything else (assets, the
// command bridge, drags, navigation) is decided by WindowCore, which every backend calls into.
//
// The window's thread owns every window and web-view object and never blocks; post() is the
// only way onto it from elsewhere.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;

    // Runs fn on the window's thread, from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the window's thread once delay has passed; called on the window's thread.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Runs the page's event script (shell_event_script) in the page; from any thread.
    virtual void emit(std::string_view event, const json& payload) = 0;
    // Keeps the window above others, or stops; the error is the window system's text.
    virtual std::expected<void, std::string> set_keep_above(bool pinned) = 0;
    // Brings the window forward (a second launch hands over to this one).
    virtual void present() = 0;
};

// The script that dispatches one shell event on the page: a "tavlo-shell-event" CustomEvent
// whose detail is {event, payload}. Any text can be in the payload: it is written as JSON with
// every non-ASCII character escaped, so the script is plain ASCII whatever the payload holds.
std::string shell_event_script(std::string_view event, const json& payload);

}  // namespace tavlo
