/*
 * Checks that reveal_render_file passes a folder to its opener only when the path text was
 * remembered beforehand and the file is still on disk. Each test builds its own ReportedRenders
 * and a recording opener, so nothing is really opened and no state is shared through the
 * process-wide set. The recorder's list then shows which folders got through.
 */
#include "engine/render_reveal.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct RecordingOpener {
    std::vector<fs::path> opened;
    // The returned function holds a pointer to this recorder, which must outlive it; entries add
    // up over calls.
    PathOpener opener() {
        return [this](const fs::path& p) -> std::expected<void, std::string> {
            opened.push_back(p);
            return {};
        };
    }
};

TEST(RenderReveal, OnlyReportedRendersReachTheOpener) {
    TempDir dir;
    const fs::path render = dir / "renders" / "take 1.wav";
    testing::write_file(render, "RIFF");
    testing::write_file(dir / "secret.wav", "RIFF");
    ReportedRenders renders;
    renders.remember(render.string());
    RecordingOpener opener;

    struct Case {
        const char* label;
        std::string path;
    } refused[] = {
        {"never reported", (dir / "secret.wav").string()},
        {"another spelling of a reported one",
         (dir / "renders" / ".." / "renders" / "take 1.wav").string()},
        {"a folder", (dir / "renders").string()},
        {"a url", "https://example.com/x.wav"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        auto shown = reveal_render_file(renders, c.path, opener.opener());
        ASSERT_FALSE(shown) << c.label;
        EXPECT_EQ(shown.error(), "Cannot show " + c.path +
                                     " in its folder: it is not a render this session produced")
            << c.label;
    }
    // Checked before the accepted call below, which adds an entry. secret.wav exists, so its
    // refusal comes from the lookup.
    EXPECT_TRUE(opener.opened.empty());

    ASSERT_TRUE(reveal_render_file(renders, render.string(), opener.opener()));
    EXPECT_EQ(opener.opened, std::vector<fs::path>{dir / "renders"});
}

TEST(RenderReveal, ReportedRenderThatIsGoneIsNamed) {
    TempDir dir;
    ReportedRenders renders;
    const std::string gone = (dir / "gone.wav").string();
    renders.remember(gone);
    RecordingOpener opener;
    auto shown = reveal_render_file(renders, gone, opener.opener());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Render file no longer exists: " + gone);
    EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace tavlo
