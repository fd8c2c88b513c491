/*
 * Splits a command result in two: long ASCII members move out of the object, then whatever remains
 * is written as JSON text.
 */
#include "shell/bridge_reply.h"

#include <algorithm>

namespace tavlo {

namespace {

// ASCII only: anything else goes through the JSON writer, which replaces invalid UTF-8.
bool is_long_ascii(const json& value, std::size_t long_string) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // The length is tested first, so short strings are never scanned.
    return text.size() >= long_string &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

BridgeReply make_bridge_reply(json result, std::size_t long_string) {
    BridgeReply reply;
    if (result.is_object()) {
        for (auto& [key, value] : result.items()) {
            if (!is_long_ascii(value, long_string)) continue;
            reply.long_strings.emplace_back(key, std::move(value.get_ref<std::string&>()));
        }
        // Erased only after the loop above, because removing a member while iterating would
        // invalidate its iterators.
        for (const auto& [key, _] : reply.long_strings) result.erase(key);
    }
    reply.json_text = result.dump(-1, ' ', false, json::error_handler_t::replace);
    return reply;
}

}  // namespace tavlo
