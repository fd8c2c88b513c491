/*
 * Tests session reads, writes and removal against a fake keyring that can be switched off. The
 * commands are looked up and run directly, without a dispatcher, so each call finishes before the
 * next begins.
 */
#include "shell/commands/session_store_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_support.h"
#include "signin/session_store_test_support.h"

namespace tavlo {
namespace {

using testing::FakeKeyring;
using testing::TempDir;

constexpr const char* kKey = "tavlo.auth.session";

TEST(SessionStoreCommands, ReadAndWriteThroughTheRegistry) {
    TempDir dir{"tavlo-session"};
    // The fake holds pointers to this flag and to the map, so the test can change the keyring's
    // state after the store is built.
    bool keyring_up = true;
    std::map<std::string, std::string> keyring;
    CommandRegistry registry;
    register_session_store_commands(
        registry,
        std::make_shared<SessionStore>(std::make_unique<FakeKeyring>(&keyring_up, &keyring),
                                       dir / "data" / "tavlo" / "session.json"));
    const auto* set = registry.find("auth_storage_set");
    const auto* get = registry.find("auth_storage_get");
    ASSERT_TRUE(set && get);
    EXPECT_EQ(set->run(json{{"key", kKey}, {"value", "v"}}).value(),
              json({{"storage", "keyring"}}));
    EXPECT_EQ(get->run(json{{"key", kKey}}).value(),
              json({{"value", "v"}, {"storage", "keyring"}}));
    // From here the keyring is down: the write must land in the file, and the read must return the
    // new "w", not the earlier "v".
    keyring_up = false;
    EXPECT_EQ(set->run(json{{"key", kKey}, {"value", "w"}}).value(), json({{"storage", "file"}}));
    EXPECT_EQ(get->run(json{{"key", kKey}}).value(), json({{"value", "w"}, {"storage", "file"}}));
    EXPECT_EQ(set->run(json{{"key", kKey}, {"value", nullptr}}).value(),
              json({{"storage", "file"}}));
    // After removal the read still succeeds, with a null value.
    EXPECT_EQ(get->run(json{{"key", kKey}}).value(),
              json({{"value", nullptr}, {"storage", "file"}}));
    // A key the store does not accept is an error that names the key, unlike an accepted key with
    // no value.
    auto refused = get->run(json{{"key", "sb-access-token"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refused session storage key sb-access-token");
}

}  // namespace
}  // namespace tavlo
