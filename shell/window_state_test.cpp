/*
 * Checks the saved window state in two groups. The file tests write real files in a temporary
 * folder and read them back, covering round trips, a missing file, damaged contents and paths that
 * cannot be used. The fitting test needs no files: it runs a table of saved states and screens
 * through fit_window_state and compares whole results, so a change to any field shows up.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "base/test_support.h"

namespace tavlo {
namespace {

using testing::TempDir;

constexpr WindowLimits kLimits{
    .default_width = 430, .default_height = 840, .min_width = 360, .min_height = 560};

WindowState at(int x, int y, int width, int height, bool pinned = false) {
    return WindowState{width, height, WindowPosition{x, y}, pinned};
}

TEST(WindowStateFile, RoundTripsThroughTheFile) {
    TempDir dir;
    // The tavlo folder does not exist yet, so the first save has to create it and the second has
    // to replace an existing file.
    const auto file = dir.path() / "tavlo" / std::string(kWindowStateFileName);
    // One state has a position with a negative x, the other has none, so both shapes of the JSON
    // are written and read.
    for (const WindowState& state :
         {at(-1200, 40, 500, 900, true), WindowState{400, 600, std::nullopt, false}}) {
        ASSERT_TRUE(save_window_state(file, state));
        const auto loaded = load_window_state(file);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, std::optional<WindowState>(state));
    }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WindowStateFile, MissingFileMeansNoSavedState) {
    TempDir dir;
    const auto loaded = load_window_state(dir.path() / "none" / "window-state.json");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
}

// Each text breaks one rule of the parser, and the error must carry both the file's name and a
// fragment of the matching reason. The fragments are kept short so that the rest of the wording
// can change.
TEST(WindowStateFile, DamagedFilesAreErrorsNamingTheFile) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // The order of the parser's checks matters when adding a case: size, syntax, object, width,
    // height, position, then pinned. A text with two faults reports the earlier one.
    const std::vector<Case> cases = {
        {"", "not JSON"},
        {"{\"width\": 500, \"height\": 900, \"pinned\": tr", "not JSON"},  // cut short
        {"[500, 900]", "not a JSON object"},
        {"{\"height\": 900, \"pinned\": false}", "\"width\" is missing"},
        {"{\"width\": \"500\", \"height\": 900, \"pinned\": false}", "not a whole number"},
        {"{\"width\": 500.5, \"height\": 900, \"pinned\": false}", "not a whole number"},
        {"{\"width\": 0, \"height\": 900, \"pinned\": false}", "outside"},
        {"{\"width\": 500, \"height\": 18446744073709551615, \"pinned\": false}", "outside"},
        {"{\"width\": 500, \"height\": 900, \"x\": 3, \"pinned\": false}", "only one of"},
        {"{\"width\": 500, \"height\": 900, \"x\": 3, \"y\": -9999999, \"pinned\": false}",
         "outside"},
        {"{\"width\": 500, \"height\": 900}", "\"pinned\""},
        {"{\"width\": 500, \"height\": 900, \"pinned\": 1}", "\"pinned\""},
        {std::string(kMaxWindowStateBytes + 1, ' '), "more than"},
    };
    TempDir dir;
    const auto file = dir.path() / "window-state.json";
    for (const auto& c : cases) {
        testing::write_file(file, c.text);
        const auto loaded = load_window_state(file);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_NE(loaded.error().find("window-state.json is damaged"), std::string::npos)
            << loaded.error();
        EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    }
}

TEST(WindowStateFile, UnreadableFileIsAnError) {
    TempDir dir;
    const auto file = dir.path() / "window-state.json";
    std::filesystem::create_directory(file);  // a folder where the file should be
    const auto loaded = load_window_state(file);
    // Opening a folder for reading may succeed and fail only at the read, depending on the
    // library, so the wording of the error is left open. What must not happen is the empty result
    // that stands for a missing file.
    EXPECT_FALSE(loaded && !loaded->has_value()) << "a folder read as a missing file";
}

// A plain file stands where the parent folder should be, so create_directories fails before any
// temporary file is made.
TEST(WindowStateFile, SaveReportsAFolderItCannotCreate) {
    TempDir dir;
    testing::write_file(dir.path() / "blocker", "a file, not a folder");
    const auto saved =
        save_window_state(dir.path() / "blocker" / "window-state.json", at(0, 0, 400, 600));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("window-state.json"), std::string::npos) << saved.error();
}

TEST(WindowStateFit, FitsTheSavedStateToTheScreensOfNow) {
    const std::vector<WindowRect> one{{0, 0, 1280, 1024}};
    // The left screen first: it is the primary one.
    const std::vector<WindowRect> two{{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};
    struct Case {
        const char* name;
        std::optional<WindowState> saved;
        std::vector<WindowRect> screens;
        WindowState expected;
    };
    // The expected places follow from the screen edges. On the 1280 by 1024 screen a 430 by 840
    // window can start no further than 850, 184. At x -300 it has 300 columns on the second screen
    // and 130 on the first, so the second wins and its right edge at 0 gives x -430.
    const std::vector<Case> cases = {
        {"nothing saved: defaults, placed by the window manager", std::nullopt, one,
         WindowState{430, 840, std::nullopt, false}},
        {"inside its screen: kept as it was", at(700, 100, 500, 900, true), one,
         at(700, 100, 500, 900, true)},
        {"on the second screen: kept there", at(-1000, 50, 430, 840), two, at(-1000, 50, 430, 840)},
        {"hanging off the right and bottom: moved back", at(1100, 600, 430, 840), one,
         at(850, 184, 430, 840)},
        {"hanging off the left and top: moved back", at(-50, -30, 430, 840), one,
         at(0, 0, 430, 840)},
        {"on a screen since unplugged: placed by the window manager", at(-1000, 50, 430, 840, true),
         one, WindowState{430, 840, std::nullopt, true}},
        {"larger than its screen: shrunk to it", at(0, 0, 3000, 2000), one, at(0, 0, 1280, 1024)},
        {"smaller than the minimum: grown to it", at(10, 10, 100, 100), one, at(10, 10, 360, 560)},
        {"mostly on the second screen: moved onto that one", at(-300, 0, 430, 840), two,
         at(-430, 0, 430, 840)},
        {"no screens known: size kept, place left",
         at(10, 10, 500, 900, true),
         {},
         WindowState{500, 900, std::nullopt, true}},
        {"screen below the minimum: the minimum wins",
         at(0, 0, 430, 840),
         {{0, 0, 320, 480}},
         at(0, 0, 360, 560)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_window_state(c.saved, c.screens, kLimits), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tavlo
