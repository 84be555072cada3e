// The delay read's element addressing near the top of 32-bit range, tested
// directly: no 16 GiB buffer needed, and clean under UBSan.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "delay_index.h"
#include "test_support.h"

namespace {

using numkern_detail::row_bases_fit;
using numkern_detail::wrapped_index;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(DelayIndex, WrapsModulo2To32) {
    struct Row { uint32_t base; int32_t pos; std::ptrdiff_t expected; };
    const Row rows[] = {
        {uint32_t{kMax}, 0, kMax},
        {uint32_t{kMax} - 5, 5, kMax},
        {uint32_t{kMax}, 1, kMin},                  // one past the top wraps to the bottom
        {uint32_t{kMax}, kMin + 1, 0},
        {0xFFFFFFFEu, 2, 0},                         // a row base that wrapped to -2
        {0x80000000u, -1, kMax},                     // base -2^31, one below wraps to the top
        {0x80000000u, kMax, -1},
        {1000u, -1000, 0},
        {uint32_t{kMax} - 3, kMax, -5},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.expected, wrapped_index(r.base, r.pos)) << r.base << " + " << r.pos;
    }
}

TEST(DelayIndex, DirectAddressingOnlyWhenEveryRowBaseFits) {
    struct Row { int32_t stride, n; bool fits; };
    const Row rows[] = {
        {kMax, 1, true},  {kMax, 2, true},  {kMax, 3, false}, {0, kMax, true},
        {1, kMax, true},  {2, (1 << 30) + 1, false}, {2, 1 << 30, true},
        {-1, 1, false},   {-1, 2, false},   {kMin, 1, false}, {1024, 2097152, true},
        {1024, 2097153, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.fits, row_bases_fit(r.stride, r.n)) << r.stride << " x " << r.n;
    }
}

TEST(DelayIndex, DirectSumEqualsWrappedSumForEveryReadableElement) {
    // With a row base in [0, 2^31) and a wrapped index that a valid call may
    // read (non-negative), the exact 64-bit sum is the same index.
    nktest::Rng rng(2147483647);
    for (int k = 0; k < 200000; ++k) {
        const uint32_t base = static_cast<uint32_t>(rng.next()) & 0x7FFFFFFFu;
        const auto pos = static_cast<int32_t>(static_cast<uint32_t>(rng.next()));
        const std::ptrdiff_t wrapped = wrapped_index(base, pos);
        if (wrapped < 0) continue;
        ASSERT_EQ(static_cast<int64_t>(base) + pos, wrapped) << base << " + " << pos;
    }
}

}  // namespace
