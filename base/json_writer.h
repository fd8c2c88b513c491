#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace tavlo {

// Compact JSON, byte for byte what value.dump(-1, ' ', false, error_handler_t::replace) gives,
// without its cost on long plain strings: dump escapes every string a byte at a time through a
// UTF-8 decoder into a copy, while a string with no control character, quote, backslash or
// non-ASCII byte (Base64, paths, most messages) is copied straight from the value. Any other
// string, and every number, goes through nlohmann's own serialiser.
void write_compact_json(std::ostream& out, const nlohmann::ordered_json& value);
void write_compact_json(std::ostream& out, const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);

}  // namespace tavlo
