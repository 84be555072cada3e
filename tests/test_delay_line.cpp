#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "numkern.h"
#include "reference_models.h"
#include "test_support.h"

namespace {

using nktest::bits;

using reference::interpolate;

// The kernel on one line whose four samples sit at row positions 0..3 of a
// 4-element row.
double read_one(double ym1, double y0, double y1, double y2, double t) {
    const double row[] = {ym1, y0, y1, y2};
    const int32_t m1 = 0, p0 = 1, p1 = 2, p2 = 3;
    double out = nktest::sentinel();
    delay_line(row, &m1, &p0, &p1, &p2, &t, &out, 4, 1);
    return out;
}

TEST(DelayLine, ExactValuesAtKnownPoints) {
    struct Row { const char *name; double ym1, y0, y1, y2, t, expected; };
    const Row rows[] = {
        // At t = 0 the result is y0 itself.
        {"t=0", 0.7, -1.3, 2.9, 0.1, 0.0, -1.3},
        {"t=0 large", -1e300, 3e-310, 1e300, -1e300, 0.0, 3e-310},
        // At t = 1, y0 + (y1 - y0) in double arithmetic (not always y1).
        {"t=1", 0.3, 3.0, 0.7, 5.0, 1.0, 0x1.6666666666668p-1},
        // A straight line is reproduced exactly.
        {"line", -1.0, 0.0, 1.0, 2.0, 0.5, 0.5},
        // Squares of -1..2 at t = 0.5: 0.25 - 5e-8 because K is 0.1666667;
        // with 1/6 this would be exactly 0.25.
        {"squares", 1.0, 0.0, 1.0, 4.0, 0.5, 0x1.fffff94a03594p-3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_SAME_BITS(r.expected, read_one(r.ym1, r.y0, r.y1, r.y2, r.t));
        EXPECT_SAME_BITS(r.expected, interpolate(r.ym1, r.y0, r.y1, r.y2, r.t)) << "the model";
    }
    EXPECT_NE(bits(0x1.6666666666668p-1), bits(0.7)) << "the t=1 row must tell y0 + (y1 - y0) from y1";
}

TEST(DelayLine, NonPositiveCountReadsAndWritesNothing) {
    for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
        delay_line(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4, n);
    }
}

TEST(DelayLine, ReadsOnlyTheNamedSamples) {
    // Every unnamed element is NaN, so reading one poisons the result.
    // Positions are scattered and out of order, as on circular rows.
    const int32_t stride = 10, n = 5;
    std::vector<double> buffer(stride * n, std::numeric_limits<double>::quiet_NaN());
    const std::vector<int32_t> m1{9, 0, 3, 7, 2}, p0{0, 5, 2, 8, 2}, p1{1, 9, 6, 9, 4},
        p2{2, 3, 1, 0, 2};
    const std::vector<double> frac{0.25, 0.5, 0.125, 0.75, 0.375};
    nktest::Rng rng(5);
    for (int32_t i = 0; i < n; ++i) {
        for (const auto *pos : {&m1, &p0, &p1, &p2}) {
            buffer[static_cast<std::size_t>(i * stride + (*pos)[static_cast<std::size_t>(i)])] = rng.wide();
        }
    }
    std::vector<double> out(n), want(n);
    delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
               out.data(), stride, n);
    reference::delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
                          want.data(), stride, n);
    EXPECT_SAME_ARRAYS(want, out);
}

TEST(DelayLine, StrideZeroReadsEveryLineFromTheStart) {
    const std::vector<double> row{1.5, -2.0, 0.25, 8.0, 3.0};
    const std::vector<int32_t> m1{0, 1, 0}, p0{1, 2, 1}, p1{2, 3, 2}, p2{3, 4, 3};
    const std::vector<double> frac{0.3, 0.6, 0.9};
    std::vector<double> out(3);
    delay_line(row.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
               out.data(), 0, 3);
    EXPECT_SAME_BITS(interpolate(1.5, -2.0, 0.25, 8.0, 0.3), out[0]);
    EXPECT_SAME_BITS(interpolate(-2.0, 0.25, 8.0, 3.0, 0.6), out[1]);
    EXPECT_SAME_BITS(interpolate(1.5, -2.0, 0.25, 8.0, 0.9), out[2]);
}

