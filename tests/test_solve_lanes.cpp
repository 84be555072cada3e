// The batched solver of numkern::batch against one library call per system,
// bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "lane_table.h"
#include "numkern.h"
#include "numkern_batch.hpp"
#include "numkern_lanes.hpp"
#include "test_support.h"

namespace {

// The lanes under test: one copy by name where the test is built for it
// (NUMKERN_TEST_COPY), else the copy that the public functions pick.
const numkern::lane_table &lanes_under_test() { return numkern::lanes_in_use(); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How one stack lies in memory: element i of system k at
// origin + k * stride + i * step of its storage.
enum class Kind {
    rows,          // systems one after the other, then `pad` doubles
    interleaved,   // element i of every system together, then `pad` doubles
    shared,        // one row for every system (stride 0)
    reversed,      // rows from the end backwards (stride and step negative)
    reversed_columns,  // interleaved, both steps negative
    constant,      // one value per system (step 0; inputs only)
    spaced,        // every other element, systems three doubles apart
};

// A batch's layout: each input's kind and x's, whether x is rhs, and the
// padding after each row (or each interleaved row of elements), filled
// with sentinels that must survive.
struct Layout {
    const char *name;
    Kind lower, diag, upper, rhs, x;
    bool in_place;
    std::size_t pad;
};

constexpr Layout kLayouts[] = {
    {"own diagonals", Kind::rows, Kind::rows, Kind::rows, Kind::rows, Kind::rows, false, 0},
    {"shared diagonals", Kind::shared, Kind::shared, Kind::shared, Kind::rows, Kind::rows, false,
     0},
    {"in place, padded rows", Kind::rows, Kind::rows, Kind::rows, Kind::rows, Kind::rows, true, 3},
    {"shared diagonals, in place", Kind::shared, Kind::shared, Kind::shared, Kind::rows,
     Kind::rows, true, 1},
    {"only diag shared, padded rows", Kind::rows, Kind::shared, Kind::rows, Kind::rows,
     Kind::rows, false, 5},
    {"interleaved", Kind::interleaved, Kind::interleaved, Kind::interleaved, Kind::interleaved,
     Kind::interleaved, false, 0},
    {"interleaved, in place, padded", Kind::interleaved, Kind::interleaved, Kind::interleaved,
     Kind::interleaved, Kind::interleaved, true, 3},
    {"interleaved rhs, shared diagonals", Kind::shared, Kind::shared, Kind::shared,
     Kind::interleaved, Kind::interleaved, false, 1},
    {"interleaved inputs, x in rows", Kind::interleaved, Kind::interleaved, Kind::interleaved,
     Kind::interleaved, Kind::rows, false, 2},
    {"rows in, interleaved x", Kind::rows, Kind::rows, Kind::rows, Kind::rows, Kind::interleaved,
     false, 0},
    {"reversed, in place", Kind::reversed, Kind::reversed_columns, Kind::reversed,
     Kind::reversed, Kind::reversed, true, 1},
    {"reversed interleaved", Kind::reversed_columns, Kind::reversed_columns,
     Kind::reversed_columns, Kind::reversed_columns, Kind::reversed_columns, false, 0},
    {"constant rows, spaced x", Kind::constant, Kind::rows, Kind::constant, Kind::spaced,
     Kind::spaced, false, 0},
    {"mixed", Kind::spaced, Kind::interleaved, Kind::shared, Kind::reversed, Kind::interleaved,
     false, 2},
};

struct Stack {
    std::vector<double> store;
    std::ptrdiff_t origin = 0, stride = 0, step = 0;

    Stack(Kind kind, std::size_t count, std::size_t n, std::size_t pad) {
        const auto c = static_cast<std::ptrdiff_t>(count), r = static_cast<std::ptrdiff_t>(n);
        const auto p = static_cast<std::ptrdiff_t>(pad);
        switch (kind) {
        case Kind::rows: stride = r + p, step = 1; break;
        case Kind::interleaved: stride = 1, step = c + p; break;
        case Kind::shared: stride = 0, step = 1; break;
        case Kind::reversed: stride = -(r + p), step = -1; break;
        case Kind::reversed_columns: stride = -1, step = -(c + p); break;
        case Kind::constant: stride = 1, step = 0; break;
        case Kind::spaced: stride = 3, step = 3 * c + 1; break;
        }
        auto reach = [](std::ptrdiff_t s, std::ptrdiff_t m) { return s * (m - 1); };
        const std::ptrdiff_t lo = std::min<std::ptrdiff_t>(0, reach(stride, c)) +
                                  std::min<std::ptrdiff_t>(0, reach(step, r));
        const std::ptrdiff_t hi = std::max<std::ptrdiff_t>(0, reach(stride, c)) +
                                  std::max<std::ptrdiff_t>(0, reach(step, r));
        origin = -lo;
        store.assign(static_cast<std::size_t>(hi - lo + 1 + p), nktest::sentinel());
    }
    std::size_t index(std::size_t k, std::size_t i) const {
        return static_cast<std::size_t>(origin + static_cast<std::ptrdiff_t>(k) * stride +
                                        static_cast<std::ptrdiff_t>(i) * step);
    }
    double &at(std::size_t k, std::size_t i) { return store[index(k, i)]; }
};

struct Batch {
    std::size_t count, n;
    Layout layout;
    Stack lower, diag, upper, rhs, x_own;

    Batch(std::size_t count_, std::size_t n_, const Layout &l)
        : count(count_), n(n_), layout(l), lower(l.lower, count_, n_, l.pad),
          diag(l.diag, count_, n_, l.pad), upper(l.upper, count_, n_, l.pad),
          rhs(l.rhs, count_, n_, l.pad), x_own(l.x, count_, n_, l.pad) {}
    Stack &x() { return layout.in_place ? rhs : x_own; }
    numkern::rows<const double> in(const Stack &s) const {
        return {s.store.data() + s.origin, count, n, s.stride, s.step};
    }
    numkern::rows<double> out(Stack &s) const {
        return {s.store.data() + s.origin, count, n, s.stride, s.step};
    }

    // Diagonally dominant rows from a fixed seed, so that most solutions are
    // finite and the bits of every operation matter. A shared or constant
    // stack keeps the last value written to each of its elements.
    void fill(uint64_t seed) {
        nktest::Rng rng(seed);
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                lower.at(k, i) = rng.wide();
                upper.at(k, i) = rng.wide();
                const double sign = rng.below(2) ? 1.0 : -1.0;
                diag.at(k, i) = sign * (9.0 + rng.unit());
                rhs.at(k, i) = rng.wide();
            }
        }
    }
    Stack &input(uint32_t a) {
        Stack *all[] = {&lower, &diag, &upper, &rhs};
        return *all[a];
    }

