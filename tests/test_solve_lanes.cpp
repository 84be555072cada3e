// The batched solver of numkern::batch against one library call per system,
// bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "numkern.h"
#include "numkern_lanes.hpp"
#include "test_support.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How a batch lies in memory: which diagonals all systems share (stride 0),
// whether x is rhs, and how many doubles of padding follow each system's
// rows (filled with sentinels, which must survive).
struct Layout {
    const char *name;
    bool shared_lower, shared_diag, shared_upper;
    bool in_place;
    std::size_t pad;
};

constexpr Layout kLayouts[] = {
    {"own diagonals", false, false, false, false, 0},
    {"shared diagonals", true, true, true, false, 0},
    {"in place, padded rows", false, false, false, true, 3},
    {"shared diagonals, in place", true, true, true, true, 1},
    {"only diag shared, padded rows", false, true, false, false, 5},
};

struct Batch {
    std::size_t count, n, stride;
    Layout layout;
    // One stack per input; a shared diagonal holds a single row.
    std::vector<double> lower, diag, upper, rhs, x;

    Batch(std::size_t count_, std::size_t n_, const Layout &l)
        : count(count_), n(n_), stride(n_ + l.pad), layout(l) {
        auto stack = [&](bool shared) {
            return std::vector<double>(shared ? n : count * stride, nktest::sentinel());
        };
        lower = stack(l.shared_lower);
        diag = stack(l.shared_diag);
        upper = stack(l.shared_upper);
        rhs = stack(false);
        x = stack(false);
    }
    bool shared(const std::vector<double> &v) const {
        return (&v == &lower && layout.shared_lower) || (&v == &diag && layout.shared_diag) ||
               (&v == &upper && layout.shared_upper);
    }
    std::ptrdiff_t stride_of(const std::vector<double> &v) const {
        return shared(v) ? 0 : static_cast<std::ptrdiff_t>(stride);
    }
    // Element i of system k of a stack (its shared row when stride 0).
    double &at(std::vector<double> &v, std::size_t k, std::size_t i) {
        return v[static_cast<std::size_t>(stride_of(v)) * k + i];
    }

    // Diagonally dominant rows from a fixed seed, so that most solutions are
    // finite and the bits of every operation matter.
    void fill(uint64_t seed) {
        nktest::Rng rng(seed);
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!layout.shared_lower || k == 0) at(lower, k, i) = rng.wide();
                if (!layout.shared_upper || k == 0) at(upper, k, i) = rng.wide();
                if (!layout.shared_diag || k == 0) {
                    const double sign = rng.below(2) ? 1.0 : -1.0;
                    at(diag, k, i) = sign * (9.0 + rng.unit());
                }
                at(rhs, k, i) = rng.wide();
            }
        }
    }

    // Each system solved by one call of the library, on its own copies.
    std::vector<double> expected() {
        std::vector<double> all;
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<double> l(n), d(n), u(n), b(n), out(n);
            for (std::size_t i = 0; i < n; ++i) {
                l[i] = at(lower, k, i), d[i] = at(diag, k, i), u[i] = at(upper, k, i);
                b[i] = at(rhs, k, i);
            }
            const tridiagonal_matrix m{l.data(), d.data(), u.data()};
            solve_tridiagonal(&m, b.data(), out.data(), static_cast<int32_t>(n));
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }

    // Runs the batched solver; returns every system's solution, then checks
    // that the padding and the inputs it may not write are untouched.
    std::vector<double> solve() {
        const std::vector<double> before_rhs = rhs;
        std::vector<double> &out = layout.in_place ? rhs : x;
        auto in = [&](const std::vector<double> &v) {
            return numkern::rows<const double>{v.data(), count, n, stride_of(v)};
        };
        numkern::solve_tridiagonal_lanes(in(lower), in(diag), in(upper), in(rhs),
                                         {out.data(), count, n, stride_of(out)},
                                         &::solve_tridiagonal);
        std::vector<double> all;
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) all.push_back(at(out, k, i));
            for (std::size_t i = n; i < stride; ++i) {
                EXPECT_EQ(nktest::bits(nktest::sentinel()), nktest::bits(at(out, k, i)))
                    << "padding after system " << k << " written";
            }
        }
        if (!layout.in_place) {
            EXPECT_SAME_ARRAYS(before_rhs, rhs);
        }
        return all;
    }
};

std::string trace(std::size_t count, std::size_t n, const Layout &l) {
    return std::string(l.name) + ", " + std::to_string(count) + " systems of " +
           std::to_string(n) + " rows";
}

