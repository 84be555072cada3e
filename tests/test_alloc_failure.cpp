// The solver's use of the C allocator, observed by interposing malloc and
// free in this executable: one allocation of n doubles per call, released
// before returning; none for n < 1; and NaN in every element of x, with no
// access through a null pointer, when the allocation fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "numkern.h"
#include "test_support.h"

extern "C" void *__libc_malloc(std::size_t size);
extern "C" void __libc_free(void *ptr);

namespace {

struct AllocProbe {
    bool armed = false;  // record and possibly fail only inside a test call
    bool fail = false;
    int mallocs = 0;
    int frees = 0;
    std::size_t size = 0;
    void *given = nullptr;
    void *freed = nullptr;
};
AllocProbe probe;

void solve_with_probe(int32_t n, bool fail, std::vector<double> &x) {
    std::vector<double> lower(8, 1.0), diag(8, 4.0), upper(8, 1.0), rhs(8, 6.0);
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    probe = AllocProbe{};
    probe.fail = fail;
    probe.armed = true;
    solve_tridiagonal(&m, rhs.data(), x.data(), n);
    probe.armed = false;
}

TEST(SolveTridiagonalAllocation, OneScratchOfNDoublesFreedBeforeReturn) {
    std::vector<double> x(8);
    solve_with_probe(7, false, x);
    EXPECT_EQ(1, probe.mallocs);
    EXPECT_EQ(7 * sizeof(double), probe.size);
    EXPECT_EQ(1, probe.frees);
    EXPECT_EQ(probe.given, probe.freed);
}

TEST(SolveTridiagonalAllocation, NoAllocationForEmptySystems) {
    std::vector<double> x(8, nktest::sentinel());
    for (int32_t n : {0, -4}) {
        solve_with_probe(n, false, x);
        EXPECT_EQ(0, probe.mallocs);
        EXPECT_EQ(0, probe.frees);
    }
    for (double v : x) EXPECT_EQ(nktest::bits(nktest::sentinel()), nktest::bits(v));
}

TEST(SolveTridiagonalAllocation, FailedAllocationFillsXWithNaN) {
    for (int32_t n : {1, 2, 7}) {
        SCOPED_TRACE(n);
        std::vector<double> x(8, 123.0);
        solve_with_probe(n, true, x);
        EXPECT_EQ(1, probe.mallocs);
        EXPECT_EQ(0, probe.frees);
        for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(x[static_cast<std::size_t>(i)])) << i;
        for (std::size_t i = static_cast<std::size_t>(n); i < x.size(); ++i) EXPECT_EQ(123.0, x[i]);
    }
}

}  // namespace

// The interposed allocator: it records and, when asked, fails the calls made
// while a test has armed the probe, and passes every other call through.
extern "C" void *malloc(std::size_t size) {
    if (!probe.armed) return __libc_malloc(size);
    ++probe.mallocs;
    probe.size = size;
    probe.given = probe.fail ? nullptr : __libc_malloc(size);
    return probe.given;
}

extern "C" void free(void *ptr) {
    if (probe.armed && ptr != nullptr) {
        ++probe.frees;
        probe.freed = ptr;
    }
    __libc_free(ptr);
}
