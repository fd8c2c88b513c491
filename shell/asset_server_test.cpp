/*
 * Runs one table of request paths through a server built on two small in-memory assets, checking
 * the body, type and headers of what is served and the exact error text of what is refused.
 */
#include "shell/asset_server.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

const unsigned char kIndex[] = "<!doctype html>";
const unsigned char kScript[] = "export {}";

// Static because the server keeps a reference to this vector for as long as it lives.
const std::vector<EmbeddedAsset>& fixture_assets() {
    // `sizeof` counts the terminating null, so one is subtracted: the 15 characters of kIndex take
    // 16 bytes.
    static const std::vector<EmbeddedAsset> assets = {
        {"index.html", "text/html; charset=utf-8", kIndex, sizeof kIndex - 1},
        {"assets/index-1.js", "text/javascript; charset=utf-8", kScript, sizeof kScript - 1},
    };
    return assets;
}

TEST(AssetServer, ServesThePageFilesWithItsPolicyAndRefusesOthers) {
    const AssetServer server(fixture_assets(), "default-src 'self'");
    // Dot segments and letter case are compared as written: "assets/../index.html" is refused
    // although "index.html" exists, while both leading slashes of "//assets/index-1.js" are
    // dropped.
    struct Case {
        const char* path;
        const char* content_type;  // nullptr: refused
        std::string_view body;
        const char* error;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8", "<!doctype html>", nullptr},
        {"/", "text/html; charset=utf-8", "<!doctype html>", nullptr},
        {"", "text/html; charset=utf-8", "<!doctype html>", nullptr},
        {"//assets/index-1.js", "text/javascript; charset=utf-8", "export {}", nullptr},
        {"/assets/missing.js", nullptr, {}, "No page asset assets/missing.js"},
        {"/assets/../index.html", nullptr, {}, "No page asset assets/../index.html"},
        {"/INDEX.HTML", nullptr, {}, "No page asset INDEX.HTML"},
        {"/assets", nullptr, {}, "No page asset assets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = server.serve({.host = "app", .path = c.path});
        // A refused case ends here, since the response fields below exist only when a value was
        // returned.
        if (c.content_type == nullptr) {
            ASSERT_FALSE(served.has_value());
            EXPECT_EQ(served.error(), c.error);
            continue;
        }
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->content_type, c.content_type);
        EXPECT_EQ(served->body, c.body);
        using Headers = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(served->headers, (Headers{{"Content-Security-Policy", "default-src 'self'"},
                                            {"Cache-Control", "no-store"}}));
    }
}

}  // namespace
}  // namespace tavlo
