/*
 * Checks the option parser on accepted and refused argument lists, and the version and help texts
 * against the settings and the option names.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/test_support.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

TEST(CommandLine, ReadsTheOptions) {
    struct Case {
        std::vector<const char*> args;
        bool automation, version, help;
    };
    // The first row has no arguments and must succeed with all flags off. The last row shows that
    // flags add up instead of replacing one another.
    const std::vector<Case> cases = {
        {{}, false, false, false},           {{"--automation"}, true, false, false},
        {{"--version"}, false, true, false}, {{"--help"}, false, false, true},
        {{"-h"}, false, false, true},        {{"--automation", "--version"}, true, true, false},
    };
    for (const auto& c : cases) {
        const auto line = parse_command_line(c.args);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(line->automation, c.automation);
        EXPECT_EQ(line->show_version, c.version);
        EXPECT_EQ(line->show_help, c.help);
    }
}

TEST(CommandLine, RefusesUnknownOptions) {
    // The bad option stands last in each list, so args.back() is what the error must quote: the
    // second list passes --automation and fails on file.flp.
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--automaton"}, {"--automation", "file.flp"}, {""}}) {
        const auto line = parse_command_line(args);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error(), "unknown option '" + std::string(args.back()) + "'");
    }
}

TEST(CommandLine, VersionAndHelpTexts) {
    EXPECT_EQ(version_text(), std::string("Tavlo ") + settings::kAppVersion + "\n");
    EXPECT_NE(help_text().find("--automation"), std::string::npos);
    EXPECT_NE(help_text().find("--version"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
