#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tavlo {

// Large command replies, held for the page to take in pieces. The web view copies a reply
// into the page and turns it into a string on the page's thread in one go: 8 MiB of an
// attachment's Base64 held that thread for longer than a frame many times over. In pieces, the
// page draws between them.
class ReplyParts {
  public:
    static constexpr std::size_t kPartBytes = 1 << 20;
    // Replies whose pieces the page has not all taken (a page reloaded halfway never will):
    // beyond this many, the oldest goes.
    static constexpr std::size_t kMaxHeld = 4;

    struct Handle {
        uint64_t id;
        std::size_t count;
    };

    explicit ReplyParts(std::size_t part_bytes = kPartBytes) : part_bytes_(part_bytes) {}

    std::size_t part_bytes() const { return part_bytes_; }

    // Holds `text` (UTF-8), cut into pieces of at most part_bytes() that end between
    // characters, so that each piece is text of its own.
    Handle hold(std::string text);

    // Piece `index` of reply `id`. The pieces are taken in order; the last lets the reply go.
    std::expected<std::string, std::string> take(uint64_t id, std::size_t index);

    std::size_t held() const { return held_.size(); }

  private:
    struct Held {
        std::string text;
        std::vector<std::size_t> cuts;  // piece i is [cuts[i], cuts[i + 1])
    };

    std::size_t part_bytes_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Held> held_;
};

}  // namespace tavlo
