#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numkern.h"
#include "reference_models.h"
#include "test_support.h"

namespace {

using nktest::bits;

TEST(CalculateG, SingleElementReadsOnlyAAndS) {
    // b .. h are null: element 0 must not touch them.
    const double a = 3.0;
    double g[2] = {0.0, nktest::sentinel()};
    calculate_g(&a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, g, 1, 0.1);
    EXPECT_SAME_BITS(0.1 * 3.0, g[0]);
    EXPECT_EQ(bits(nktest::sentinel()), bits(g[1]));
}

TEST(CalculateG, NonPositiveCountWritesNothing) {
    for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
        calculate_g(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, n, 1.0);
    }
}

TEST(CalculateG, ElementZeroIgnoresAllButA) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> a{2.0, 1.0}, rest{nan, 1.0};
    std::vector<double> g(2);
    calculate_g(a.data(), rest.data(), rest.data(), rest.data(), rest.data(), rest.data(),
                rest.data(), g.data(), 2, -0.5);
    EXPECT_SAME_BITS(-1.0, g[0]);
    EXPECT_SAME_BITS(3.0, g[1]);  // ((1 * 1) + 1) * (1 * 1) + (1 * 1) * 1
}

TEST(CalculateG, ZeroHLeavesTheTripleProduct) {
    nktest::Rng rng(11);
    const int32_t n = 9;
    auto a = rng.wide(n), b = rng.wide(n), c = rng.wide(n), d = rng.wide(n), e = rng.wide(n),
         f = rng.wide(n);
    std::vector<double> h(n, 0.0), g(n);
    calculate_g(a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), h.data(), g.data(),
                n, 1.0);
    for (std::size_t i = 1; i < g.size(); ++i) EXPECT_SAME_BITS((c[i] * d[i]) * a[i], g[i]) << i;
}

TEST(CalculateG, EveryLengthAndAlignmentMatchesTheModel) {
    // Lengths cover every tail of 2-, 4- and 8-wide loops; offsets move each
    // array by a different number of elements so alignments differ.
    nktest::Rng rng(2024);
    for (int32_t n = 1; n <= 70; ++n) {
        for (std::size_t shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE("n=" + std::to_string(n) + " shift=" + std::to_string(shift));
            const auto len = static_cast<std::size_t>(n) + 8;
            std::array<std::vector<double>, 7> in;
            std::array<const double *, 7> p{};
            for (std::size_t k = 0; k < in.size(); ++k) {
                in[k] = rng.wide(len);
                p[k] = in[k].data() + (shift + k) % 4;
            }
            const double s = rng.wide();
            std::vector<double> got(len, nktest::sentinel()), want(len, nktest::sentinel());
            calculate_g(p[0], p[1], p[2], p[3], p[4], p[5], p[6], got.data() + shift, n, s);
            reference::calculate_g(p[0], p[1], p[2], p[3], p[4], p[5], p[6], want.data() + shift,
                                   n, s);
            EXPECT_SAME_ARRAYS(want, got);
        }
    }
}

TEST(CalculateG, OverlapWithAnyInputFollowsIncreasingOrder) {
    // g placed on input k, exactly or shifted either way by up to two steps
    // of the widest vector loop (two vectors of four), inside one shared
    // buffer: the result must be what the one-at-a-time definition produces
    // on that same memory. Lengths reach the aligned loops (64 and more).
    nktest::Rng rng(77);
    for (int32_t n : {1, 2, 3, 5, 8, 13, 33, 64, 101}) {
        for (std::size_t k = 0; k < 7; ++k) {
            for (int shift = -16; shift <= 16; ++shift) {
                SCOPED_TRACE("n=" + std::to_string(n) + " input=" + std::string(1, "abcdefh"[k]) +
                             " shift=" + std::to_string(shift));
                const std::size_t slot = static_cast<std::size_t>(n) + 40;
                std::vector<double> got = rng.wide(slot * 7);
                std::vector<double> want = got;
                const auto run = [&](std::vector<double> &mem, auto kernel) {
                    std::array<const double *, 7> p{};
                    for (std::size_t j = 0; j < 7; ++j) p[j] = mem.data() + j * slot + 20;
                    double *g = mem.data() + k * slot + 20 + shift;
                    kernel(p[0], p[1], p[2], p[3], p[4], p[5], p[6], g, n, 1.5);
                };
                run(got, calculate_g);
                run(want, reference::calculate_g);
                EXPECT_SAME_ARRAYS(want, got);
            }
        }
    }
}

TEST(CalculateG, SeveralInputsOnGAtOnce) {
    // Inputs on g itself, just after it and far before it mixed with one
    // just before it, in one buffer, at lengths below and above the aligned
    // loops.
    nktest::Rng rng(78);
    const std::array<std::array<int, 7>, 4> layouts{{
        {0, 0, 0, 0, 0, 0, 0},        // every input is g
        {0, 3, 1, 0, 7, 2, 0},        // on g and after it
        {-9, -16, 0, 5, -30, 0, 2},   // a step or more before, on and after
        {0, 0, -1, 0, 0, 0, 0},       // one just before: one at a time
    }};
    for (int32_t n : {7, 40, 130}) {
        for (std::size_t l = 0; l < layouts.size(); ++l) {
            SCOPED_TRACE("n=" + std::to_string(n) + " layout=" + std::to_string(l));
            std::vector<double> got = rng.wide(static_cast<std::size_t>(n) + 80);
            std::vector<double> want = got;
            const auto run = [&](std::vector<double> &mem, auto kernel) {
                double *g = mem.data() + 40;
                std::array<const double *, 7> p{};
                for (std::size_t j = 0; j < 7; ++j) p[j] = g + layouts[l][j];
                kernel(p[0], p[1], p[2], p[3], p[4], p[5], p[6], g, n, -0.75);
            };
            run(got, calculate_g);
            run(want, reference::calculate_g);
            EXPECT_SAME_ARRAYS(want, got);
        }
    }
}

TEST(CalculateG, SpecialValuesPropagate) {
    // Raw bit patterns (subnormals, infinities, NaNs) at every position of a
    // vectorised run, against the model.
    nktest::Rng rng(31337);
    const int32_t n = 41;
    std::array<std::vector<double>, 7> in;
    for (auto &v : in) {
        v.resize(n);
        for (double &x : v) x = rng.raw();
    }
    const double s = rng.raw();
    std::vector<double> got(n), want(n);
    calculate_g(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                in[5].data(), in[6].data(), got.data(), n, s);
    reference::calculate_g(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                           in[5].data(), in[6].data(), want.data(), n, s);
    EXPECT_SAME_ARRAYS(want, got);
}

}  // namespace
