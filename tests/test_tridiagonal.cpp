/*
 * Checks solve_tridiagonal against exact answers, a reference model, a residual bound and
 * degenerate input. A System owns the four arrays of one problem and lends pointers to them
 * through matrix(). Tests write a small System by hand or draw one from a seed with
 * dominant_system, then usually call solve, which writes to a fresh vector and leaves the System
 * as it was. In-place and empty-size calls go to the solver directly. Comparisons are bit for bit
 * except in the residual and zero-pivot tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numkern.h"
#include "reference_models.h"
#include "test_support.h"

namespace {

using nktest::bits;

struct System {
    std::vector<double> lower, diag, upper, rhs;
    // The returned struct points into the vectors, so this System must outlive it and must not be
    // resized while it is in use.
    tridiagonal_matrix matrix() const { return {lower.data(), diag.data(), upper.data()}; }
    int32_t n() const { return static_cast<int32_t>(diag.size()); }
};

// Strictly diagonally dominant, so elimination without pivoting is stable.
System dominant_system(std::size_t n, uint64_t seed) {
    nktest::Rng rng(seed);
    // Braced initialisers run left to right, so a seed fixes which draws go to lower, upper and
    // rhs. diag waits because it depends on the first two.
    System s{rng.wide(n), {}, rng.wide(n), rng.wide(n)};
    s.diag.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double sign = rng.below(2) ? 1.0 : -1.0;
        // The margin over the off-diagonal magnitudes lies in [0.5, 1.5): lower 2 and upper -3
        // give a magnitude from 5.5 to 6.5. Random signs exercise negative pivots as well.
        s.diag[i] = sign * (std::fabs(s.lower[i]) + std::fabs(s.upper[i]) + 0.5 + rng.unit());
    }
    return s;
}

std::vector<double> solve(const System &s) {
    std::vector<double> x(s.diag.size());
    const tridiagonal_matrix m = s.matrix();
    solve_tridiagonal(&m, s.rhs.data(), x.data(), s.n());
    return x;
}

TEST(SolveTridiagonal, SingleRowMultipliesByTheReciprocal) {
    // 3 * (1.0 / 10) is one unit in the last place above 3 / 10: a direct
    // quotient gives the other value.
    System s{{123.0}, {10.0}, {-7.0}, {3.0}};
    const double x = solve(s)[0];
    EXPECT_SAME_BITS(0x1.3333333333334p-2, x);
    EXPECT_NE(bits(3.0 / 10.0), bits(x));
}

TEST(SolveTridiagonal, UnusedCornersHaveNoEffect) {
    // lower[0] and upper[n-1] lie outside the matrix: any value, even a NaN
    // or an infinity, leaves the solution (1, 1, 1, 1) exact.
    const double corners[] = {0.0, 1.0, -1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double lower0 : corners) {
        for (double upper3 : corners) {
            SCOPED_TRACE(nktest::hex(lower0) + " / " + nktest::hex(upper3));
            System s{{lower0, 1, 1, 1}, {4, 4, 4, 4}, {1, 1, 1, upper3}, {5, 6, 6, 5}};
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_SAME_ARRAYS((std::vector<double>{1, 1, 1, 1}), solve(s));
        }
    }
}

TEST(SolveTridiagonal, SeparateAndInPlaceMatchTheModel) {
    // Size 1 has no off-diagonal entries inside the matrix, 2 has only end rows, and 3 is the
    // first with an interior row.
    for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 1001u}) {
        SCOPED_TRACE(n);
        const System s = dominant_system(n, 1000 + n);
        std::vector<double> want(n);
        reference::solve_tridiagonal(s.lower.data(), s.diag.data(), s.upper.data(), s.rhs.data(),
                                     want.data(), s.n());
        EXPECT_SAME_ARRAYS(want, solve(s));
        // The right-hand side is overwritten by the solution here, so a copy is passed and s.rhs
        // stays intact.
        std::vector<double> in_place = s.rhs;
        const tridiagonal_matrix m = s.matrix();
        solve_tridiagonal(&m, in_place.data(), in_place.data(), s.n());
        EXPECT_SAME_ARRAYS(want, in_place);
    }
}

TEST(SolveTridiagonal, SolvesTheSystemToRoundingError) {
    // Scale-free residual |rhs - T x| / (|T| |x| eps n), infinity norms: a
    // wrong recurrence that still rounds consistently fails this.
    for (std::size_t n : {2u, 5u, 100u, 10000u}) {
        SCOPED_TRACE(n);
        const System s = dominant_system(n, 7 + n);
        const std::vector<double> x = solve(s);
        double residual = 0, t_norm = 0, x_norm = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The cast comes before the multiplication, so where long double is wider than double
            // the check adds less rounding of its own to the residual.
            long double row = s.diag[i] * static_cast<long double>(x[i]);
            double row_norm = std::fabs(s.diag[i]);
            if (i > 0) {
                row += s.lower[i] * static_cast<long double>(x[i - 1]);
                row_norm += std::fabs(s.lower[i]);
            }
            if (i + 1 < n) {
                row += s.upper[i] * static_cast<long double>(x[i + 1]);
                row_norm += std::fabs(s.upper[i]);
            }
            residual = std::max(residual, static_cast<double>(std::fabs(s.rhs[i] - row)));
            t_norm = std::max(t_norm, row_norm);
            x_norm = std::max(x_norm, std::fabs(x[i]));
        }
        const double eps = std::numeric_limits<double>::epsilon();
        // For n = 100 the bound allows a residual of about 8.9e-14 times the two norms.
        EXPECT_LT(residual / (t_norm * x_norm * eps * static_cast<double>(n)), 4.0);
    }
}

TEST(SolveTridiagonal, ZeroPivotGivesNonFiniteValuesAndReturns) {
    struct Row { const char *name; System s; };
    const Row rows[] = {
        {"first pivot", {{0, 1, 1}, {0, 4, 4}, {1, 1, 0}, {1, 2, 3}}},
        // Row 1's pivot 1 - 1 * 1 is zero.
        {"later pivot", {{0, 1, 1}, {1, 1, 4}, {1, 1, 0}, {1, 2, 3}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<double> x = solve(row.s);
        // All three entries must be non-finite, including x[0] in the later-pivot case, whose own
        // pivot is 1: back substitution has to carry the bad value up to it.
        EXPECT_TRUE(std::none_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
            << nktest::hex(x[0]) << " " << nktest::hex(x[1]) << " " << nktest::hex(x[2]);
    }
}

TEST(SolveTridiagonal, NonPositiveSizeTouchesNothing) {
    // Null arrays: any read or write would crash.
    for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
        solve_tridiagonal(nullptr, nullptr, nullptr, n);
    }
    double x = nktest::sentinel();
    const double one = 1.0;
    const tridiagonal_matrix m{&one, &one, &one};
    solve_tridiagonal(&m, &one, &x, 0);
    // The sentinel is a NaN, so == on the doubles would fail even if x were untouched, and
    // EXPECT_SAME_BITS would accept any other NaN. Comparing the raw bits avoids both.
    EXPECT_EQ(bits(nktest::sentinel()), bits(x));
}

}  // namespace