TEST(DelayLine, IndexArithmeticWrapsIn32Bits) {
    // stride = INT32_MAX: line 1's base is 2^31 - 1 and line 2's wraps to -2.
    // Row-relative indices that bring each element index back into an
    // 8-element buffer: only 32-bit wrapping arithmetic lands on them.
    const int32_t big = std::numeric_limits<int32_t>::max();
    std::vector<double> buffer(8);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<double>(i * i);
    const std::vector<int32_t> m1{0, 1 - big, 2 + 3}, p0{1, 2 - big, 2 + 4},
        p1{2, 3 - big, 2 + 5}, p2{3, 4 - big, 2 + 6};
    const std::vector<double> frac{0.5, 0.5, 0.5};
    std::vector<double> out(3);
    delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
               out.data(), big, 3);
    EXPECT_SAME_BITS(interpolate(0, 1, 4, 9, 0.5), out[0]);
    EXPECT_SAME_BITS(interpolate(1, 4, 9, 16, 0.5), out[1]);
    EXPECT_SAME_BITS(interpolate(9, 16, 25, 36, 0.5), out[2]);
}

TEST(DelayLine, EveryLineCountAndStrideSignMatchesOneLineAtATime) {
    // Line counts cover every tail of the several-lines-at-a-time loop; a
    // negative stride walks the rows downwards from indices that start high.
    nktest::Rng rng(404);
    for (int32_t stride : {8, 13, -8}) {
        for (int32_t n = 1; n <= 19; ++n) {
            SCOPED_TRACE("stride=" + std::to_string(stride) + " n=" + std::to_string(n));
            const int32_t rows = n + 1;
            std::vector<double> buffer = rng.wide(static_cast<std::size_t>(rows * 13 + 8));
            const int32_t shift = stride < 0 ? -stride * (n - 1) : 0;  // keeps indices >= 0
            const auto lines = static_cast<std::size_t>(n);
            std::vector<int32_t> m1(lines), p0(lines), p1(lines), p2(lines);
            std::vector<double> frac(lines), out(lines + 1, nktest::sentinel());
            for (int32_t i = 0; i < n; ++i) {
                const auto k = static_cast<std::size_t>(i);
                m1[k] = shift + static_cast<int32_t>(rng.below(8));
                p0[k] = shift + static_cast<int32_t>(rng.below(8));
                p1[k] = shift + static_cast<int32_t>(rng.below(8));
                p2[k] = shift + static_cast<int32_t>(rng.below(8));
                frac[k] = rng.unit();
            }
            delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
                       out.data(), stride, n);
            std::vector<double> want(lines + 1, nktest::sentinel());
            reference::delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(),
                                  frac.data(), want.data(), stride, n);
            EXPECT_SAME_ARRAYS(want, out);
        }
    }
}

TEST(DelayLine, ElementIndexWrapsBelowTheBottomOfInt32) {
    // stride = INT32_MIN puts line 1's base at -2^31; an index of
    // -2^31 + k then sums to k - 2^32, which 32-bit arithmetic wraps to k.
    const int32_t low = std::numeric_limits<int32_t>::min();
    const std::vector<double> buffer{0, 1, 4, 9, 16, 25, 36, 49};
    const std::vector<int32_t> m1{0, low + 3}, p0{1, low + 4}, p1{2, low + 5}, p2{3, low + 6};
    const std::vector<double> frac{0.5, 0.5};
    std::vector<double> out(2);
    delay_line(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
               out.data(), low, 2);
    EXPECT_SAME_BITS(interpolate(0, 1, 4, 9, 0.5), out[0]);
    EXPECT_SAME_BITS(interpolate(9, 16, 25, 36, 0.5), out[1]);
}

}  // namespace
