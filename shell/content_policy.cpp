#include "shell/content_policy.h"

#include <fmt/format.h>

namespace tavlo {

std::string build_content_security_policy(std::string_view service_origin,
                                          std::string_view auth_domain) {
    return fmt::format(
        "default-src 'self'; "
        "connect-src 'self' {0} https://*.{1} http://127.0.0.1:* http://localhost:*; "
        "media-src 'self' data: blob:; "
        "img-src 'self' data: {0}; "
        "font-src 'self' data:; "
        "style-src 'self' 'unsafe-inline'; "
        "script-src 'self'",
        service_origin, auth_domain);
}

}  // namespace tavlo
