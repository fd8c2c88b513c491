#pragma once

#include <cstddef>
#include <string>

namespace tavlo {

// An empty string with room for at least `capacity` characters, laid out so that Linux can back
// a big one with 2 MiB pages instead of 4 KiB ones. A fresh 4 KiB page costs a fault each, and
// faults are slow in virtual machines: filling 8 MiB of them costs more than Base64-encoding
// 6 MiB. The capacity may exceed the request by up to 2 MiB, which is never touched. Elsewhere,
// or when the kernel declines, it is an ordinary reserved string.
std::string string_with_huge_page_capacity(size_t capacity);

}  // namespace tavlo
