// The factor of numkern::batch against one library call per system, bit for
// bit, and its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lane_table.h"
#include "numkern.h"
#include "numkern_factor.hpp"
#include "test_support.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using numkern::rows;

// Raw bits: the factor does the library's operations in its order, so even
// NaN payloads come out the same.
::testing::AssertionResult SameRawBits(const char *, const char *, const std::vector<double> &e,
                                       const std::vector<double> &a) {
    if (e.size() == a.size() && std::memcmp(e.data(), a.data(), e.size() * sizeof(double)) == 0) {
        return ::testing::AssertionSuccess();
    }
    for (std::size_t i = 0; i < std::min(e.size(), a.size()); ++i) {
        if (nktest::bits(e[i]) != nktest::bits(a[i])) {
            return ::testing::AssertionFailure() << "[" << i << "] expected " << nktest::hex(e[i])
                                                 << ", actual " << nktest::hex(a[i]);
        }
    }
    return ::testing::AssertionFailure() << "length " << a.size() << ", expected " << e.size();
}
#define EXPECT_RAW_BITS(e, a) EXPECT_PRED_FORMAT2(SameRawBits, e, a)

// A stack of systems in memory: each diagonal its own rows or one shared
// row, rows in reverse order (a negative stride), and x either rhs itself
// or a separate stack.
struct Layout {
    const char *name;
    bool shared_lower, shared_diag, shared_upper;
    bool in_place;
    bool reversed;
};

constexpr Layout kLayouts[] = {
    {"own diagonals", false, false, false, false, false},
    {"shared diagonals", true, true, true, false, false},
    {"shared diagonals, in place", true, true, true, true, false},
    {"only lower shared, reversed rows", true, false, false, false, true},
    {"only diag shared, in place, reversed", false, true, false, true, true},
};

struct Stack {
    std::size_t count, n;
    std::vector<double> data;
    bool shared, reversed;
    Stack(std::size_t count_, std::size_t n_, bool shared_, bool reversed_)
        : count(count_), n(n_), data((shared_ ? 1 : count_) * n_), shared(shared_),
          reversed(reversed_ && !shared_) {}
    double *row(std::size_t k) {
        if (shared) return data.data();
        return data.data() + (reversed ? count - 1 - k : k) * n;
    }
    template <class T>
    rows<T> as_rows() {
        const auto s = static_cast<std::ptrdiff_t>(n);
        return {row(0), count, n, shared ? 0 : (reversed ? -s : s)};
    }
};

// Diagonally dominant rows, or any values in (-4, 4) (wild values,
// overflow and zero pivots allowed: the factor must follow the library
// wherever it goes).
void fill(nktest::Rng &rng, Stack &s, double add) {
    for (double &v : s.data) v = rng.wide() + add;
}

TEST(Factor, SolvesEveryLayoutWithTheLibrarysBits) {
    nktest::Rng rng(17);
    for (const Layout &l : kLayouts) {
        for (std::size_t n : {1u, 2u, 3u, 17u, 1000u}) {
            for (std::size_t count : {1u, 3u, 13u, 70u}) {
                for (bool dominant : {true, false}) {
                    SCOPED_TRACE(std::string(l.name) + ", n " + std::to_string(n) + ", count " +
                                 std::to_string(count) + (dominant ? "" : ", any values"));
                    Stack lower(count, n, l.shared_lower, l.reversed);
                    Stack diag(count, n, l.shared_diag, l.reversed);
                    Stack upper(count, n, l.shared_upper, l.reversed);
                    Stack rhs(count, n, false, l.reversed);
                    fill(rng, lower, 0.0);
                    fill(rng, diag, dominant ? 9.0 : 0.0);
                    fill(rng, upper, 0.0);
                    fill(rng, rhs, 0.0);
                    std::vector<double> expected(count * n);
                    for (std::size_t k = 0; k < count; ++k) {
                        const tridiagonal_matrix m{lower.row(k), diag.row(k), upper.row(k)};
                        ::solve_tridiagonal(&m, rhs.row(k), expected.data() + k * n,
                                            static_cast<int32_t>(n));
                    }
                    const numkern::tridiagonal_factor factor(lower.as_rows<const double>(),
                                                             diag.as_rows<const double>(),
                                                             upper.as_rows<const double>(),
                                                             false);
                    Stack separate(count, n, false, l.reversed);
                    Stack &x = l.in_place ? rhs : separate;
                    factor.solve(rhs.as_rows<const double>(), x.as_rows<double>());
                    std::vector<double> actual(count * n);
                    for (std::size_t k = 0; k < count; ++k) {
                        std::memcpy(actual.data() + k * n, x.row(k), n * sizeof(double));
                    }
                    EXPECT_RAW_BITS(expected, actual);
                }
            }
        }
    }
}

