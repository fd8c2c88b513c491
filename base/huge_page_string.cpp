#include "base/huge_page_string.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavlo {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kSmallTail = 64 * 1024;
#if defined(__linux__) && !defined(MADV_COLLAPSE)
constexpr int MADV_COLLAPSE = 25;  // Linux 6.1; older C libraries lack the name
#endif

uintptr_t round_down(uintptr_t value, size_t unit) { return value & ~(uintptr_t{unit} - 1); }
uintptr_t round_up(uintptr_t value, size_t unit) { return round_down(value + unit - 1, unit); }

}  // namespace

std::string string_with_huge_page_capacity(size_t capacity) {
    std::string text;
#if defined(__linux__)
    if (capacity >= kHugePage) {
        // glibc's malloc gives a request this big a mapping of its own, a few bytes longer than
        // asked for and rounded up to whole pages; the kernel puts a mapping whose length is a
        // multiple of 2 MiB on a 2 MiB boundary. Asking for `kSlack` less than such a length
        // makes both hold. Every step is a hint: a different allocator or kernel only costs speed.
        constexpr size_t kSlack = 64;
        text.reserve(round_up(capacity + kSlack, kHugePage) - kSlack);
        const auto data = reinterpret_cast<uintptr_t>(text.data());
        const uintptr_t begin = round_down(data, kPage);
        // The 2 MiB page that would hold only the last few bytes (the terminator of a string
        // whose size is a multiple of 2 MiB) costs more to clear than those few small pages.
        const uintptr_t used_end = data + capacity + 1;
        uintptr_t end = used_end - round_down(used_end, kHugePage) < kSmallTail
                            ? round_down(used_end, kHugePage)
                            : round_up(used_end, kHugePage);
        // Never past the pages of this buffer.
        end = std::min(end, round_up(data + text.capacity() + 1, kPage));
        auto* first = reinterpret_cast<void*>(begin);
        if (end > begin && ::madvise(first, end - begin, MADV_HUGEPAGE) == 0 &&
            begin % kHugePage == 0 && end - begin >= kHugePage) {
            // malloc already wrote its header into the first page, so that 2 MiB is made of
            // small pages unless it is collapsed into a huge one now, while it holds one page.
            ::madvise(first, kHugePage, MADV_COLLAPSE);
        }
        return text;
    }
#endif
    text.reserve(capacity);
    return text;
}

}  // namespace tavlo
