// The host's floating-point environment: loading and calling the library
// leave the control bits alone (no fast-math start-up code, no flush to
// zero), and what a host that flushes subnormals itself gets.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cfenv>
#include <cmath>
#include <vector>

#include "numkern.h"
#include "test_support.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

namespace {

constexpr unsigned kStatusBits = 0x3F;  // sticky exception flags, set by any arithmetic
constexpr unsigned kFlushBits = 0x8040; // flush-to-zero and denormals-are-zero

unsigned control_bits() { return _mm_getcsr() & ~kStatusBits; }

struct Library {
    void *handle = dlopen(NUMKERN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <class Fn>
    Fn get(const char *name) { return reinterpret_cast<Fn>(dlsym(handle, name)); }
};

// Exercises all three kernels, with infinities and NaNs among the values.
void call_everything(Library &lib) {
    auto solve = lib.get<decltype(&solve_tridiagonal)>("solve_tridiagonal");
    auto delay = lib.get<decltype(&delay_line)>("delay_line");
    auto g = lib.get<decltype(&calculate_g)>("calculate_g");
    std::vector<double> v{1.0, 0.0, INFINITY, NAN, 1e-310, -3.0, 1e300, 2.0}, out(8);
    const tridiagonal_matrix m{v.data(), v.data(), v.data()};
    solve(&m, v.data(), out.data(), 8);
    const std::vector<int32_t> p0{0, 1}, p1{1, 2}, p2{2, 3}, p3{3, 4};
    delay(v.data(), p0.data(), p1.data(), p2.data(), p3.data(), v.data(), out.data(), 2, 2);
    g(v.data(), v.data(), v.data(), v.data(), v.data(), v.data(), v.data(), out.data(), 8, 0.5);
}

TEST(FloatingPointEnvironment, LoadingAndCallingLeaveControlBitsAlone) {
    const unsigned before = control_bits();
    const int rounding = std::fegetround();
    Library lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    EXPECT_EQ(before, control_bits()) << "loading changed MXCSR";
    call_everything(lib);
    EXPECT_EQ(before, control_bits()) << "a call changed MXCSR";
    EXPECT_EQ(rounding, std::fegetround());

    // A host's own settings survive a call too.
    std::fesetround(FE_UPWARD);
    call_everything(lib);
    EXPECT_EQ(FE_UPWARD, std::fegetround());
    std::fesetround(rounding);
}

TEST(FloatingPointEnvironment, FlushToZeroHostGetsZeroForSubnormals) {
    // The promised bits assume no flush to zero. A host that sets FTZ and
    // DAZ gets zero wherever an input or a result is subnormal; results
    // that involve no subnormal are unchanged.
    Library lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    auto g = lib.get<decltype(&calculate_g)>("calculate_g");
    // g[0] = 1 * 2^-1060; g[1] = ((1 * 1) + 0) * (1 * 1) + (1 * 1) * 1.5;
    // g[2] = ((1 * 1) + 0) * (0 * 0) + (2^-450 * 1) * 2^-600.
    const std::vector<double> a{0x1p-1060, 1.5, 0x1p-600}, c{1.0, 1.0, 0x1p-450},
        h{1.0, 1.0, 0.0}, one(3, 1.0), zero(3, 0.0);
    const auto run = [&] {
        std::vector<double> out(3);
        g(a.data(), zero.data(), c.data(), one.data(), one.data(), one.data(), h.data(),
          out.data(), 3, 1.0);
        return out;
    };
    const std::vector<double> normal = run();
    EXPECT_SAME_BITS(0x1p-1060, normal[0]);
    EXPECT_SAME_BITS(2.5, normal[1]);
    EXPECT_SAME_BITS(0x1p-1050, normal[2]);

    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | kFlushBits);
    const std::vector<double> flushed = run();
    _mm_setcsr(saved);
    EXPECT_SAME_BITS(0.0, flushed[0]);    // subnormal input read as zero
    EXPECT_SAME_BITS(2.5, flushed[1]);    // no subnormal involved: same bits
    EXPECT_SAME_BITS(0.0, flushed[2]);    // subnormal result flushed to zero
}

}  // namespace
#endif