// One factor shared by a stack of right-hand sides, on several threads, and
// one right-hand side shared by a stack of factors.
TEST(Factor, BroadcastsAndSplitsOverWorkers) {
    nktest::Rng rng(4);
    const std::size_t n = 300, count = 97;
    const std::vector<double> lower = rng.wide(n), upper = rng.wide(n);
    std::vector<double> diag = rng.wide(n);
    for (double &d : diag) d += 9.0;
    std::vector<double> rhs = rng.wide(count * n), expected(count * n);
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    for (std::size_t k = 0; k < count; ++k) {
        ::solve_tridiagonal(&m, rhs.data() + k * n, expected.data() + k * n,
                            static_cast<int32_t>(n));
    }
    const numkern::tridiagonal_factor factor(lower, diag, upper);
    EXPECT_EQ(factor.count(), 1u);
    const auto s = static_cast<std::ptrdiff_t>(n);
    for (int workers : {1, 3, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        std::vector<double> x(count * n);
        factor.solve(rows<const double>{rhs.data(), count, n, s}, rows<double>{x.data(), count, n, s},
                     {numkern::workers{workers}, true});
        EXPECT_RAW_BITS(expected, x);
    }

    // A stack of the same matrix, against one shared right-hand side.
    std::vector<double> diags(count * n);
    for (std::size_t k = 0; k < count; ++k) std::memcpy(&diags[k * n], diag.data(), n * 8);
    const numkern::tridiagonal_factor stack(rows<const double>{lower.data(), count, n, 0},
                                            rows<const double>{diags.data(), count, n, s},
                                            rows<const double>{upper.data(), count, n, 0});
    std::vector<double> x(count * n), one(n);
    stack.solve(rows<const double>{rhs.data(), count, n, 0}, rows<double>{x.data(), count, n, s});
    factor.solve(std::span<const double>(rhs.data(), n), one);
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_EQ(std::memcmp(&x[k * n], one.data(), n * 8), 0) << "system " << k;
    }
}

// One factor shared by a stack whose systems go through vector lanes:
// counts and lengths around the lane width and its multiples and around
// the windows of 8 rows that the sweeps overlap with the next window's
// loads (or the last one's stores) from three on, rows padded apart or in
// reverse order, in place, and values that overflow, divide by zero and
// carry NaN payloads, which must come out as the library's.
TEST(Factor, SharedFactorLanesKeepTheLibrarysBits) {
    nktest::Rng rng(29);
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 16u, 23u, 24u, 25u, 64u}) {
        for (std::size_t count : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 31u, 32u, 33u, 47u, 70u}) {
            for (const int gap : {0, 3, -1}) {
                for (const bool in_place : {false, true}) {
                    for (const bool dominant : {true, false}) {
                        SCOPED_TRACE("n " + std::to_string(n) + ", count " +
                                     std::to_string(count) + ", gap " + std::to_string(gap) +
                                     (in_place ? ", in place" : "") +
                                     (dominant ? "" : ", any values"));
                        std::vector<double> lower = rng.wide(n), diag = rng.wide(n),
                                            upper = rng.wide(n);
                        if (dominant) {
                            for (double &d : diag) d += 9.0;
                        }
                        // Rows `span` apart: padded (gap 3), or in reverse order
                        // (gap -1: the stride is -(n + 1)).
                        const std::size_t span = n + static_cast<std::size_t>(gap < 0 ? 1 : gap);
                        const auto stride = static_cast<std::ptrdiff_t>(span) * (gap < 0 ? -1 : 1);
                        std::vector<double> rhs = rng.wide(count * span);
                        // A NaN payload in one system, which the library carries on.
                        rhs[(count / 2) * span + n / 2] = nktest::from_bits(0x7ff80000deadbeefull);
                        const std::size_t first = gap < 0 ? (count - 1) * span : 0;
                        std::vector<double> expected(count * n);
                        const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
                        for (std::size_t k = 0; k < count; ++k) {
                            const double *b = rhs.data() + static_cast<std::ptrdiff_t>(first) +
                                              static_cast<std::ptrdiff_t>(k) * stride;
                            ::solve_tridiagonal(&m, b, expected.data() + k * n,
                                                static_cast<int32_t>(n));
                        }
                        std::vector<double> separate(count * span);
                        double *out = (in_place ? rhs : separate).data() + first;
                        const numkern::tridiagonal_factor factor(lower, diag, upper, false);
                        factor.solve(rows<const double>{rhs.data() + first, count, n, stride},
                                     rows<double>{out, count, n, stride});
                        std::vector<double> actual(count * n);
                        for (std::size_t k = 0; k < count; ++k) {
                            std::memcpy(actual.data() + k * n, out + static_cast<std::ptrdiff_t>(k) * stride,
                                        n * sizeof(double));
                        }
                        EXPECT_RAW_BITS(expected, actual);
                    }
                }
            }
        }
    }
}

