#include "base/huge_page_string.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavlo {
namespace {

// Whatever the kernel does with the hint, the string is empty, holds the capacity asked for and
// fills to it without moving.
TEST(HugePageString, EmptyWithTheCapacityAskedFor) {
    for (size_t capacity : {size_t{0}, size_t{100}, (size_t{2} << 20) - 1, size_t{2} << 20,
                            (size_t{8} << 20) + 1, size_t{8} << 20}) {
        SCOPED_TRACE(capacity);
        std::string text = string_with_huge_page_capacity(capacity);
        EXPECT_TRUE(text.empty());
        ASSERT_GE(text.capacity(), capacity);
        const char* before = text.data();
        text.resize_and_overwrite(capacity, [](char* p, size_t n) {
            std::memset(p, 'x', n);
            return n;
        });
        EXPECT_EQ(text.data(), before);
        EXPECT_EQ(text.size(), capacity);
        EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
        EXPECT_EQ(text.c_str()[capacity], '\0');
    }
}

}  // namespace
}  // namespace tavlo
