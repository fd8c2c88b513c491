#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "shell/command_registry.h"

namespace tavlo {

// A command's result as the window hands it to the page. Long ASCII strings at the top level
// of an object (the Base64 of an attachment or a preview, megabytes long) are taken out and handed
// over as script strings of their own: written into JSON they would be escaped on the worker
// and parsed again on the page's thread, a byte at a time both ways. The page puts each back
// under its member name after parsing the rest.
struct BridgeReply {
    std::string json_text;
    std::vector<std::pair<std::string, std::string>> long_strings;
};

inline constexpr std::size_t kLongReplyString = 64 * 1024;

BridgeReply make_bridge_reply(json result, std::size_t long_string = kLongReplyString);

}  // namespace tavlo