// Systems side by side (columns of a grid), against one library call per
// column: widths that leave vector tails and fall around the tiles that
// several workers take (32 columns), several blocks, rows further apart
// than the width (columns of a wider grid), in place, and 1, 3 or 8
// workers, which split the columns. Block 0 also goes through
// solve_factored as a stack of stride 1, as hosts hand grids over.
TEST(Factor, SolvesSystemsSideBySide) {
    nktest::Rng rng(9);
    // (Systems of more than 4,096 rows go in x itself over workers too.)
    struct Case {
        std::size_t n, width;
        int workers;
    };
    std::vector<Case> cases;
    for (std::size_t n : {1u, 2u, 19u, 300u}) {
        for (std::size_t width : {1u, 5u, 13u, 31u, 33u, 67u, 200u}) {
            for (int workers : {1, 3, 8}) cases.push_back({n, width, workers});
        }
    }
    cases.push_back({4100, 67, 3});
    cases.push_back({4100, 130, 8});
    for (const auto &[n, width, workers] : cases) {
        for (std::size_t gap : {0u, 5u}) {
            for (bool in_place : {false, true}) {
                SCOPED_TRACE("n " + std::to_string(n) + ", width " +
                             std::to_string(width) + ", gap " + std::to_string(gap) +
                             ", workers " + std::to_string(workers) +
                             (in_place ? ", in place" : ""));
                const std::size_t blocks = 3, step = width + gap;
                const std::size_t size = blocks * n * step;
                const std::vector<double> lower = rng.wide(n), upper = rng.wide(n);
                std::vector<double> diag = rng.wide(n), rhs = rng.wide(size);
                for (double &d : diag) d += 9.0;
                std::vector<double> m(n), w(n), column(n), solved(n);
                const auto s = static_cast<std::ptrdiff_t>(n);
                numkern::lanes_in_use().factor_rows(
                    {lower.data(), 1, n, 0}, {diag.data(), 1, n, 0},
                    {upper.data(), 1, n, 0}, {m.data(), 1, n, s}, {w.data(), 1, n, s});
                const tridiagonal_matrix t{lower.data(), diag.data(), upper.data()};
                // Between the columns (gap), x keeps what it held.
                std::vector<double> separate = rng.wide(size);
                std::vector<double> expected = in_place ? rhs : separate;
                for (std::size_t b = 0; b < blocks; ++b) {
                    for (std::size_t c = 0; c < width; ++c) {
                        for (std::size_t i = 0; i < n; ++i) {
                            column[i] = rhs[(b * n + i) * step + c];
                        }
                        ::solve_tridiagonal(&t, column.data(), solved.data(),
                                            static_cast<int32_t>(n));
                        for (std::size_t i = 0; i < n; ++i) {
                            expected[(b * n + i) * step + c] = solved[i];
                        }
                    }
                }
                const std::vector<double> original = rhs, original_x = separate;
                std::vector<double> &x = in_place ? rhs : separate;
                numkern::solve_factored_side_by_side(
                    lower.data(), m.data(), w.data(), rhs.data(), x.data(),
                    {blocks, n, width, gap == 0 ? 0 : step},
                    {numkern::workers{workers}, true});
                EXPECT_RAW_BITS(expected, x);
                // Block 0 as a stack: system k's element i at k + i * step.
                rhs = original;
                separate = original_x;
                const numkern::tridiagonal_factor factor(lower, diag, upper);
                factor.solve(rows<const double>{rhs.data(), width, n, 1,
                                                static_cast<std::ptrdiff_t>(step)},
                             rows<double>{x.data(), width, n, 1,
                                          static_cast<std::ptrdiff_t>(step)},
                             {numkern::workers{workers}, true});
                const auto block = static_cast<std::ptrdiff_t>(n * step);
                EXPECT_RAW_BITS(std::vector<double>(expected.begin(),
                                                    expected.begin() + block),
                                std::vector<double>(x.begin(), x.begin() + block));
            }
        }
    }
}