    // Each system solved by one call of the library, on its own copies.
    std::vector<double> expected() {
        std::vector<double> all;
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<double> l(n), d(n), u(n), b(n), out(n);
            for (std::size_t i = 0; i < n; ++i) {
                l[i] = lower.at(k, i), d[i] = diag.at(k, i), u[i] = upper.at(k, i);
                b[i] = rhs.at(k, i);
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
        const std::vector<double> before_rhs = rhs.store;
        std::vector<bool> written(x().store.size());
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) written[x().index(k, i)] = true;
        }
        const std::vector<double> before_x = x().store;
        lanes_under_test().solve(in(lower), in(diag), in(upper), in(rhs), out(x()),
                                         &::solve_tridiagonal);
        std::vector<double> all;
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) all.push_back(x().at(k, i));
        }
        for (std::size_t j = 0; j < written.size(); ++j) {
            if (!written[j]) {
                EXPECT_EQ(nktest::bits(before_x[j]), nktest::bits(x().store[j]))
                    << "element " << j << " of x's storage, outside every system, written";
            }
        }
        if (!layout.in_place) {
            EXPECT_SAME_ARRAYS(before_rhs, rhs.store);
        }
        return all;
    }
};

std::string trace(std::size_t count, std::size_t n, const Layout &l) {
    return std::string(l.name) + ", " + std::to_string(count) + " systems of " +
           std::to_string(n) + " rows";
}

// Bit for bit, NaN payloads and signs included.
::testing::AssertionResult IdenticalBits(const char *, const char *,
                                         const std::vector<double> &expected,
                                         const std::vector<double> &actual) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "length " << actual.size();
    }
    std::size_t wrong = 0;
    auto failure = ::testing::AssertionFailure();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (nktest::bits(expected[i]) != nktest::bits(actual[i]) && wrong++ < 5) {
            failure << "[" << i << "] expected " << nktest::hex(expected[i]) << ", actual "
                    << nktest::hex(actual[i]) << "\n";
        }
    }
    if (wrong == 0) return ::testing::AssertionSuccess();
    return failure << wrong << " of " << expected.size() << " elements differ";
}

