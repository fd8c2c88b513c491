// The remembered window's state file, as the window reads it at start.
#include <array>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "shell/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto state = tavlo::parse_window_state(tavlo::fuzz::as_text(data, size));
    if (!state) {
        if (state.error().empty()) __builtin_trap();
        return 0;
    }
    // What was read is what gets written back.
    const auto again = tavlo::parse_window_state(tavlo::serialize_window_state(*state));
    if (!again || *again != *state) __builtin_trap();

    // Any saved state fits the screens: at least the minimum size, and a kept place lies on
    // the screen it was moved to.
    static constexpr std::array<tavlo::WindowRect, 2> kScreens{
        {{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}}};
    constexpr tavlo::WindowLimits kLimits{420, 760, 360, 480};
    const auto fitted = tavlo::fit_window_state(*state, kScreens, kLimits);
    if (fitted.width < kLimits.min_width || fitted.height < kLimits.min_height) __builtin_trap();
    if (fitted.pinned != state->pinned) __builtin_trap();
    if (fitted.position) {
        bool on_a_screen = false;
        for (const auto& s : kScreens) {
            on_a_screen |= fitted.position->x >= s.x && fitted.position->x < s.x + s.width &&
                           fitted.position->y >= s.y && fitted.position->y < s.y + s.height;
        }
        if (!on_a_screen) __builtin_trap();
    }
    return 0;
}
