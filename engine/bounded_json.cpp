#include "engine/bounded_json.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/text_excerpt.h"

namespace tavlo {

std::optional<std::string> json_shape_error(std::string_view text) {
    size_t depth = 0;
    size_t values = 1;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
            case '"': {
                // Strings are most of a large message: jump to the closing quote, one not
                // preceded by an odd run of backslashes.
                const char* q = p + 1;
                for (;;) {
                    q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
                    if (q == nullptr) return std::nullopt;  // unterminated: the parser says so
                    size_t backslashes = 0;
                    for (const char* b = q - 1; b > p && *b == '\\'; --b) ++backslashes;
                    if (backslashes % 2 == 0) break;
                    ++q;
                }
                p = q;
                break;
            }
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) {
                    return fmt::format("nested deeper than {} levels", kMaxJsonDepth);
                }
                [[fallthrough]];
            case ',':
                if (++values > kMaxJsonValues) {
                    return fmt::format("more than {} values", kMaxJsonValues);
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text) {
    if (auto shape = json_shape_error(text)) return std::unexpected(std::move(*shape));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The parser's message quotes the token it stopped at, which may be the whole input.
        return std::unexpected(excerpt(e.what()));
    }
}

}  // namespace tavlo
