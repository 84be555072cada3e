// Element addressing of the delay-line read, kept apart so that it can be
// tested on its own near the limits of 32-bit arithmetic.
#ifndef NUMKERN_DELAY_INDEX_H
#define NUMKERN_DELAY_INDEX_H

#include <cstddef>
#include <cstdint>

namespace numkern_detail {

// Row base plus row-relative index in 32-bit two's-complement arithmetic.
// Unsigned addition wraps by definition; the conversion back to int32_t is
// modular on every compiler this library supports (and defined so by C++20).
inline std::ptrdiff_t wrapped_index(uint32_t base, int32_t pos) {
    return static_cast<int32_t>(base + static_cast<uint32_t>(pos));
}

// True when every row base 0, stride, ..., (n - 1) * stride stays inside
// [0, 2^31). The 32-bit sum of such a base and an index then differs from
// the exact sum only when the exact sum reaches 2^31, where the wrapped
// index is negative and no valid call reads, so plain pointer arithmetic
// addresses the same elements.
inline bool row_bases_fit(int32_t stride, int32_t n) {
    return stride >= 0 && static_cast<int64_t>(n - 1) * stride <= INT32_MAX;
}

}  // namespace numkern_detail

#endif
