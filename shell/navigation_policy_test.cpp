/*
 * Runs a table of URIs through decide_navigation, each with the new-window flag and the answer
 * expected.
 */
#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(NavigationPolicy, StaysOnThePageSchemeAndRefusesEverythingElse) {
    struct Case {
        const char* uri;
        bool new_window;
        Navigation want;
    } cases[] = {
        {"tavlo://app/index.html", false, Navigation::kStay},
        {"tavlo://app/", false, Navigation::kStay},
        {"about:blank", false, Navigation::kStay},
        {"tavlo://app/index.html", true, Navigation::kRefuse},
        {"https://app.tavlo.example/", false, Navigation::kRefuse},
        {"http://127.0.0.1:8000/", false, Navigation::kRefuse},
        {"file:///home/producer/kick.wav", false, Navigation::kRefuse},
        {"tavlox://app/", false, Navigation::kRefuse},
        {"tavlo", false, Navigation::kRefuse},
        {"about:blankx", false, Navigation::kRefuse},
        {"javascript:alert(1)", false, Navigation::kRefuse},
        {"", false, Navigation::kRefuse},
        {"", true, Navigation::kRefuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(c.uri, c.new_window), c.want)
            << c.uri << (c.new_window ? " (new window)" : "");
    }
}

}  // namespace
}  // namespace tavlo
