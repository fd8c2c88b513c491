/*
 * Turns the remembered window size, place and pinned flag into a small JSON file and back, then
 * fits the result to the current screens. load_window_state reads a bounded amount and hands it to
 * parse_window_state, which refuses bad input with a reason instead of repairing it;
 * save_window_state writes the text of serialize_window_state through a temporary file.
 * fit_window_state touches no file: it takes what was loaded, or nothing, and works out a size and
 * place from the screens and limits.
 */
#include "shell/window_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/io.h"
#include "base/path_text.h"
#include "base/system_error.h"

namespace tavlo {
namespace fs = std::filesystem;
namespace {

// Wider than any desktop of monitors yet far from int overflow when sizes are added.
constexpr long long kMaxCoordinate = 1'000'000;

std::expected<int, std::string> read_int(const nlohmann::json& object, const char* key,
                                         long long low, long long high) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("\"{}\" is missing", key));
    if (!it->is_number_integer())
        return std::unexpected(fmt::format("\"{}\" is not a whole number", key));
    // The JSON library keeps non-negative numbers as unsigned 64-bit, so a plain cast could turn a
    // huge one negative. Capping at 1,000,001 first keeps it out of range: 18446744073709551615 is
    // refused, and the message shows it as 1000001.
    const long long value = it->is_number_unsigned()
                                ? static_cast<long long>(std::min<std::uint64_t>(
                                      it->get<std::uint64_t>(), kMaxCoordinate + 1))
                                : it->get<long long>();
    if (value < low || value > high)
        return std::unexpected(
            fmt::format("\"{}\" is {}, outside {} to {}", key, value, low, high));
    return static_cast<int>(value);
}

// Area shared by two rectangles, 0 when they are apart or merely touch. A window at x -300, 430
// wide, against a screen from -1280 to 0 gives w = 0 - (-300) = 300. The product is taken in long
// long because two sides near a million overflow int.
long long overlap(const WindowRect& a, const WindowRect& b) {
    const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

std::string file_error(std::string_view verb, const fs::path& path, int err) {
    return fmt::format("Failed {} window state file {}: {}", verb, path_text(path),
                       system_error_text(err));
}

}  // namespace

std::expected<WindowState, std::string> parse_window_state(std::string_view text) {
    if (text.size() > kMaxWindowStateBytes)
        return std::unexpected(fmt::format("the window state is {} bytes, more than {}",
                                           text.size(), kMaxWindowStateBytes));
    // With exceptions turned off, a syntax error comes back as a discarded value, tested on the
    // next line.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("the window state is not JSON"));
    if (!value.is_object())
        return std::unexpected(std::string("the window state is not a JSON object"));
    WindowState state;
    auto width = read_int(value, "width", 1, kMaxCoordinate);
    if (!width) return std::unexpected(width.error());
    auto height = read_int(value, "height", 1, kMaxCoordinate);
    if (!height) return std::unexpected(height.error());
    state.width = *width;
    state.height = *height;
    const bool has_x = value.contains("x");
    const bool has_y = value.contains("y");
    // A position is kept whole or not at all; neither key is a valid state and leaves the placing
    // to the window manager.
    if (has_x != has_y)
        return std::unexpected(std::string("the window state has only one of \"x\" and \"y\""));
    if (has_x) {
        auto x = read_int(value, "x", -kMaxCoordinate, kMaxCoordinate);
        if (!x) return std::unexpected(x.error());
        auto y = read_int(value, "y", -kMaxCoordinate, kMaxCoordinate);
        if (!y) return std::unexpected(y.error());
        state.position = WindowPosition{*x, *y};
    }
    const auto pinned = value.find("pinned");
    if (pinned == value.end() || !pinned->is_boolean())
        return std::unexpected(std::string("\"pinned\" is missing or not true or false"));
    state.pinned = pinned->get<bool>();
    return state;
}

std::string serialize_window_state(const WindowState& state) {
    nlohmann::ordered_json out = {{"width", state.width}, {"height", state.height}};
    if (state.position) {
        out["x"] = state.position->x;
        out["y"] = state.position->y;
    }
    out["pinned"] = state.pinned;
    return out.dump() + "\n";
}

std::expected<std::optional<WindowState>, std::string> load_window_state(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<WindowState>();
        return std::unexpected(file_error("opening", file, errno));
    }
    // One byte more than the limit is enough for parse_window_state to see that a file is too
    // large without reading the rest. A shorter file sets the stream's fail bit at its end, which
    // is normal, so only bad() is checked.
    std::string text(kMaxWindowStateBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::unexpected(file_error("reading", file, errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto state = parse_window_state(text);
    if (!state)
        return std::unexpected(
            fmt::format("Window state file {} is damaged: {}", path_text(file), state.error()));
    return std::optional<WindowState>(*state);
}

std::expected<void, std::string> save_window_state(const fs::path& file, const WindowState& state) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(file_error("creating the folder of", file, ec.value()));
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(file_error("creating a temporary", file, errno));
    // Callers build the message as the argument, so errno is read before close and unlink can
    // change it.
    auto fail = [&](std::string message) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(message));
    };
    // mkstemp creates the file readable by its owner alone, and the rename would carry that mode
    // over.
    if (::fchmod(fd, 0644) != 0) return fail(file_error("writing", file, errno));
    if (auto written = write_all(fd, serialize_window_state(state)); !written)
        return fail(fmt::format("Failed writing window state file {}: {}", path_text(file),
                                written.error()));
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // empty or partial file.
    if (::fsync(fd) != 0) return fail(file_error("writing", file, errno));
    // fail is not used from here on, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(file_error("writing", file, errno));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(file_error("replacing", file, err));
    }
    return {};
}

WindowState fit_window_state(const std::optional<WindowState>& saved,
                             std::span<const WindowRect> screens, const WindowLimits& limits) {
    WindowState state = saved.value_or(WindowState{
        .width = limits.default_width, .height = limits.default_height, .pinned = false});
    // The minimum comes first so that the overlap is measured with the size the window will really
    // ask for.
    state.width = std::max(state.width, limits.min_width);
    state.height = std::max(state.height, limits.min_height);
    if (screens.empty()) {
        state.position.reset();
        return state;
    }
    // The screen showing most of the window holds it; with none, the first (primary) one.
    const WindowRect* home = &screens.front();
    if (state.position) {
        const WindowRect window{state.position->x, state.position->y, state.width, state.height};
        long long best = 0;
        // The strict comparison starting from 0 gives a tie to the earlier screen and leaves best
        // at 0 when no screen is touched.
        for (const auto& screen : screens) {
            if (const long long area = overlap(window, screen); area > best) {
                best = area;
                home = &screen;
            }
        }
        if (best == 0) state.position.reset();
    }
    // The minimum is applied last and so wins over a small screen: 430 wide on a 320 screen with a
    // minimum of 360 becomes 360.
    state.width = std::max(limits.min_width, std::min(state.width, home->width));
    state.height = std::max(limits.min_height, std::min(state.height, home->height));
    if (state.position) {
        // The largest allowed x puts the right edges together: x 1100, width 430 on a 1280 screen
        // becomes 850. The inner max keeps the upper bound from falling below the lower one, which
        // std::clamp does not allow, when the window is wider than the screen.
        state.position->x = std::clamp(state.position->x, home->x,
                                       std::max(home->x, home->x + home->width - state.width));
        state.position->y = std::clamp(state.position->y, home->y,
                                       std::max(home->y, home->y + home->height - state.height));
    }
    return state;
}

}  // namespace tavlo