TEST(SolveLanes, LaneCountOfThisBuild) {
    // Four per AVX register where the build targets AVX (NUMKERN_NATIVE, or
    // -march in the user's flags, which this test shares), or where the
    // library picks its AVX2 copy on a processor with AVX2; else two.
#if defined(NUMKERN_EXPECT_LANES)
    EXPECT_EQ(NUMKERN_EXPECT_LANES, lanes_under_test().lane_count);
#elif defined(__AVX__)
    EXPECT_EQ(4, lanes_under_test().lane_count);
#elif defined(NUMKERN_EXPECT_DISPATCH)
    EXPECT_EQ(__builtin_cpu_supports("avx2") ? 4 : 2, lanes_under_test().lane_count);
#else
    EXPECT_EQ(2, lanes_under_test().lane_count);
#endif
    // The public functions run the processor's copy.
    EXPECT_EQ(numkern::lanes_for_this_cpu().lane_count, numkern::solve_tridiagonal_lane_count());
}

// Every batch size up to three registers of lanes and one more (so full
// registers, a leftover system solved alone, and fewer registers than the
// solver keeps in flight), then sizes around several chunks of registers;
// row counts that exercise the first row alone, a partial block of rows,
// long sweeps, and long systems (all four remainders of a block of four
// rows).
TEST(SolveLanes, EachSystemHasTheLibrarysBits) {
    const std::size_t lanes = static_cast<std::size_t>(lanes_under_test().lane_count);
    std::vector<std::size_t> counts;
    for (std::size_t c = 1; c <= 3 * lanes + 1; ++c) counts.push_back(c);
    for (std::size_t c : {31u, 32u, 33u, 63u, 64u, 65u, 70u, 135u}) counts.push_back(c);
    for (const Layout &layout : kLayouts) {
        for (std::size_t n :
             {1u, 2u, 3u, 4u, 5u, 7u, 33u, 1001u, 1024u, 4096u, 4097u, 4098u, 4099u}) {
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

// Systems stored in rows go through the stage 16 rows at a time, whole
// windows by their own code and the last, shorter one by the general
// code, in chunks of 16 systems (12 with two lanes): row counts just
// under, at and over whole windows (the first window alone, the last one
// whole or one row long), system counts around a chunk and a register of
// lanes, with a few NaNs and infinities so that some systems of a chunk
// are solved again.
TEST(SolveLanes, SystemsInRowsAroundWholeWindows) {
    const std::size_t lanes = static_cast<std::size_t>(lanes_under_test().lane_count);
    const double specials[] = {kInf, -kNaN, kNaN, 0.0};
    const std::size_t counts[] = {lanes + 1, 11, 12, 13, 15, 16, 17, 33, 47};
    for (const Layout &layout : kLayouts) {
        for (std::size_t n : {15u, 16u, 17u, 32u, 48u, 49u}) {
            for (std::size_t count : counts) {
                SCOPED_TRACE(trace(count, n, layout));
                Batch b(count, n, layout);
                b.fill(100 * n + count);
                nktest::Rng rng(n + count);
                for (int hit = 0; hit < 2; ++hit) {
                    b.input(rng.below(4)).at(rng.below(static_cast<uint32_t>(count)),
                                             rng.below(static_cast<uint32_t>(n))) =
                        specials[rng.below(4)];
                }
                const std::vector<double> want = b.expected();
                EXPECT_PRED_FORMAT2(IdenticalBits, want, b.solve());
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
    const std::size_t lanes = static_cast<std::size_t>(lanes_under_test().lane_count);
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
                b.input(rng.below(4)).at(k, i) = specials[rng.below(8)];
            }
            // A zero first pivot in system 1, and row 1's pivot
            // diag[1] - w[0] * lower[1] = 1 - 1 * 1 = 0 in system 2 (or in
            // the shared diagonals).
            if (count > 2 && n > 1) {
                b.diag.at(1, 0) = 0.0;
                b.diag.at(2, 0) = 1.0, b.upper.at(2, 0) = 1.0;
                b.lower.at(2, 1) = 1.0, b.diag.at(2, 1) = 1.0;
            }
            const std::vector<double> want = b.expected();
            EXPECT_SAME_ARRAYS(want, b.solve());
        }
    }
}

// NaNs of random payloads and signs, quiet and signalling, and infinities
// all through the four inputs, so that many operations meet two NaNs:
// every solution has exactly the library's bits, whichever operand's NaN
// the library's compiled code passes on, for every number of systems left
// over after the full registers.
TEST(SolveLanes, NaNsHaveTheLibrarysPayloadsAndSigns) {
    const uint32_t lanes = static_cast<uint32_t>(lanes_under_test().lane_count);
    for (const Layout &layout : kLayouts) {
        for (std::size_t n : {1u, 2u, 5u, 19u}) {
            for (uint32_t left = 0; left < lanes; ++left) {
                const std::size_t count = 9 * lanes + left;
                SCOPED_TRACE(trace(count, n, layout));
                Batch b(count, n, layout);
                b.fill(31 * n + left);
                nktest::Rng rng(n + 100 * left);
                for (uint32_t a = 0; a < 4; ++a) {
                    for (std::size_t k = 0; k < count; ++k) {
                        for (std::size_t i = 0; i < n; ++i) {
                            const uint32_t pick = rng.below(16);
                            const uint64_t sign = rng.next() & (uint64_t{1} << 63);
                            if (pick < 5) {
                                const uint64_t payload = rng.next() & ((uint64_t{1} << 52) - 1);
                                b.input(a).at(k, i) = nktest::from_bits(
                                    sign | 0x7ff0000000000000ull | (payload == 0 ? 1 : payload));
                            } else if (pick < 7) {
                                b.input(a).at(k, i) = nktest::from_bits(sign | 0x7ff0000000000000ull);
                            }
                        }
                    }
                }
                const std::vector<double> want = b.expected();
                EXPECT_PRED_FORMAT2(IdenticalBits, want, b.solve());
            }
        }
    }
}

// Interleaved rows a multiple of 4 KiB apart, or more than 16 MiB of
// inputs and solution, which the solver takes in whole rows or blocks of
// them: one chunk when a row fits in 16 registers of lanes, else blocks of
// systems row by row, one block or several (2,100 systems of 32 rows in
// two of 1 MiB of w and x; 603 of 3,500 in two, as the whole rows' w and x
// would pass 32 MiB); systems left over, in place or not, with NaNs and
// other specials in some systems, which are solved again by one call.
TEST(SolveLanes, InterleavedInWholeRowsAndBlocks) {
    const double specials[] = {kInf, -kInf, kNaN, -kNaN, 0.0, -0.0, 0x1p-1060, 1e308};
    struct Shape {
        std::size_t count, n, step;
    };
    const std::size_t lanes = static_cast<std::size_t>(lanes_under_test().lane_count);
    // Just past 16 MiB of the five arrays.
    auto large = [](std::size_t count) { return (std::size_t{16} << 20) / 40 / count + 50; };
    const std::size_t row_chunk = 13 * lanes + 1, row_block = 40 * lanes + 3;
    const Shape shapes[] = {{131, 1, 512},
                            {130, 2, 1024},
                            {133, 37, 512},
                            {603, 256, 1024},
                            {2100, 32, 2560},
                            {row_chunk, large(row_chunk), row_chunk},
                            {row_block, large(row_block), row_block + 2},
                            {603, 3500, 605}};
    for (bool in_place : {false, true}) {
        for (const Shape &s : shapes) {
            const Layout layout{in_place ? "whole rows, in place" : "whole rows",
                                Kind::interleaved, Kind::interleaved, Kind::interleaved,
                                Kind::interleaved, Kind::interleaved, in_place,
                                s.step - s.count};
            SCOPED_TRACE(trace(s.count, s.n, layout));
            Batch b(s.count, s.n, layout);
            b.fill(s.count + s.n);
            nktest::Rng rng(s.n);
            for (int hit = 0; hit < 40; ++hit) {
                const std::size_t k = rng.below(static_cast<uint32_t>(s.count));
                const std::size_t i = rng.below(static_cast<uint32_t>(s.n));
                const uint64_t payload = rng.next() & ((uint64_t{1} << 51) - 1);
                b.input(rng.below(4)).at(k, i) =
                    hit % 3 == 0 ? nktest::from_bits(0x7ff8000000000000ull | payload)
                                 : specials[rng.below(8)];
            }
            const std::vector<double> want = b.expected();
            EXPECT_PRED_FORMAT2(IdenticalBits, want, b.solve());
        }
    }
}

// The solver that looks at its inputs as it reads them, on every path:
// each layout of the table (chunks, the stage, shared diagonals, systems
// left over for one library call), long systems transposed in the sweeps,
// interleaved systems in whole rows and in blocks row by row, in place or
// not. A finite batch is solved whole with the bits of one library call
// per system. A NaN or an infinity put into one input at one place (the
// first and the last system, one in the middle; element 0, which for
// lower the elimination never uses, and the last) makes it return at
// most that system: the systems before the returned one have their
// library bits, and an in-place rhs keeps every value from there on.
TEST(SolveLanes, TheFiniteLookStopsBeforeTheChunkOfANonFiniteInput) {
    struct Case {
        Layout layout;
        std::size_t count, n;
    };
    std::vector<Case> cases;
    for (const Layout &l : kLayouts) cases.push_back({l, 67, 13});
    const Layout rows_layout = kLayouts[0], rows_in_place = kLayouts[2];
    cases.push_back({rows_layout, 9, 1030});
    cases.push_back({rows_in_place, 9, 1030});
    for (bool in_place : {false, true}) {
        // Whole rows in one chunk, and blocks row by row (rows 4 KiB apart).
        for (const auto &[count, n] : {std::pair<std::size_t, std::size_t>{37, 20}, {600, 9}}) {
            const std::size_t pad = (count + 511) / 512 * 512 - count;
            cases.push_back({{in_place ? "interleaved rows 4 KiB apart, in place"
                                       : "interleaved rows 4 KiB apart",
                              Kind::interleaved, Kind::interleaved, Kind::interleaved,
                              Kind::interleaved, Kind::interleaved, in_place, pad},
                             count, n});
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(trace(c.count, c.n, c.layout));
        {
            Batch b(c.count, c.n, c.layout);
            b.fill(c.count + c.n);
            const std::vector<double> want = b.expected();
            EXPECT_EQ(c.count,
                      lanes_under_test().solve_finite(b.in(b.lower), b.in(b.diag),
                                                              b.in(b.upper), b.in(b.rhs),
                                                              b.out(b.x()), &::solve_tridiagonal));
            std::vector<double> got;
            for (std::size_t k = 0; k < c.count; ++k) {
                for (std::size_t i = 0; i < c.n; ++i) got.push_back(b.x().at(k, i));
            }
            EXPECT_PRED_FORMAT2(IdenticalBits, want, got);
        }
        for (uint32_t a = 0; a < 4; ++a) {
            for (std::size_t k : {std::size_t{0}, c.count / 2, c.count - 1}) {
                for (std::size_t i : {std::size_t{0}, c.n - 1}) {
                    for (double bad : {kInf, kNaN}) {
                        Batch b(c.count, c.n, c.layout);
                        b.fill(c.count + c.n);
                        const bool shared = b.input(a).stride == 0;
                        b.input(a).at(k, i) = bad;
                        // A shared row is every system's.
                        const std::size_t first = shared ? 0 : k;
                        const std::vector<double> want = b.expected();
                        const std::vector<double> rhs_before = b.rhs.store;
                        const std::size_t solved = lanes_under_test().solve_finite(
                            b.in(b.lower), b.in(b.diag), b.in(b.upper), b.in(b.rhs),
                            b.out(b.x()), &::solve_tridiagonal);
                        const std::string where = "input " + std::to_string(a) + ", system " +
                                                  std::to_string(k) + ", element " +
                                                  std::to_string(i);
                        ASSERT_LE(solved, first) << where;
                        std::vector<double> got, head(want.begin(),
                                                      want.begin() + static_cast<std::ptrdiff_t>(
                                                                         solved * c.n));
                        for (std::size_t s = 0; s < solved; ++s) {
                            for (std::size_t e = 0; e < c.n; ++e) got.push_back(b.x().at(s, e));
                        }
                        EXPECT_PRED_FORMAT2(IdenticalBits, head, got) << where;
                        if (c.layout.in_place) {
                            for (std::size_t s = solved; s < c.count; ++s) {
                                for (std::size_t e = 0; e < c.n; ++e) {
                                    const std::size_t j = b.rhs.index(s, e);
                                    ASSERT_EQ(nktest::bits(rhs_before[j]),
                                              nktest::bits(b.rhs.store[j]))
                                        << where << ": rhs of system " << s << " written";
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// The batch layer over the same layouts: both solvers, one worker or
// three (which splits the batch so that other systems fall to one library
// call each), NaNs included, give every system the library's bits; and its
// checks read elements through the steps.
TEST(SolveLanes, BatchPlansTakeEveryLayout) {
    const numkern::solve_rows_fn solvers[] = {&numkern::solve_rows_one_by_one,
                                              lanes_under_test().solve};
    for (const Layout &layout : kLayouts) {
        for (const numkern::solve_rows_fn solver : solvers) {
            for (int workers : {1, 3}) {
                const std::size_t count = 203, n = 31;
                SCOPED_TRACE(trace(count, n, layout) + ", " + std::to_string(workers) +
                             " workers");
                Batch b(count, n, layout);
                b.fill(count + n);
                nktest::Rng rng(7);
                for (int hit = 0; hit < 300; ++hit) {
                    const uint64_t payload = rng.next() & ((uint64_t{1} << 52) - 1);
                    b.input(rng.below(4)).at(rng.below(count), rng.below(n)) =
                        nktest::from_bits((rng.next() & (uint64_t{1} << 63)) |
                                          0x7ff0000000000000ull | (payload | 1));
                }
                const std::vector<double> want = b.expected();
                numkern::batch_options options;
                options.workers.count = workers;
                options.solver = solver;
                numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                 b.in(b.rhs), b.out(b.x()), options);
                std::vector<double> got;
                for (std::size_t k = 0; k < count; ++k) {
                    for (std::size_t i = 0; i < n; ++i) got.push_back(b.x().at(k, i));
                }
                EXPECT_PRED_FORMAT2(IdenticalBits, want, got);
            }
        }
        // A finite batch but for element 5 of system 130's rhs, looked at
        // in a pass before the solve or by the lanes as they read it; an
        // in-place rhs keeps that system's values.
        for (bool lanes_look : {false, true}) {
            for (int workers : {1, 3}) {
                Batch b(203, 9, layout);
                b.fill(3);
                b.rhs.at(130, 5) = kInf;
                const std::vector<double> rhs_before = b.rhs.store;
                numkern::batch_options options;
                options.check_finite = true;
                options.workers.count = workers;
                if (lanes_look) {
                    options.solver = lanes_under_test().solve;
                    options.finite_solver = lanes_under_test().solve_finite;
                }
                const std::string what = std::string(layout.name) + (lanes_look ? ", lanes" : "") +
                                         ", " + std::to_string(workers) + " workers";
                try {
                    numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                     b.in(b.rhs), b.out(b.x()), options);
                    ADD_FAILURE() << what << ": no error";
                } catch (const numkern::non_finite_error &e) {
                    EXPECT_NE(std::string::npos,
                              std::string(e.what()).find(
                                  "rhs holds a non-finite value (system 130, element 5)"))
                        << what << ": " << e.what();
                }
                if (layout.in_place) {
                    for (std::size_t i = 0; i < 9; ++i) {
                        const std::size_t j = b.rhs.index(130, i);
                        EXPECT_EQ(nktest::bits(rhs_before[j]), nktest::bits(b.rhs.store[j]))
                            << what << ": the in-place rhs of system 130 was written";
                    }
                }
            }
        }
    }
}

TEST(SolveLanes, BatchRefusesAnXWhoseElementsOverlap) {
    std::vector<double> in(64, 1.0), out(64);
    const numkern::rows<const double> a{in.data(), 4, 8, 8, 1};
    // Systems side by side one element apart, but with element step 2:
    // element 1 of system 0 is element 0 of system 2.
    const numkern::rows<double> x{out.data(), 4, 8, 1, 2};
    EXPECT_THROW(numkern::solve_tridiagonal_batch(a, a, a, a, x), std::invalid_argument);
    // The interleaved layout itself is fine.
    const numkern::rows<double> interleaved{out.data(), 4, 8, 1, 4};
    numkern::solve_tridiagonal_batch(a, a, a, a, interleaved);
}

TEST(SolveLanes, NoRowsOrNoSystemsTouchNothing) {
    // Null data: any read or write would crash.
    const numkern::rows<const double> none{nullptr, 100, 0, 0};
    lanes_under_test().solve(none, none, none, none, {nullptr, 100, 0, 0},
                                     &::solve_tridiagonal);
    const numkern::rows<const double> empty{nullptr, 0, 50, 0};
    lanes_under_test().solve(empty, empty, empty, empty, {nullptr, 0, 50, 0},
                                     &::solve_tridiagonal);
}

}  // namespace
