/*
 * Plays several launches inside one process, each with its own claim on a temporary folder. That
 * works because an flock belongs to the open file and not to the process, so a second open of the
 * same lock file is refused as another process would be. The claims' lifetimes stand for the
 * processes' lifetimes.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "base/test_support.h"

namespace tavlo {
namespace {

using testing::TempDir;

TEST(SingleInstance, ALaterLaunchActivatesTheFirstAndEnds) {
    TempDir dir;
    // Atomic because the callback runs on the first claim's listener thread while the test thread
    // reads the count.
    std::atomic<int> first_activated{0};
    auto first = SingleInstance::become_primary_or_activate(dir.path(), [&] { ++first_activated; });
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(handed_over(*first));

    for (int launch = 1; launch <= 2; ++launch) {
        bool second_activated = false;
        auto second = SingleInstance::become_primary_or_activate(dir.path(),
                                                                 [&] { second_activated = true; });
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(handed_over(*second));
        // The first has been told by the time the later launch returns.
        EXPECT_EQ(first_activated.load(), launch);
        EXPECT_FALSE(second_activated);
    }
}

TEST(SingleInstance, TheNextLaunchAfterTheFirstEndedIsPrimary) {
    TempDir dir;
    {
        auto first = SingleInstance::become_primary_or_activate(dir.path(), [] {});
        ASSERT_TRUE(first && !handed_over(*first));
    }
    // The inner scope has destroyed the first claim, which removed its socket and released its
    // lock.
    auto next = SingleInstance::become_primary_or_activate(dir.path(), [] {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(handed_over(*next));
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsReplaced) {
    TempDir dir;
    // A bound socket whose listener is gone: what a killed sidebar leaves behind.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir.path() / "instance.sock").string();
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    // The file exists but nobody holds a lock on it, so the claim below must succeed at the first
    // flock().
    testing::write_file(dir.path() / "instance.lock", "");
    std::atomic<int> activated{0};
    auto primary = SingleInstance::become_primary_or_activate(dir.path(), [&] { ++activated; });
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_FALSE(handed_over(*primary));
    auto later = SingleInstance::become_primary_or_activate(dir.path(), [] {});
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(handed_over(*later));
    EXPECT_EQ(activated.load(), 1);
}

TEST(SingleInstance, ATooLongSocketPathIsAnError) {
    TempDir dir;
    // 120 characters are a valid folder name on Linux but already exceed the 108 bytes of
    // sun_path, so creating the folder succeeds and the socket path check is what fails.
    const auto deep = dir.path() / std::string(120, 'd');
    auto claim = SingleInstance::become_primary_or_activate(deep, [] {});
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("instance.sock is longer than"), std::string::npos)
        << claim.error();
}

}  // namespace
}  // namespace tavlo
