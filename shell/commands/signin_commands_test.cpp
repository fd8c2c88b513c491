/*
 * Runs one sign-in through a real Dispatcher: start the receiver, send it the request a browser
 * would, then await the token. The steps depend on each other, since both the request and the
 * awaits use the port and state from the start reply.
 */
#include "shell/commands/signin_commands.h"

#include <gtest/gtest.h>

#include "shell/shell_test_support.h"
#include "signin/loopback_test_client.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::http_exchange;
using testing::success_response;

TEST(SigninCommands, StartThenAwaitThroughDispatcher) {
    auto registry = std::make_shared<CommandRegistry>();
    register_signin_commands(*registry);
    Dispatcher dispatcher(registry);
    auto call = [&](std::string_view name, const json& args) {
        return testing::dispatch_and_wait(dispatcher, name, args, 60s);
    };
    const auto started = call("start_oauth_loopback", json::object());
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_EQ(started->size(), 2u);
    EXPECT_EQ(started->begin().key(), "port");
    const auto port = (*started)["port"].get<uint16_t>();
    const auto state = (*started)["state"].get<std::string>();
    // The callback arrives before anyone awaits, so the token has to be held until the await
    // below.
    EXPECT_EQ(http_exchange(port, get("/callback?state=" + state + "&token=from-browser")),
              success_response());
    const auto token = call("await_oauth_loopback", json{{"port", port}, {"state", state}});
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, json("from-browser"));
    // The token is handed out once: the same arguments now give null.
    const auto again = call("await_oauth_loopback", json{{"port", port}, {"state", state}});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->is_null());
    // 70000 is over the uint16_t limit of 65535, so the error must name the argument.
    const auto bad = call("await_oauth_loopback", json{{"port", 70000}, {"state", state}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("`port`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace tavlo