TEST(Factor, SideBySideNamesTheFailedSystemAndRow) {
    // Two blocks of three columns of 3 rows; l = -1e300 makes row 1 of a
    // column overflow where its rhs holds 1e300.
    const std::vector<double> lower{0, -1e300, 0}, m{1, 1, 1}, w{0, 0, 0};
    std::vector<double> rhs(18, 1.0), x(18);
    rhs[(1 * 3 + 0) * 3 + 2] = 1e300;  // block 1, row 0, column 2: system 5
    try {
        numkern::solve_factored_side_by_side(lower.data(), m.data(), w.data(), rhs.data(), x.data(),
                                             {2, 3, 3}, {numkern::workers{1}, true});
        FAIL() << "no error";
    } catch (const numkern::singular_error &e) {
        EXPECT_EQ(e.system(), 5u);
        EXPECT_EQ(e.row(), 1u);
    }
    rhs[(0 * 3 + 2) * 3 + 1] = kNaN;  // block 0, row 2, column 1: system 1
    try {
        numkern::solve_factored_side_by_side(lower.data(), m.data(), w.data(), rhs.data(), x.data(),
                                             {2, 3, 3}, {numkern::workers{1}, true});
        FAIL() << "no error";
    } catch (const numkern::non_finite_error &e) {
        EXPECT_NE(e.detail().find("system 1, element 2"), std::string::npos) << e.what();
    }
    // 512 columns of 16 rows in tiles over three workers, each tile's rhs
    // looked at by its own worker: the first non-finite system is named
    // whatever the workers, with an infinity in a later tile, and from a
    // later tile alone; in place or not.
    const std::vector<double> l16(16, 0.5), m16(16, 0.25), w16(16, 0.125);
    for (bool in_place : {false, true}) {
        for (int workers : {1, 3}) {
            for (std::size_t first : {std::size_t{100}, std::size_t{300}}) {
                std::vector<double> grid(16 * 512, 1.0), out(16 * 512);
                grid[9 * 512 + first] = kNaN;
                grid[3 * 512 + 450] = kInf;
                double *to = in_place ? grid.data() : out.data();
                try {
                    numkern::solve_factored_side_by_side(l16.data(), m16.data(), w16.data(),
                                                         grid.data(), to, {1, 16, 512},
                                                         {numkern::workers{workers}, true});
                    ADD_FAILURE() << "no error";
                } catch (const numkern::non_finite_error &e) {
                    const std::string want = "system " + std::to_string(first) + ", element 9";
                    EXPECT_NE(e.detail().find(want), std::string::npos)
                        << workers << " workers, in place " << in_place << ": " << e.what();
                }
            }
        }
    }
}