TEST(SolveLanes, LaneCountOfThisBuild) {
    // Four per AVX register where the build targets AVX (NUMKERN_NATIVE, or
    // -march in the user's flags, which this test shares), else two.
#if defined(NUMKERN_EXPECT_LANES)
    EXPECT_EQ(NUMKERN_EXPECT_LANES, numkern::solve_tridiagonal_lane_count());
#elif defined(__AVX__)
    EXPECT_EQ(4, numkern::solve_tridiagonal_lane_count());
#else
    EXPECT_EQ(2, numkern::solve_tridiagonal_lane_count());
#endif
}

// Every batch size up to three registers of lanes and one more (so full
// registers, a leftover system solved alone, and fewer registers than the
// solver keeps in flight), then sizes around several chunks of registers;
// row counts that exercise the first row alone, a partial block of rows,
// long sweeps, and the longest systems the lanes take and one row more.
TEST(SolveLanes, EachSystemHasTheLibrarysBits) {
    const std::size_t lanes = static_cast<std::size_t>(numkern::solve_tridiagonal_lane_count());
    std::vector<std::size_t> counts;
    for (std::size_t c = 1; c <= 3 * lanes + 1; ++c) counts.push_back(c);
    for (std::size_t c : {31u, 32u, 33u, 63u, 64u, 65u, 70u, 135u}) counts.push_back(c);
    for (const Layout &layout : kLayouts) {
        for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 33u, 1001u, 4096u, 4097u}) {
            for (std::size_t count : counts) {
                if ((n > 100 && count > 40) || (n > 2000 && count > 3 * lanes + 1)) continue;
                SCOPED_TRACE(trace(count, n, layout));
                Batch b(count, n, layout);
                b.fill(1000 * n + count);
                const std::vector<double> want = b.expected();
                EXPECT_SAME_ARRAYS(want, b.solve());
            }
        }
    }
}

// Infinities, NaNs, zeros and subnormals scattered through every input, and
// zero pivots in some systems (first row and later rows): the lanes carry
// them exactly as one call would, and a non-finite system leaves its
// neighbours in the other lanes alone.
TEST(SolveLanes, SpecialValuesStayInTheirOwnSystem) {
    const double specials[] = {kInf, -kInf, kNaN, 0.0, -0.0, 0x1p-1060, -0x1p-1030, 1e308};
    const std::size_t lanes = static_cast<std::size_t>(numkern::solve_tridiagonal_lane_count());
    for (const Layout &layout : kLayouts) {
        for (std::size_t n : {1u, 2u, 6u, 37u}) {
            const std::size_t count = 8 * lanes + 1;
            SCOPED_TRACE(trace(count, n, layout));
            Batch b(count, n, layout);
            b.fill(77 + n);
            nktest::Rng rng(5 + n);
            for (int hit = 0; hit < 24; ++hit) {
                const std::size_t k = rng.below(static_cast<uint32_t>(count));
                const std::size_t i = rng.below(static_cast<uint32_t>(n));
                std::vector<double> *inputs[] = {&b.lower, &b.diag, &b.upper, &b.rhs};
                b.at(*inputs[rng.below(4)], k, i) = specials[rng.below(8)];
            }
            // A zero first pivot in system 1, and row 1's pivot
            // diag[1] - w[0] * lower[1] = 1 - 1 * 1 = 0 in system 2 (or in
            // the shared diagonals).
            if (count > 2 && n > 1) {
                b.at(b.diag, 1, 0) = 0.0;
                b.at(b.diag, 2, 0) = 1.0, b.at(b.upper, 2, 0) = 1.0;
                b.at(b.lower, 2, 1) = 1.0, b.at(b.diag, 2, 1) = 1.0;
            }
            const std::vector<double> want = b.expected();
            EXPECT_SAME_ARRAYS(want, b.solve());
        }
    }
}

TEST(SolveLanes, NoRowsOrNoSystemsTouchNothing) {
    // Null data: any read or write would crash.
    const numkern::rows<const double> none{nullptr, 100, 0, 0};
    numkern::solve_tridiagonal_lanes(none, none, none, none, {nullptr, 100, 0, 0},
                                     &::solve_tridiagonal);
    const numkern::rows<const double> empty{nullptr, 0, 50, 0};
    numkern::solve_tridiagonal_lanes(empty, empty, empty, empty, {nullptr, 0, 50, 0},
                                     &::solve_tridiagonal);
}

}  // namespace
