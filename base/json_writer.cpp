/*
 * Serialises a JSON value by walking objects and arrays itself and handing the leaves to a sink.
 * Strings and keys that is_plain accepts are copied between quotes; other leaves go through dump.
 * The walk is a template over the JSON type and the sink, so one put_value serves both key orders
 * and both outputs, a stream or a string.
 */
#include "base/json_writer.h"

#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tavlo {
namespace {

// True when dump would write the string between its quotes unchanged: no byte below 0x20, no
// quote or backslash, nothing from 0x80 up.
bool is_plain(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
#ifdef __SSE2__
    // Sixty-four bytes per test: the Base64 of a clip is megabytes long. Signed, bytes from 0x80
    // up are below the space too.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto special = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_cmplt_epi8(v, space),
                            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    // Only whole blocks are read here, so no load passes the end. With n = 100 one block covers
    // bytes 0 to 63 and the loop below checks the other 36.
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(i), special(i + 16)),
                                         _mm_or_si128(special(i + 32), special(i + 48)));
        // The mask holds the top bit of each of the 16 lanes, and a comparison sets a whole lane
        // to ones, so non-zero means at least one special byte among the 64.
        if (_mm_movemask_epi8(any) != 0) return false;
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// Small pieces gather in a buffer; long ones go straight to the stream, uncopied.
class StreamSink {
  public:
    explicit StreamSink(std::ostream& out) : out_(out) {}
    // The last pieces reach the stream only here, so the sink must be destroyed before the stream
    // is.
    ~StreamSink() { flush(); }
    void put(char c) { pending_.push_back(c); }
    void put(std::string_view text) {
        if (text.size() < kDirect) {
            pending_.append(text);
            // Only text triggers this check. Single characters just gather, so a long run of
            // brackets may grow the buffer past kDirect until the next text or the destructor.
            if (pending_.size() >= kDirect) flush();
            return;
        }
        // What is pending comes earlier in the output, so it must go out before the direct write.
        flush();
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

  private:
    static constexpr size_t kDirect = 4096;
    void flush() {
        out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        pending_.clear();
    }
    std::ostream& out_;
    std::string pending_;
};

class StringSink {
  public:
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char c) { out_.push_back(c); }
    void put(std::string_view text) { out_.append(text); }

  private:
    std::string& out_;
};

template <typename Json, typename Sink>
void put_dumped(Sink& sink, const Json& value) {
    // The indent of -1 means compact, `false` leaves non-ASCII text unescaped, and `replace` turns
    // invalid UTF-8 into U+FFFD where the default handler would throw.
    sink.put(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

template <typename Json, typename Sink>
void put_key(Sink& sink, const typename Json::object_t::key_type& key) {
    if (is_plain(key)) {
        sink.put('"');
        sink.put(std::string_view(key));
        sink.put('"');
    } else {
        // Wrapping the key in a JSON string value lets dump add the quotes and escapes.
        put_dumped(sink, Json(key));
    }
}

template <typename Json, typename Sink>
void put_value(Sink& sink, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            sink.put('{');
            bool first = true;
            // Members come in the container's own order: insertion order for ordered_json,
            // ascending keys for nlohmann::json.
            for (const auto& [key, member] :
                 value.template get_ref<const typename Json::object_t&>()) {
                if (!first) sink.put(',');
                first = false;
                // Json is spelled out because it cannot be deduced from the nested key_type.
                put_key<Json>(sink, key);
                sink.put(':');
                // Recurses once per nesting level, so stack use grows with the depth of the value.
                put_value(sink, member);
            }
            sink.put('}');
            return;
        }
        case Json::value_t::array: {
            sink.put('[');
            bool first = true;
            for (const auto& element : value.template get_ref<const typename Json::array_t&>()) {
                if (!first) sink.put(',');
                first = false;
                put_value(sink, element);
            }
            sink.put(']');
            return;
        }
        case Json::value_t::string: {
            const auto& text = value.template get_ref<const typename Json::string_t&>();
            if (is_plain(text)) {
                sink.put('"');
                sink.put(std::string_view(text));
                sink.put('"');
                return;
            }
            // A string that needs escaping leaves the switch and is dumped whole below, as
            // numbers, booleans, null and binary values are.
            break;
        }
        default:
            break;
    }
    put_dumped(sink, value);
}

template <typename Json>
void write_to_stream(std::ostream& out, const Json& value) {
    StreamSink sink(out);
    put_value(sink, value);
}

template <typename Json>
std::string write_to_string(const Json& value) {
    std::string text;
    StringSink sink(text);
    put_value(sink, value);
    return text;
}

}  // namespace

void write_compact_json(std::ostream& out, const nlohmann::ordered_json& value) {
    write_to_stream(out, value);
}
void write_compact_json(std::ostream& out, const nlohmann::json& value) {
    write_to_stream(out, value);
}
std::string compact_json(const nlohmann::ordered_json& value) { return write_to_string(value); }
std::string compact_json(const nlohmann::json& value) { return write_to_string(value); }

}  // namespace tavlo
