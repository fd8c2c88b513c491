/*
 * Cuts a reply into pieces by recording byte offsets when it is held, and copies a piece out only
 * when it is taken. The handle from hold carries the id and the number of pieces that take
 * accepts.
 */
#include "shell/reply_parts.h"

#include <algorithm>
#include <utility>

namespace tavlo {

ReplyParts::Handle ReplyParts::hold(std::string text) {
    Held held;
    held.cuts.push_back(0);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + part_bytes_);
        std::size_t back = end;
        // Steps back over UTF-8 continuation bytes to the start of a character. With pieces of 8
        // bytes, "abcdefg€xyz" would be cut at 8, inside the euro sign, so the cut moves to 7 and
        // the cuts are 0, 7 and 13.
        while (back > at && back < text.size() &&
               (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
            --back;
        // Only text that is not UTF-8 has no character start within a whole piece.
        if (back > at) end = back;
        held.cuts.push_back(end);
        at = end;
    }
    // Two equal cuts make one piece of length zero, so even an empty reply has a last piece whose
    // taking lets it go.
    if (held.cuts.size() == 1) held.cuts.push_back(0);  // empty text: one empty piece
    held.text = std::move(text);
    const Handle handle{next_id_++, held.cuts.size() - 1};
    // Ids only grow and the map is sorted by them, so begin() is the oldest reply.
    held_.emplace(handle.id, std::move(held));
    while (held_.size() > kMaxHeld) held_.erase(held_.begin());
    return handle;
}

std::expected<std::string, std::string> ReplyParts::take(uint64_t id, std::size_t index) {
    const auto it = held_.find(id);
    if (it == held_.end())
        return std::unexpected("reply " + std::to_string(id) + " is no longer held");
    const auto& cuts = it->second.cuts;
    const std::size_t count = cuts.size() - 1;
    if (index >= count)
        return std::unexpected("reply " + std::to_string(id) + " has " + std::to_string(count) +
                               " pieces, not a piece " + std::to_string(index));
    std::string piece = it->second.text.substr(cuts[index], cuts[index + 1] - cuts[index]);
    // Depends on the index alone: asking for the last piece first would drop the others untaken.
    if (index + 1 == count) held_.erase(it);
    return piece;
}

}  // namespace tavlo