// The errors of a grid's columns in tiles over workers are those of the
// same systems stored one after the other (solved one system at a time):
// the same system, row and message, for a failure in the forward sweep, in
// the back substitution, both (the first system's counts), and a
// non-finite rhs after a failed system (the rhs counts); in place or not
// (the stack not in place: in place it names the row from the rhs that
// the solution has replaced).
TEST(Factor, SideBySideErrorsAreThoseOfTheStack) {
    constexpr std::size_t n = 16, width = 512;
    // x = rhs forward but at row 5, where a 1e300 in row 4 overflows;
    // the back substitution overflows at row 7 from a 1e10 in row 8.
    std::vector<double> lower(n, 0.0), m(n, 1.0), w(n, 0.0);
    lower[5] = -1e300;
    w[7] = -1e300;
    struct Case {
        const char *name;
        std::vector<std::pair<std::size_t, std::size_t>> forward, back, bad;  // (row, column)
    };
    const std::vector<Case> cases = {
        {"forward", {{4, 300}}, {}, {}},
        {"back", {}, {{8, 200}}, {}},
        {"back first", {{4, 300}}, {{8, 200}}, {}},
        {"forward first", {{4, 40}}, {{8, 200}}, {}},
        {"rhs after a failure", {{4, 40}}, {}, {{11, 450}}},
    };
    for (const Case &c : cases) {
        for (bool in_place : {false, true}) {
            for (int workers : {1, 3, 8}) {
                SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) +
                             (in_place ? ", in place" : ""));
                std::vector<double> grid(n * width, 1.0), out(n * width);
                for (const auto &[i, k] : c.forward) grid[i * width + k] = 1e300;
                for (const auto &[i, k] : c.back) grid[i * width + k] = 1e10;
                for (const auto &[i, k] : c.bad) grid[i * width + k] = kNaN;
                std::vector<double> stack(n * width), stack_out(n * width);
                for (std::size_t i = 0; i < n; ++i) {
                    for (std::size_t k = 0; k < width; ++k) stack[k * n + i] = grid[i * width + k];
                }
                auto what = [](auto &&solve) -> std::string {
                    try {
                        solve();
                    } catch (const numkern::singular_error &e) {
                        return "singular " + std::to_string(e.system()) + " " +
                               std::to_string(e.row()) + ": " + e.what();
                    } catch (const numkern::non_finite_error &e) {
                        return "non-finite " + std::to_string(e.system()) + ": " + e.what();
                    }
                    return "no error";
                };
                const auto shared = [&](const std::vector<double> &v) {
                    return rows<const double>{v.data(), width, n, 0};
                };
                const std::string want = what([&] {
                    numkern::solve_factored(shared(lower), shared(m), shared(w),
                                            {stack.data(), width, n, n},
                                            {stack_out.data(), width, n, n},
                                            {numkern::workers{1}, true});
                });
                const std::string got = what([&] {
                    numkern::solve_factored_side_by_side(lower.data(), m.data(), w.data(),
                                                         grid.data(),
                                                         in_place ? grid.data() : out.data(),
                                                         {1, n, width},
                                                         {numkern::workers{workers}, true});
                });
                EXPECT_NE(want, "no error");
                EXPECT_EQ(want, got);
            }
        }
    }
}

