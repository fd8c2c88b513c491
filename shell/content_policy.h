#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// The page's Content-Security-Policy, sent as a response header with every asset.
// `service_origin` is the cloud service's origin; `auth_domain` the hosted sign-in service's
// domain, whose subdomains the page may reach over HTTPS.
std::string build_content_security_policy(std::string_view service_origin,
                                          std::string_view auth_domain);

}  // namespace tavlo
