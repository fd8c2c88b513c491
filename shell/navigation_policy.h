#pragma once

#include <string_view>

namespace tavlo {

// The page's own origin, served from memory by the window backend.
inline constexpr std::string_view kPageScheme = "tavlo";
inline constexpr std::string_view kPageOrigin = "tavlo://app";
inline constexpr std::string_view kStartUri = "tavlo://app/index.html";

enum class Navigation {
    kStay,    // the page's own scheme: let it load
    kRefuse,  // anything else, and every new window
};

// The sidebar never navigates away from its own page: a stray file drop or link would replace
// it. The page opens external links itself through open_external_url, so a link that reaches
// the window is refused here rather than opened a second time.
Navigation decide_navigation(std::string_view uri, bool new_window);

}  // namespace tavlo
