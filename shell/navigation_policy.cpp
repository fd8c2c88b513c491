/*
 * Rules on a navigation from its URI text alone, refusing new windows before the URI is looked at.
 */
#include "shell/navigation_policy.h"

namespace tavlo {

Navigation decide_navigation(std::string_view uri, bool new_window) {
    if (new_window) return Navigation::kRefuse;
    if (uri.starts_with(kPageScheme) && uri.substr(kPageScheme.size()).starts_with(':'))
        return Navigation::kStay;
    if (uri == "about:blank") return Navigation::kStay;
    return Navigation::kRefuse;
}

}  // namespace tavlo
