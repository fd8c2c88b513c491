// Every variable the system reads counts as unset when it is empty (`VAR= tavlo`), seen
// through the harness as a producer's launch would.

#include <gtest/gtest.h>

#include "engine/engine_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Each case leaves one of the two home variables empty and the other pointing at the home, so
// an empty one taken as a value makes the engine and the agent project be looked for elsewhere.
// An empty PATH must add no entry to the engine's PATH (an empty entry means the working folder).
TEST(EmptyVariables, CountAsUnsetThroughTheHarness) {
    for (const bool home_empty : {false, true}) {
        SCOPED_TRACE(home_empty ? "HOME empty" : "USERPROFILE empty");
        testing::TempDir home;
        fs::create_directories(home / "tmp");
        fs::create_directories(home / "engine");
        testing::write_script(home / ".local/bin/velkor",
                              "exec " + testing::python_program() + " -u '" + TAVLO_SOURCE_DIR +
                                  "/engine/testdata/fake_engine.py' \"$@\"\n");
        const auto lines = testing::run_headless(
            {{"HOME", home_empty ? "" : home.path().string()},
             {"USERPROFILE", home_empty ? home.path().string() : ""},
             {"PATH", ""},
             {"TMPDIR", (home / "tmp").string()},
             {"RAVIK_KERNEL_ROOT", ""},
             {"RAVIK_AGENT_PROJECT", ""},
             {"FAKE_ENGINE_DIR", (home / "engine").string()}},
            {{{"id", "manual"}, {"command", "mcp_get_manual"}, {"args", json::object()}},
             {{"id", "project"}, {"command", "open_agent_project"}, {"args", json::object()}}});

        // The engine is found in the home folder and starts in a workspace under the temporary
        // folder, with only the known tool folders on its PATH.
        const json manual = testing::reply_for(lines, "manual");
        EXPECT_EQ(manual, json({{"id", "manual"}, {"ok", true}, {"result", "manual of engine 1"}}));
        const auto log = testing::read_json_lines(home / "engine" / "log");
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.front()["kernel_root"].get<std::string>().starts_with(
            (home / "tmp" / "tavlo-kernel-").string()))
            << log.front().dump();
        EXPECT_EQ(log.front()["path"], (home / ".local/bin").string() + ":" +
                                           (home / ".cargo/bin").string() +
                                           ":/opt/homebrew/bin:/usr/local/bin:/usr/bin");

        // The agent project is looked for at its default place in the home folder.
        EXPECT_EQ(testing::reply_for(lines, "project")["error"],
                  "Agent project not found at " +
                      (home / "Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp").string() +
                      ". Run 1-click setup first.");
    }
}

}  // namespace
}  // namespace tavlo
