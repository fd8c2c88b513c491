#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavlo {

// The page, compiled into the app executable (generated at build time).
struct EmbeddedAsset {
    std::string_view path;  // relative to the page root, e.g. "index.html"
    std::string_view mime_type;
    const unsigned char* data;
    size_t size;
};

const std::vector<EmbeddedAsset>& embedded_assets();

}  // namespace tavlo
