#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_assets.h"

namespace tavlo {

// One request on the page's scheme, as the backend reads it.
struct AssetRequest {
    std::string_view host;  // "app" for tavlo://app/...
    std::string_view path;  // the URI's path, leading slash and all
};

struct AssetResponse {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: a view of the embedded bytes, kept alive by `owner` when it is not embedded.
    std::string_view body;
    std::shared_ptr<const std::string> owner;
};

// The page's files, served from memory with its Content-Security-Policy; any other path is
// refused.
class AssetServer {
  public:
    AssetServer(const std::vector<EmbeddedAsset>& assets, std::string content_security_policy);

    std::expected<AssetResponse, std::string> serve(const AssetRequest& request) const;

  private:
    const std::vector<EmbeddedAsset>& assets_;
    std::string content_security_policy_;
};

}  // namespace tavlo
