/*
 * Compares the whole policy for one pair of hosts, so a change to any directive, its order or its
 * spacing fails here. The origin must appear twice, the domain once behind the wildcard.
 */
#include "shell/content_policy.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(ContentPolicy, HostsComeFromSettings) {
    EXPECT_EQ(build_content_security_policy("https://app.tavlo.example", "auth.tavlo.example"),
              "default-src 'self'; "
              "connect-src 'self' https://app.tavlo.example https://*.auth.tavlo.example "
              "http://127.0.0.1:* http://localhost:*; "
              "media-src 'self' data: blob:; "
              "img-src 'self' data: https://app.tavlo.example; "
              "font-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self'");
}

}  // namespace
}  // namespace tavlo
