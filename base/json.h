#pragma once

#include <nlohmann/json.hpp>

namespace tavlo {

// Command arguments, results and records keep their keys in insertion order, so records reach
// the page with the key order their producers define.
//
// A record becomes JSON one way: a free `void to_json(json&, const Record&)` beside the record,
// which nlohmann finds by argument-dependent lookup, so `json(record)` and `{{"key", record}}`
// both work.
using json = nlohmann::ordered_json;

}  // namespace tavlo