// Non-finite values propagate exactly as in the library when not refused.
TEST(Factor, PropagatesNonFiniteValuesLikeTheLibrary) {
    struct Case {
        const char *name;
        std::vector<double> lower, diag, upper, rhs;
    };
    const std::vector<Case> cases = {
        {"NaN in rhs", {0, 1, 1, 1}, {4, 4, 4, 4}, {1, 1, 1, 0}, {1, kNaN, 2, 3}},
        {"signalling NaN payload in rhs",
         {0, 1, 1, 1}, {4, 4, 4, 4}, {1, 1, 1, 0}, {1, nktest::from_bits(0x7ff0000000c0ffeeull), 2, 3}},
        {"infinity in diag", {0, 1, 1, 1}, {4, kInf, 4, 4}, {1, 1, 1, 0}, {1, 2, 2, 3}},
        {"NaN in lower", {0, 1, -kNaN, 1}, {4, 4, 4, 4}, {1, 1, 1, 0}, {1, 2, 2, 3}},
        {"zero first pivot", {0, 1, 1}, {0, 4, 4}, {1, 1, 0}, {1, 2, 3}},
        {"zero later pivot", {0, 1, 1}, {1, 1, 4}, {1, 1, 0}, {1, 2, 3}},
        {"overflow", {0, 1e300, 1e300}, {1e-300, 1, 1}, {1e300, 1e300, 0}, {1e300, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.diag.size();
        std::vector<double> expected(n), x(n);
        const tridiagonal_matrix m{c.lower.data(), c.diag.data(), c.upper.data()};
        ::solve_tridiagonal(&m, c.rhs.data(), expected.data(), static_cast<int32_t>(n));
        const numkern::tridiagonal_factor factor(c.lower, c.diag, c.upper, false);
        factor.solve(c.rhs, x);
        EXPECT_RAW_BITS(expected, x);
    }
}

TEST(Factor, RefusesWhatItCannotFactor) {
    const std::vector<double> lower{0, 1, 1}, upper{1, 1, 0};
    // System 1 of three has a zero pivot at row 1: 1 - 1 * 1.
    std::vector<double> diags{4, 4, 4, 1, 1, 4, 4, 4, 4};
    const rows<const double> lo{lower.data(), 3, 3, 0}, up{upper.data(), 3, 3, 0};
    try {
        numkern::tridiagonal_factor f(lo, rows<const double>{diags.data(), 3, 3, 3}, up);
        FAIL() << "no error";
    } catch (const numkern::singular_error &e) {
        EXPECT_EQ(e.system(), 1u);
        EXPECT_EQ(e.row(), 1u);
        EXPECT_NE(std::string(e.what()).find("zero pivot"), std::string::npos) << e.what();
    }
    diags[5] = kNaN;
    try {
        numkern::tridiagonal_factor f(lo, rows<const double>{diags.data(), 3, 3, 3}, up);
        FAIL() << "no error";
    } catch (const numkern::non_finite_error &e) {
        EXPECT_EQ(e.argument(), "diag");
        EXPECT_NE(e.detail().find("system 1, element 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(numkern::tridiagonal_factor(lower, std::vector<double>{4, 4}, upper),
                 numkern::argument_error);
}

TEST(Factor, SolveChecksItsArguments) {
    const std::vector<double> lower{0, 1, 1}, diag{4, 4, 4}, upper{1, 1, 0};
    const numkern::tridiagonal_factor f(lower, diag, upper);
    std::vector<double> rhs{1, kNaN, 2}, x(3), stack(9);
    EXPECT_THROW(f.solve(rhs, x, {numkern::workers{1}, true}), numkern::non_finite_error);
    EXPECT_THROW(f.solve(std::vector<double>(2), x), numkern::argument_error);
    EXPECT_THROW(f.solve(std::span<const double>(stack.data() + 1, 3),
                         std::span<double>(stack.data(), 3)),
                 numkern::argument_error);
    EXPECT_THROW(f.solve(rows<const double>{stack.data(), 3, 3, 3}, rows<double>{x.data(), 3, 3, 1}),
                 numkern::argument_error);
    // Finite inputs whose solution overflows in the forward sweep.
    const numkern::tridiagonal_factor big(std::vector<double>{0, -1e300},
                                          std::vector<double>{1, 1}, std::vector<double>{0, 0});
    try {
        big.solve(std::vector<double>{1e300, 0}, x = std::vector<double>(2),
                  {numkern::workers{1}, true});
        FAIL() << "no error";
    } catch (const numkern::singular_error &e) {
        EXPECT_EQ(e.row(), 1u);
    }
    // A factor of three systems solves three.
    const numkern::tridiagonal_factor three(rows<const double>{lower.data(), 3, 3, 0},
                                            rows<const double>{diag.data(), 3, 3, 0},
                                            rows<const double>{upper.data(), 3, 3, 0});
    EXPECT_THROW(three.solve(rows<const double>{stack.data(), 2, 3, 3},
                             rows<double>{stack.data(), 2, 3, 3}),
                 numkern::argument_error);
    // Strides no memory could hold are refused before any address is
    // computed from them, down to PTRDIFF_MIN, on both sides of the factor.
    std::vector<double> out(9);
    for (const std::ptrdiff_t stride : {PTRDIFF_MIN, PTRDIFF_MIN + 1, PTRDIFF_MAX, PTRDIFF_MAX / 4}) {
        SCOPED_TRACE(stride);
        EXPECT_THROW(three.solve(rows<const double>{stack.data(), 3, 3, 3},
                                 rows<double>{out.data(), 3, 3, stride}),
                     numkern::limit_error);
        EXPECT_THROW(three.solve(rows<const double>{stack.data(), 3, 3, stride},
                                 rows<double>{out.data(), 3, 3, 3}),
                     numkern::limit_error);
        EXPECT_THROW(numkern::tridiagonal_factor(rows<const double>{lower.data(), 3, 3, 0},
                                                 rows<const double>{stack.data(), 3, 3, stride},
                                                 rows<const double>{upper.data(), 3, 3, 0}),
                     numkern::limit_error);
    }
}

}  // namespace
