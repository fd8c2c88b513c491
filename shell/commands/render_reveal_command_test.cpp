/*
 * Checks that an opener's failure reaches the page unchanged, and that a path of the wrong type is
 * refused. The opener is a lambda that fails each time, so no real program is started.
 */
#include "shell/commands/render_reveal_command.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::dispatch_and_wait;
using testing::TempDir;

TEST(RenderReveal, CommandPassesTheOpenersErrorOn) {
    TempDir dir;
    const fs::path render = dir / "r.wav";
    testing::write_file(render, "RIFF");
    ReportedRenders renders;
    // The render must be reported first, with the same string the command receives, so that the
    // call gets as far as the opener.
    renders.remember(render.string());
    auto registry = std::make_shared<CommandRegistry>();
    register_render_reveal_command(*registry, renders, [](const fs::path&) {
        return std::expected<void, std::string>(std::unexpect, "xdg-open exited with status 4");
    });
    Dispatcher dispatcher(registry);
    auto shown = dispatch_and_wait(dispatcher, "reveal_render_file", {{"path", render.string()}});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "xdg-open exited with status 4");
    auto bad = dispatch_and_wait(dispatcher, "reveal_render_file", {{"path", 3}});
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tavlo
