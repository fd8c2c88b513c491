#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlo {

// Where the sidebar was and whether it was pinned, remembered between starts. Backend
// independent: the window backend reads its screens and window into these plain values.
struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct WindowPosition {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPosition&) const = default;
};

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<WindowPosition> position;  // none: the window manager places the window
    bool pinned = false;
    bool operator==(const WindowState&) const = default;
};

struct WindowLimits {
    int default_width = 0;
    int default_height = 0;
    int min_width = 0;
    int min_height = 0;
};

// Larger than any file this module writes: anything bigger is not ours.
inline constexpr std::size_t kMaxWindowStateBytes = 4096;

// The file's name inside the user's configuration folder for Tavlo.
inline constexpr std::string_view kWindowStateFileName = "window-state.json";

std::expected<WindowState, std::string> parse_window_state(std::string_view text);
std::string serialize_window_state(const WindowState& state);

// A missing file is not an error: the result is then empty.
std::expected<std::optional<WindowState>, std::string> load_window_state(
    const std::filesystem::path& file);
// Whole or not at all: a temporary file beside it, renamed over the old one.
std::expected<void, std::string> save_window_state(const std::filesystem::path& file,
                                                   const WindowState& state);

// The state to open with: the saved one (if any) made to fit the screens as they are now. A
// window whose place is on no current screen (a monitor since unplugged) keeps its size but
// is left to the window manager to place; one partly off its screen is moved back onto it.
WindowState fit_window_state(const std::optional<WindowState>& saved,
                             std::span<const WindowRect> screens, const WindowLimits& limits);

}  // namespace tavlo
