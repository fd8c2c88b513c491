/*
 * Checks the order of the candidate directories, the joined search path and the fallback to uvx.
 * The table test sets or unsets three variables for each case and compares both functions with the
 * expected text. The fixture instead builds real directories under a temporary root and points
 * HOME and PATH at them, so the lookup tests can place files at the front or the back of the
 * search order.
 */
#include "environment/fl_env.h"

#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// Comparing text pins the exact spelling. Equality of fs::path goes by components and would accept
// "/usr//bin" for "/usr/bin".
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// One environment and what it must produce. A nullopt variable is unset, while "" sets it to an
// empty value, and the table covers both. The entries of dirs are in search order.
struct DirsCase {
    const char* label;
    std::optional<std::string> home, profile, path;
    std::vector<std::string> dirs;
    std::string joined;
};

TEST(FlEnv, CandidateDirectoriesAndSearchPath) {
    // The fixed directories appear in each case, after those under the home and before what PATH
    // adds.
    const std::string sys = "/opt/homebrew/bin:/usr/local/bin:/usr/bin";
    const DirsCase cases[] = {
        {"home and path",
         "/Users/a",
         std::nullopt,
         "/usr/bin:/bin:/Users/a/.local/bin",
         {"/Users/a/.local/bin", "/Users/a/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin",
          "/usr/bin", "/bin"},
         "/Users/a/.local/bin:/Users/a/.cargo/bin:" + sys + ":/bin"},
        {"profile when home unset",
         std::nullopt,
         "/Users/p",
         std::nullopt,
         {"/Users/p/.local/bin", "/Users/p/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin",
          "/usr/bin"},
         "/Users/p/.local/bin:/Users/p/.cargo/bin:" + sys},
        {"home wins over profile",
         "/Users/a",
         "/Users/p",
         std::nullopt,
         {"/Users/a/.local/bin", "/Users/a/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin",
          "/usr/bin"},
         "/Users/a/.local/bin:/Users/a/.cargo/bin:" + sys},
        {"empty home counts as unset",
         "",
         "/Users/p",
         std::nullopt,
         {"/Users/p/.local/bin", "/Users/p/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin",
          "/usr/bin"},
         "/Users/p/.local/bin:/Users/p/.cargo/bin:" + sys},
        {"empty home and profile",
         "",
         "",
         std::nullopt,
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"},
         sys},
        {"empty path adds no entry",
         std::nullopt,
         std::nullopt,
         "",
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"},
         sys},
        {"no home at all",
         std::nullopt,
         std::nullopt,
         "/x",
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/x"},
         sys + ":/x"},
        {"equal spellings dropped, repeats once",
         std::nullopt,
         std::nullopt,
         "/usr/bin/:/usr//bin:/a:/usr/./bin:/a/",
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/a"},
         sys + ":/a"},
        {"empty segment kept once",
         std::nullopt,
         std::nullopt,
         "/a::/b:",
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/a", "", "/b"},
         sys + ":/a::/b"},
        {"fixed entries are never removed",
         "/usr",
         std::nullopt,
         std::nullopt,
         {"/usr/.local/bin", "/usr/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"},
         "/usr/.local/bin:/usr/.cargo/bin:" + sys},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // All three variables are set or unset in each case, so the values of the machine running
        // the test cannot leak into the result.
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
        c.path ? env.set("PATH", *c.path) : env.unset("PATH");
        EXPECT_EQ(texts(candidate_bin_dirs()), c.dirs) << c.label;
        EXPECT_EQ(augmented_path_env(), c.joined) << c.label;
    }
}

TEST(FlEnv, HomeWithColonKeepsInheritedPath) {
    ScopedEnv env;
    // Joined with ":", "/Users/a:b/.local/bin" would be read back as "/Users/a" and
    // "b/.local/bin", so the inherited PATH is expected unchanged, without even the fixed
    // directories.
    env.set("HOME", "/Users/a:b").set("PATH", "/usr/bin:/bin");
    EXPECT_EQ(augmented_path_env(), "/usr/bin:/bin");
    // With no PATH to inherit, the fallback is an empty string.
    env.unset("PATH");
    EXPECT_EQ(augmented_path_env(), "");
}

// Gives each test a home whose .local/bin is searched first and an "extra" directory on PATH that
// is searched last, after the fixed system directories. Both start without tools.
class FlEnvTools : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "home" / ".local" / "bin");
        fs::create_directories(root_ / "extra");
        env_.set("HOME", (root_ / "home").string()).set("PATH", (root_ / "extra").string());
    }
    // The tests only look these files up and never run them; find_binary asks just for a regular
    // file.
    void touch(const fs::path& p) { testing::write_file(p, "#!/bin/sh\n"); }
    testing::TempDir root_;
    ScopedEnv env_;
};

TEST_F(FlEnvTools, ToolFoundDirectlyRunsWithoutArguments) {
    // The runner is present too, which shows that an installed tool wins over it.
    touch(root_ / "extra" / "uvx");
    touch(root_ / "home" / ".local" / "bin" / "velkor");
    auto inv = resolve_fl_command("velkor");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->program, root_ / "home" / ".local" / "bin" / "velkor");
    EXPECT_TRUE(inv->args.empty());
}

TEST_F(FlEnvTools, RunnerFallbackForEngineAndOtherTools) {
    // The fixed directories are searched before "extra", so a real uvx there would be found first
    // and break the expected paths.
    if (find_binary("uvx") && find_binary("uvx")->parent_path() != root_ / "extra")
        GTEST_SKIP() << "uvx installed on this machine";
    // This has to come before the runner is created, as it covers the case where both lookups
    // fail.
    EXPECT_FALSE(resolve_fl_command("ravik-doctor")) << "neither tool nor runner";
    touch(root_ / "extra" / "uvx");
    auto engine = resolve_fl_command("velkor");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->program, root_ / "extra" / "uvx");
    EXPECT_EQ(engine->args, (std::vector<std::string>{"--python", "3.12", "velkor"}));
    auto doctor = resolve_fl_command("ravik-doctor");
    ASSERT_TRUE(doctor);
    EXPECT_EQ(doctor->args,
              (std::vector<std::string>{"--python", "3.12", "--from", "velkor", "ravik-doctor"}));
}

TEST_F(FlEnvTools, DirectoryNamedLikeToolIsSkipped) {
    // The directory sits in the place searched first. A lookup that took anything with the right
    // name would stop here and never reach the file in "extra".
    fs::create_directories(root_ / "home" / ".local" / "bin" / "ravik-samples");
    touch(root_ / "extra" / "ravik-samples");
    EXPECT_EQ(find_binary("ravik-samples"), root_ / "extra" / "ravik-samples");
}

}  // namespace
}  // namespace tavlo
