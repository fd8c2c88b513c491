#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavlo {

// The shape of an engine message, bounded before the parser builds it: a parsed value costs
// up to about 80 bytes per byte of text for the worst shapes ("[{},{},…]", or a deep "[[[…"),
// so the text's size alone does not bound the memory. Real messages are a few levels deep and
// hold a few hundred values.
inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr size_t kMaxJsonValues = 1'000'000;

// Why `text` would build a value deeper or larger than the bounds above, or nothing. Counts
// only brackets and commas outside strings: for text the parser accepts that is exactly the
// depth it builds (and an upper bound of its values), and for any other text it bounds what the
// parser builds before it stops.
std::optional<std::string> json_shape_error(std::string_view text);

// Parses one engine message, refusing text beyond the bounds above before parsing it. The
// error quotes at most a few hundred bytes of the input.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}  // namespace tavlo
