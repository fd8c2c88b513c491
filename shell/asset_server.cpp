/*
 * Answers a page request by stripping the leading slashes, falling back to index.html for an empty
 * path, and comparing the rest byte for byte with each embedded asset's path.
 */
#include "shell/asset_server.h"

#include <fmt/format.h>

namespace tavlo {

// Only a reference to `assets` is kept, so the vector must outlive the server; the policy is
// owned.
AssetServer::AssetServer(const std::vector<EmbeddedAsset>& assets,
                         std::string content_security_policy)
    : assets_(assets), content_security_policy_(std::move(content_security_policy)) {}

std::expected<AssetResponse, std::string> AssetServer::serve(const AssetRequest& request) const {
    std::string_view path = request.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const auto& asset : assets_) {
        if (asset.path != path) continue;
        return AssetResponse{
            .content_type = std::string(asset.mime_type),
            .headers = {{"Content-Security-Policy", content_security_policy_},
                        {"Cache-Control", "no-store"}},
            .body = {reinterpret_cast<const char*>(asset.data), asset.size},
        };
    }
    return std::unexpected(fmt::format("No page asset {}", path));
}

}  // namespace tavlo
