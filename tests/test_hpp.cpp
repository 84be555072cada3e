// The checked C++ layer: each bad argument throws the stated exception with
// a message naming it, and never reaches the kernel; good calls give the C
// function's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "numkern.hpp"
#include "numkern_workers.hpp"
#include "test_support.h"

namespace {

// The fakes below add to this counter and leave their outputs alone. Tests set it to zero before
// the calls they measure: zero afterwards shows that the checks stopped a call before the kernel,
// and an exact count shows which calls got through.
int kernel_calls = 0;

// Stand-ins for the C functions that only count, passed as the last
// argument as a dlopen host passes its dlsym results.
void fake_solve(const tridiagonal_matrix *, const double *, double *, int32_t) { ++kernel_calls; }
void fake_delay(const double *, const int32_t *, const int32_t *, const int32_t *,
                const int32_t *, const double *, double *, int32_t, int32_t) {
    ++kernel_calls;
}
void fake_g(const double *, const double *, const double *, const double *, const double *,
            const double *, const double *, double *, int32_t, double) {
    ++kernel_calls;
}

// The expected messages further down spell out lengths 5, 6 and 7 and a buffer of 48 elements, so
// changing N means changing them too.
constexpr std::size_t N = 6;

struct Arrays {
    std::vector<double> lower = std::vector<double>(N, 1.0), diag = std::vector<double>(N, 4.0),
                        upper = std::vector<double>(N, 1.0), rhs = std::vector<double>(N, 1.0),
                        x = std::vector<double>(N), buffer = std::vector<double>(N * 8),
                        frac = std::vector<double>(N, 0.5);
    std::vector<int32_t> m1 = std::vector<int32_t>(N, 0), p0 = std::vector<int32_t>(N, 1),
                         p1 = std::vector<int32_t>(N, 2), p2 = std::vector<int32_t>(N, 3);
    // Wider than the kernel's 32-bit stride, so that a test can hold a value that does not fit.
    int64_t stride = 8;
};

void solve(Arrays &a) {
    numkern::solve_tridiagonal(a.lower, a.diag, a.upper, a.rhs, a.x, fake_solve);
}
void delay(Arrays &a) {
    numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.x, a.stride, fake_delay);
}
// Seven inputs are served by five arrays: lower is passed as a and e, diag as b and f, upper as c,
// rhs as d and frac as h. That is why lengthening frac is reported as a fault of h.
void g(Arrays &a) {
    numkern::calculate_g(a.lower, a.diag, a.upper, a.rhs, a.lower, a.diag, a.frac, a.x, 2.0,
                         fake_g);
}

// invalid stands for std::invalid_argument and range for std::out_of_range, matching the two
// handlers in the test.
enum class Kind { invalid, range };

// spoil changes a fresh Arrays, then call runs one wrapper on it. The message need only occur
// somewhere in what(), so a row may leave out the prefix naming the function.
struct BadCall {
    const char *name;
    std::function<void(Arrays &)> spoil;
    std::function<void(Arrays &)> call;
    Kind kind;
    const char *message;
};

TEST(CheckedCpp, BadArgumentsThrowNamingTheArgument) {
    // The index rows follow from line * stride + index: 5 * 8 + 8 = 48 is one past the last
    // element, 47, and 1 * 8 - 9 = -1 is one before the first. The stride row uses 2^31, the
    // smallest positive value that a signed 32-bit integer cannot hold.
    const BadCall rows[] = {
        {"solve lower short", [](Arrays &a) { a.lower.pop_back(); }, solve, Kind::invalid,
         "solve_tridiagonal: lower has length 5, diag has 6"},
        {"solve x long", [](Arrays &a) { a.x.push_back(0); }, solve, Kind::invalid,
         "x has length 7, diag has 6"},
        {"delay index length", [](Arrays &a) { a.p1.resize(2); }, delay, Kind::invalid,
         "delay_line: pos_p1 has length 2, frac has 6"},
        {"delay stride wide", [](Arrays &a) { a.stride = int64_t{1} << 31; }, delay, Kind::range,
         "stride 2147483648 does not fit in 32 bits"},
        {"delay past end", [](Arrays &a) { a.p2[5] = 8; }, delay, Kind::range,
         "pos_p2[5] = 8 reads element 48 of the buffer for line 5, outside its 48 elements"},
        {"delay negative", [](Arrays &a) { a.m1[1] = -9; }, delay, Kind::range,
         "pos_m1[1] = -9 reads element -1"},
        {"g length", [](Arrays &a) { a.frac.push_back(1); }, g, Kind::invalid,
         "calculate_g: h has length 7, a has 6"},
    };
    for (const BadCall &row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so that one row's damage does not carry over to the next.
        Arrays a;
        row.spoil(a);
        kernel_calls = 0;
        // The two handled types are siblings under std::logic_error, so neither handler can catch
        // the other's exception and the kind is really told apart. An exception of another type
        // leaves the test body and fails it.
        try {
            row.call(a);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_EQ(Kind::range, row.kind) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(row.message)) << e.what();
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(Kind::invalid, row.kind) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(row.message)) << e.what();
        }
        // Checked after the handlers, so a call that reached the kernel and threw afterwards fails
        // as well.
        EXPECT_EQ(0, kernel_calls);
    }
}

TEST(CheckedCpp, AliasingRules) {
    Arrays a;
    kernel_calls = 0;
    // In place on rhs: allowed. On a diagonal, or shifted on rhs: refused.
    numkern::solve_tridiagonal(a.lower, a.diag, a.upper, a.rhs, a.rhs, fake_solve);
    EXPECT_EQ(1, kernel_calls);
    EXPECT_THROW(numkern::solve_tridiagonal(a.lower, a.diag, a.upper, a.rhs, a.diag, fake_solve),
                 std::invalid_argument);
    // Seven elements give two views of six, one starting at element 0 and the other at element 1.
    // They share five elements without being the same array, which is the shifted overlap that
    // must be refused.
    std::vector<double> wide(N + 1, 1.0);
    EXPECT_THROW(numkern::solve_tridiagonal(a.lower, a.diag, a.upper,
                                            std::span(wide).first(N), std::span(wide).last(N),
                                            fake_solve),
                 std::invalid_argument);
    // delay_line's output may not overlap its inputs.
    EXPECT_THROW(numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.frac, 8,
                                     fake_delay),
                 std::invalid_argument);
    // calculate_g's may.
    numkern::calculate_g(a.lower, a.diag, a.upper, a.rhs, a.lower, a.diag, a.frac, a.frac, 2.0,
                         fake_g);
    // One accepted solve and one accepted calculate_g make two; the three refused calls in between
    // added nothing.
    EXPECT_EQ(2, kernel_calls);
}

// Zero lengths are valid input rather than an error, and a stride of 0 is accepted along with
// them. The outputs are empty spans, so there is nothing for a kernel to write.
TEST(CheckedCpp, EmptyInputsDoNotCallTheKernel) {
    const std::span<const double> none;
    const std::span<const int32_t> no_index;
    kernel_calls = 0;
    numkern::solve_tridiagonal(none, none, none, none, {}, fake_solve);
    numkern::delay_line(none, no_index, no_index, no_index, no_index, none, {}, 0, fake_delay);
    numkern::calculate_g(none, none, none, none, none, none, none, {}, 1.0, fake_g);
    EXPECT_EQ(0, kernel_calls);
}

TEST(CheckedCpp, GoodCallsGiveTheCFunctionsBits) {
    nktest::Rng rng(4);
    const std::size_t n = 37;
    std::vector<double> lower = rng.wide(n), upper = rng.wide(n), rhs = rng.wide(n), diag(n);
    for (double &d : diag) d = 9.0 + rng.unit();
    std::vector<double> x(n), x_c(n);
    // With no function passed, the checked call uses the library's own kernel, which is what the
    // direct call below is compared with.
    numkern::solve_tridiagonal(lower, diag, upper, rhs, x);
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    ::solve_tridiagonal(&m, rhs.data(), x_c.data(), static_cast<int32_t>(n));
    EXPECT_SAME_ARRAYS(x_c, x);

    // The wrapping index of the raw interface is accepted when it lands
    // inside the buffer: line 2's base is -2 with this stride.
    const int32_t big = std::numeric_limits<int32_t>::max();
    std::vector<double> buffer{0, 1, 2, 3, 4, 5, 6, 7}, out(3);
    const std::vector<int32_t> m1{0, 1 - big, 2}, p0{1, 2 - big, 3}, p1{2, 3 - big, 4},
        p2{3, 4 - big, 5};
    // A fraction of zero returns the pos_0 sample unchanged, so the expected output is simply
    // elements 1, 2 and 1.
    const std::vector<double> frac{0.0, 0.0, 0.0};
    numkern::delay_line(buffer, m1, p0, p1, p2, frac, out, big);
    EXPECT_EQ((std::vector<double>{1, 2, 1}), out);

    std::vector<double> g(n), g_c(n);
    numkern::calculate_g(lower, diag, upper, rhs, lower, diag, upper, g, 0.5);
    ::calculate_g(lower.data(), diag.data(), upper.data(), rhs.data(), lower.data(), diag.data(),
                  upper.data(), g_c.data(), static_cast<int32_t>(n), 0.5);
    EXPECT_SAME_ARRAYS(g_c, g);
}

// A null function must be refused even when the arrays are valid; calling through it would be
// undefined behaviour.
TEST(CheckedCpp, NullFunctionAndUnsignedStrideAreRefused) {
    Arrays a;
    kernel_calls = 0;
    EXPECT_THROW(numkern::solve_tridiagonal(a.lower, a.diag, a.upper, a.rhs, a.x, nullptr),
                 numkern::argument_error);
    EXPECT_THROW(numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.x, 8, nullptr),
                 numkern::argument_error);
    EXPECT_THROW(numkern::calculate_g(a.lower, a.diag, a.upper, a.rhs, a.lower, a.diag, a.frac,
                                      a.x, 2.0, nullptr),
                 numkern::argument_error);
    // 2^63 and above would turn negative through a signed 64-bit stride.
    for (const uint64_t stride : {uint64_t{1} << 63, ~uint64_t{0}, uint64_t{1} << 31}) {
        // 2^63 and 2^64 - 1 would become negative as signed 64-bit values, the latter -1, and
        // might then pass for a legal backward stride. 2^31 stays positive but is one more than
        // the kernel's type can hold.
        SCOPED_TRACE(stride);
        EXPECT_THROW(numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.x, stride,
                                         fake_delay),
                     numkern::limit_error);
    }
    // An unsigned type is not refused as such: the same call with 8 goes through. The count of one
    // also shows that the three wide strides never reached the fake.
    numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.x, uint64_t{8}, fake_delay);
    EXPECT_EQ(1, kernel_calls);
}

TEST(CheckedCpp, ErrorsNameTheArgumentApart) {
    Arrays a;
    a.p2[5] = 8;
    try {
        delay(a);
        FAIL() << "no exception";
    } catch (const numkern::index_error &e) {
        // For a bad index the argument includes the position within the array, so a caller can
        // find the element without parsing the message.
        EXPECT_EQ("pos_p2[5]", e.argument());
        EXPECT_STREQ("delay_line", e.function());
    }
    Arrays b;
    b.rhs.pop_back();
    try {
        solve(b);
        FAIL() << "no exception";
    } catch (const numkern::argument_error &e) {
        EXPECT_EQ("rhs", e.argument());
        // The detail leaves out the function and argument names, which what() puts in front of it.
        EXPECT_EQ("has length 5, diag has 6", e.detail());
    }
}

// ------------------------------------------------------------- workers

struct Batch {
    // count systems of n rows lie one after another in each array, so element i of system k is at
    // k * n + i. The members must be set before the constructor body runs, since it sizes the
    // arrays by their product.
    std::size_t count, n;
    std::vector<double> lower, diag, upper, rhs;
    explicit Batch(std::size_t systems, std::size_t rows, uint64_t seed)
        : count(systems), n(rows) {
        nktest::Rng rng(seed);
        lower = rng.wide(count * n);
        upper = rng.wide(count * n);
        rhs = rng.wide(count * n);
        diag.resize(count * n);
        for (double &d : diag) d = 9.0 + rng.unit();
    }
    // The result is a view into v, not a copy, so v must outlive it and keep its storage. A stride
    // of 0 makes each system start at row 0, which is how one diagonal is shared by the whole
    // batch.
    numkern::rows<const double> in(const std::vector<double> &v, bool shared = false) const {
        return {v.data(), count, n, shared ? 0 : static_cast<std::ptrdiff_t>(n)};
    }
    // One library call per system, system k reading row k (or row 0 when
    // the diagonal is shared).
    std::vector<double> one_by_one(bool shared_diag) const {
        // This is the reference that the batch tests compare with: plain calls to the C function,
        // made in order on the calling thread with no batching or checks involved.
        std::vector<double> x(count * n);
        for (std::size_t k = 0; k < count; ++k) {
            const tridiagonal_matrix m{lower.data() + k * n,
                                       diag.data() + (shared_diag ? 0 : k * n),
                                       upper.data() + k * n};
            ::solve_tridiagonal(&m, rhs.data() + k * n, x.data() + k * n,
                                static_cast<int32_t>(n));
        }
        return x;
    }
};

TEST(Workers, BatchedSolveHasTheBitsOfOneCallPerSystem) {
    // One row has no neighbours to eliminate, two and three rows are the shortest systems with a
    // first and a last row, and 37 is an ordinary length. The 301 systems do not divide evenly
    // between two workers.
    for (const std::size_t n : {1u, 2u, 3u, 37u}) {
        for (const bool shared : {false, true}) {
            for (const int w : {1, 2, 7}) {
                SCOPED_TRACE("n=" + std::to_string(n) + " shared=" + std::to_string(shared) +
                             " workers=" + std::to_string(w));
                const Batch b(301, n, n * 7 + 1);
                // x starts as zeros, so a system the batch left out would show up against the
                // reference.
                std::vector<double> x(b.count * n);
                numkern::batch_options options;
                options.workers = {w};
                numkern::solve_tridiagonal_batch(
                    b.in(b.lower), b.in(b.diag, shared), b.in(b.upper), b.in(b.rhs),
                    {x.data(), b.count, n, static_cast<std::ptrdiff_t>(n)}, options);
                EXPECT_SAME_ARRAYS(b.one_by_one(shared), x);
            }
        }
    }
}

TEST(Workers, BatchedSolveChecks) {
    // Four systems of five rows, hence the 20 elements and the strides of 5 below.
    const Batch b(4, 5, 3);
    // b is const, so the in-place solve needs its own copy of rhs to overwrite.
    std::vector<double> x(20), rhs = b.rhs;
    const numkern::rows<double> out{x.data(), 4, 5, 5};
    // In place on rhs: allowed; shifted by one row: refused.
    numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                     {rhs.data(), 4, 5, 5}, {rhs.data(), 4, 5, 5});
    EXPECT_SAME_ARRAYS(b.one_by_one(false), rhs);
    // Five rows of five: the input view takes rows 0 to 3 and the output view rows 1 to 4. Writing
    // system 0's solution would destroy system 1's right-hand side.
    std::vector<double> wide(25);
    EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                  {wide.data(), 4, 5, 5},
                                                  {wide.data() + 5, 4, 5, 5}),
                 numkern::argument_error);
    // With a stride of 4 for rows of 5, the last element of system 0 and the first of system 1 are
    // both at index 4, so two systems would write the same place.
    EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                  b.in(b.rhs), {x.data(), 4, 5, 4}),
                 numkern::argument_error);  // rows of x overlap each other
    EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), {b.diag.data(), 3, 5, 5},
                                                  b.in(b.upper), b.in(b.rhs), out),
                 numkern::argument_error);  // 3 systems of diag for 4 of x
    // Strides that no memory could hold are refused, down to PTRDIFF_MIN,
    // whose magnitude has no signed value.
    for (const std::ptrdiff_t stride : {PTRDIFF_MIN, PTRDIFF_MIN + 1, PTRDIFF_MAX, PTRDIFF_MAX / 4}) {
        SCOPED_TRACE(stride);
        // The strides are tried on the output here and on an input below, since both spans need
        // checking. Even the smallest, PTRDIFF_MAX / 4, puts the fourth system at three times that
        // many doubles, whose byte offset no longer fits in ptrdiff_t. The size check therefore
        // has to avoid overflowing itself.
        EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                      b.in(b.rhs), {x.data(), 4, 5, stride}),
                     numkern::limit_error);
        EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), {b.diag.data(), 4, 5, stride},
                                                      b.in(b.upper), b.in(b.rhs), out),
                     numkern::limit_error);
    }
    // Zero workers could never finish the batch, so the number is refused rather than rounded up.
    numkern::batch_options none;
    none.workers = {0};
    EXPECT_THROW(numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                                  b.in(b.rhs), out, none),
                 numkern::argument_error);
}

// A solve whose first `failing` calls act as the library's does when its
// scratch allocation fails: x all quiet NaN, nothing solved.
int failing = 0;
// The function returns nothing, so an x full of NaN is the only sign of failure it leaves. Once
// the counter reaches zero, calls go to the real kernel, and that is what lets a repeated solve
// succeed.
void flaky_solve(const tridiagonal_matrix *m, const double *rhs, double *x, int32_t n) {
    if (failing > 0) {
        --failing;
        for (int32_t i = 0; i < n; ++i) x[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    ::solve_tridiagonal(m, rhs, x, n);
}

TEST(Workers, AFailedScratchIsSolvedAgainOnceMemoryIsThere) {
    // The host confirms the failure by allocating the scratch itself; here
    // that succeeds, so every system the library failed is solved again and
    // gets its true bits, checked or not, batched or single.
    const Batch b(6, 7, 11);
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        std::vector<double> x(b.count * b.n);
        // Three of the six systems fail at first, so solved and failed systems are mixed in one
        // batch.
        failing = 3;
        numkern::batch_options options;
        // With the finite checks on, the NaN left by a failed scratch must not be mistaken for a
        // bad input or a zero pivot: no exception is expected in either mode.
        options.check_finite = check;
        numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper), b.in(b.rhs),
                                         {x.data(), b.count, b.n, 7}, options, flaky_solve);
        // Shows that the failures really took place; without it the comparison could pass with no
        // system ever solved twice.
        EXPECT_EQ(0, failing);
        EXPECT_SAME_ARRAYS(b.one_by_one(false), x);
    }
    std::vector<double> one(b.n);
    failing = 1;
    numkern::solve_tridiagonal(std::span(b.lower).first(b.n), std::span(b.diag).first(b.n),
                               std::span(b.upper).first(b.n), std::span(b.rhs).first(b.n), one,
                               flaky_solve);
    // System 0 is the first seven elements of the batch's reference, and those are what the single
    // call solved.
    const std::vector<double> all = b.one_by_one(false);
    EXPECT_SAME_ARRAYS(std::vector<double>(all.begin(), all.begin() + 7), one);
}

// The finite scans look at the exponent bits of whole registers at a
// time, then at a tail one by one: a non-finite value is found at every
// place of rows of every length around the register width, in each
// layout, and the finite values nearest to it are not taken for one.
TEST(Workers, FiniteScansFindEveryNonFiniteValueAndNothingElse) {
    // The exponent field is all ones in each of these. The NaNs vary in sign and payload;
    // 0x7ff0000000000001 is just one bit away from infinity, so a test for particular NaN patterns
    // would miss some.
    const double bad[] = {INFINITY, -INFINITY, NAN, -NAN, nktest::from_bits(0x7ff0000000000001ull),
                          nktest::from_bits(0xfff8deadbeef0000ull)};
    // The largest finite double has exponent field 0x7fe, one below the non-finite one, and its
    // negative differs only in the sign bit. The smallest subnormal and the two zeros have an
    // exponent field of 0.
    const double good[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(), -0.0, 0.0};
    using numkern::detail::all_finite;
    using numkern::detail::first_non_finite;
    // Length 0 has nothing to find and must count as finite. The lengths up to 19 cover rows with
    // no full register, several full ones, and tails of different sizes.
    for (std::size_t n = 0; n <= 19; ++n) {
        SCOPED_TRACE("n " + std::to_string(n));
        for (double g : good) {
            const std::vector<double> v(n, g);
            EXPECT_TRUE(all_finite(v.data(), n)) << g;
        }
        for (std::size_t at = 0; at < n; ++at) {
            for (double b : bad) {
                // The rest of the row is the finite value closest to the limit, so the scan must
                // single out the planted element from near misses.
                std::vector<double> v(n, std::numeric_limits<double>::max());
                v[at] = b;
                EXPECT_FALSE(all_finite(v.data(), n)) << "at " << at << ": " << nktest::hex(b);
            }
        }
    }
    // Three systems of 11 elements as one run, side by side (stride 1),
    // and with elements 3 apart: the first system holding the value.
    const std::size_t count = 3, n = 11;
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            // Large enough for the widest layout: system 2, element 10 is at 2 * 33 + 10 * 3 = 96,
            // within the 99 elements.
            std::vector<double> v(count * n * 3, 1.0);
            // The five values are data, systems, elements, stride between systems and step between
            // elements; the first layout leaves the step at its default. System 1, element 2 is at
            // 11 + 2 = 13 in the first, 1 + 2 * 3 = 7 in the second and 33 + 2 * 3 = 39 in the
            // third.
            const numkern::rows<const double> layouts[3] = {
                {v.data(), count, n, static_cast<std::ptrdiff_t>(n)},
                {v.data(), count, n, 1, static_cast<std::ptrdiff_t>(count)},
                {v.data(), count, n, static_cast<std::ptrdiff_t>(3 * n), 3}};
            for (const auto &r : layouts) {
                SCOPED_TRACE("stride " + std::to_string(r.stride) + ", step " +
                             std::to_string(r.step) + ", system " + std::to_string(k) +
                             ", element " + std::to_string(i));
                // The end of the searched range, here count, means that nothing was found.
                EXPECT_EQ(count, first_non_finite(r, 0, count));
                // The views point into v, so writing the element is enough for them to see it; v
                // must not be resized while they are in use.
                v[static_cast<std::size_t>(r.stride) * k + static_cast<std::size_t>(r.step) * i] = NAN;
                EXPECT_EQ(k, first_non_finite(r, 0, count));
                // A search that starts at system 2 must not report a value in system 0 or 1, so
                // those cases return the end of the range.
                EXPECT_EQ(k >= 2 ? k : count, first_non_finite(r, 2, count));
                EXPECT_EQ(i, numkern::detail::non_finite_element(r, k));
                // Put back before the next layout, which places the same system and element
                // elsewhere and would otherwise find this leftover.
                v[static_cast<std::size_t>(r.stride) * k + static_cast<std::size_t>(r.step) * i] = 1.0;
            }
        }
    }
}

TEST(Workers, FiniteChecksNameTheArgumentAndTheRow) {
    Batch b(3, 6, 5);
    std::vector<double> x(18);
    numkern::batch_options finite;
    finite.check_finite = true;
    const numkern::rows<double> out{x.data(), 3, 6, 6};
    // Rows are 6 long, so index 2 * 6 + 4 = 16 is system 2, element 4, as the message must say.
    b.upper[2 * 6 + 4] = INFINITY;
    try {
        numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                         b.in(b.rhs), out, finite);
        FAIL() << "no exception";
    } catch (const numkern::non_finite_error &e) {
        EXPECT_EQ("upper", e.argument());
        EXPECT_NE(std::string::npos, e.detail().find("system 2, element 4")) << e.detail();
    }
    // The infinity is removed first, because otherwise the inputs would be reported as non-finite
    // before a pivot could be.
    b.upper[2 * 6 + 4] = 1.0;
    // System 1: a pivot of exactly zero at row 3 (diag[3] = w[2] * lower[3]).
    b.lower[6 + 3] = 1.0;
    b.diag[6 + 3] = 0.0;
    // The zero in upper makes w[2] zero, so the pivot of row 3 is 0 - 0 * 1, which is exactly zero
    // rather than a small rounding remainder. Setting lower to 1 keeps that product an ordinary
    // zero.
    b.upper[6 + 2] = 0.0;
    try {
        numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper),
                                         b.in(b.rhs), out, finite);
        FAIL() << "no exception";
    } catch (const numkern::singular_error &e) {
        // System and row are separate numbers in this exception, both counted from zero.
        EXPECT_EQ(1u, e.system());
        EXPECT_EQ(3u, e.row());
    }
    // Without the checks the non-finite values come back as the kernel makes them.
    numkern::solve_tridiagonal_batch(b.in(b.lower), b.in(b.diag), b.in(b.upper), b.in(b.rhs),
                                     out);
    // Index 6 + 3 is row 3 of system 1, where dividing by the zero pivot gives an infinity or, for
    // a zero numerator, a NaN.
    EXPECT_TRUE(std::isnan(x[6 + 3]) || std::isinf(x[6 + 3]));
}

// The batch's rows in another layout: element i of system k at
// base[k * stride + i * step], with base placed so that every index is
// inside `buffer`.
struct Laid {
    // The storage that base points into. Moving a Laid keeps the pointer good because the vector
    // hands over its memory; a copy would still point into the original's buffer.
    std::vector<double> buffer;
    double *base;
};
// Rearranges a packed batch without changing its values. The buffer is exactly as large as v, so
// stride and step must give each element a place of its own.
Laid lay_out(const std::vector<double> &v, std::size_t count, std::size_t n,
             std::ptrdiff_t stride, std::ptrdiff_t step) {
    // The filler -7 makes a place that no element was written to recognisable.
    Laid l{std::vector<double>(v.size(), -7.0), nullptr};
    // Negative steps reach below base, and low is the lowest offset they reach. For 37 systems of
    // 6 with stride -1 and step -37, it is -36 - 185 = -221, so base is element 221, the last of
    // 222, and the offsets run down to element 0.
    std::ptrdiff_t low = 0;
    if (stride < 0) low += static_cast<std::ptrdiff_t>(count - 1) * stride;
    if (step < 0) low += static_cast<std::ptrdiff_t>(n - 1) * step;
    l.base = l.buffer.data() - low;
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            l.base[static_cast<std::ptrdiff_t>(k) * stride + static_cast<std::ptrdiff_t>(i) * step] =
                v[k * n + i];
        }
    }
    return l;
}

TEST(Workers, BatchedSolveReadsRowsOfAnyStepAndStride) {
    const std::size_t count = 37, n = 6;
    const auto c = static_cast<std::ptrdiff_t>(count), m = static_cast<std::ptrdiff_t>(n);
    // Interleaved (an (n, count) array's columns), reversed both ways, rows reversed.
    const std::ptrdiff_t layouts[][2] = {{1, c}, {-1, -c}, {-m, 1}, {m, -1}};
    for (const auto &layout : layouts) {
        const std::ptrdiff_t stride = layout[0], step = layout[1];
        for (const bool check : {false, true}) {
            for (const int w : {1, 3}) {
                SCOPED_TRACE(std::to_string(stride) + "/" + std::to_string(step) +
                             " check=" + std::to_string(check) + " workers=" + std::to_string(w));
                // The same seed gives each combination the same systems, so a difference between
                // them comes from the layout, the checks or the worker count.
                Batch b(count, n, 77);
                Laid in[4] = {lay_out(b.lower, count, n, stride, step),
                              lay_out(b.diag, count, n, stride, step),
                              lay_out(b.upper, count, n, stride, step),
                              lay_out(b.rhs, count, n, stride, step)};
                // The view borrows the buffer of l, so the Laid passed in must outlive it.
                const auto rows_of = [&](const Laid &l) {
                    return numkern::rows<const double>{l.base, count, n, stride, step};
                };
                numkern::batch_options options;
                options.workers = {w};
                options.check_finite = check;
                // In place on rhs, in its own layout.
                numkern::solve_tridiagonal_batch(rows_of(in[0]), rows_of(in[1]), rows_of(in[2]),
                                                 rows_of(in[3]),
                                                 {in[3].base, count, n, stride, step}, options);
                const std::vector<double> expected = b.one_by_one(false);
                // The expected solution is laid out the same way and whole buffers are compared,
                // which also catches a value written to the wrong place.
                EXPECT_SAME_ARRAYS(lay_out(expected, count, n, stride, step).buffer,
                                   in[3].buffer);
                // The rest concerns errors that only the finite checks raise. The in-place solve
                // has replaced rhs by the solution, so rhs has to be laid out again first.
                if (!check) continue;
                // The first argument in order is named, though rhs is bad
                // in an earlier system and a piece may meet it first.
                in[3] = lay_out(b.rhs, count, n, stride, step);
                in[3].base[0] = NAN;
                // lower is bad only in the last system, 36, while rhs is bad in system 0.
                // Reporting the first bad value met would name rhs; the expected answer goes by
                // argument order first and system second.
                in[0].base[static_cast<std::ptrdiff_t>(count - 1) * stride + 2 * step] = INFINITY;
                std::vector<double> x(count * n);
                try {
                    numkern::solve_tridiagonal_batch(rows_of(in[0]), rows_of(in[1]),
                                                     rows_of(in[2]), rows_of(in[3]),
                                                     {x.data(), count, n, m, 1}, options);
                    FAIL() << "no exception";
                } catch (const numkern::non_finite_error &e) {
                    EXPECT_EQ("lower", e.argument());
                    EXPECT_NE(std::string::npos, e.detail().find("system 36, element 2"))
                        << e.detail();
                }
            }
        }
    }
}

TEST(Workers, SplitCallsHaveTheBitsOfOneCall) {
    // Sizes that put the pieces' starts at odd and even elements, so the
    // vector loops' peels and tails of every piece are exercised.
    for (const std::size_t n : {65536u * 2 + 1, 65536u * 3 + 2, 100003u}) {
        nktest::Rng rng(n);
        // Seven separate arrays, one for each input a to f and h.
        std::vector<std::vector<double>> in(7);
        for (auto &v : in) v = rng.wide(n);
        std::vector<double> one(n), split(n);
        // Without a workers argument this is the single-call result that the split calls must
        // match bit for bit.
        numkern::calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6], one, 0.75);
        // A quarter as many lines as elements, each with its own row of 9 values in the buffer.
        const std::size_t lines = n / 4, length = 9;
        std::vector<double> buffer = rng.wide(lines * length), frac = rng.wide(lines);
        std::vector<int32_t> pos[4];
        for (auto &p : pos) {
            p.resize(lines);
            // The cast drops the fraction, leaving an index from 0 to 8, so each line reads only
            // within its own row. The four indices are independent and need not be neighbours.
            for (auto &i : p) i = static_cast<int32_t>(rng.unit() * length);
        }
        std::vector<double> read_one(lines), read_split(lines);
        numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, read_one, length);
        for (const int w : {2, 3, 7}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " workers=" + std::to_string(w));
            // Cleared before each worker count, so a piece left unwritten cannot pass on the
            // values of the round before.
            std::fill(split.begin(), split.end(), -1.0);
            numkern::calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6], split, 0.75,
                                 numkern::workers{w});
            EXPECT_SAME_ARRAYS(one, split);
            numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, read_split,
                                length, numkern::workers{w});
            EXPECT_SAME_ARRAYS(read_one, read_split);
        }
    }
}

TEST(Workers, WrappingDelayIndicesReadWhatOneCallReads) {
    // Line i's base is i * stride in 32 bits; with this stride it wraps
    // around every few lines, and each line's indices bring it back inside.
    const int32_t stride = (1 << 30) + 3;
    const std::size_t lines = 40000;
    std::vector<double> buffer(64);
    // Each element holds its own index, so a wrong read gives a wrong value rather than a similar
    // one.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<double>(i);
    std::vector<int32_t> pos[4];
    std::vector<double> frac(lines, 0.25);
    for (int k = 0; k < 4; ++k) pos[k].resize(lines);
    for (std::size_t line = 0; line < lines; ++line) {
        // Asking for index 0 gives the line's wrapped base alone, computed by the same function
        // the checked layer offers for it.
        const int32_t base = numkern::detail::element_index(line, stride, 0);
        for (int k = 0; k < 4; ++k) {
            // Targets run from 0 to 3 + 49 = 52, inside the 64 elements.
            const auto target = static_cast<uint32_t>(static_cast<std::size_t>(k) + line % 50);
            pos[k][line] = static_cast<int32_t>(target - static_cast<uint32_t>(base));
        }
    }
    std::vector<double> one(lines), split(lines);
    numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, one, stride);
    numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, split, stride,
                        numkern::workers{4});
    EXPECT_SAME_ARRAYS(one, split);
    EXPECT_EQ(one[0], 1.25);
}

TEST(Workers, CheckedDelayRefusesTheFirstBadIndexWhateverTheWorkers) {
    // 50,001 lines of rows of 9: several pieces and several blocks each. A
    // bad index in a late piece and one in an early piece: the early one is
    // named, as one call names it; indices at the edges of the buffer pass.
    const std::size_t lines = 50001;
    const int32_t length = 9;
    nktest::Rng rng(lines);
    // One row of 9 per line makes 450,009 elements, numbered 0 to 450,008.
    const std::vector<double> buffer = rng.wide(lines * length), frac = rng.wide(lines);
    std::vector<int32_t> good[4];
    for (auto &p : good) {
        p.resize(lines);
        for (auto &i : p) i = static_cast<int32_t>(rng.unit() * length);
    }
    good[0][0] = 0;                                           // the buffer's first element
    good[3][lines - 1] = length - 1;                          // and its last
    const auto top = std::numeric_limits<int32_t>::max();
    // k selects the index array, line the place in it, and pos is the value written there.
    struct Bad { int k; std::size_t line; int32_t pos; };
    struct Case { const char *name; std::vector<Bad> bad; };
    const Case cases[] = {
        {"past the end", {{3, lines - 1, length}}},
        {"below the start", {{0, 0, -1}}},
        {"a late piece and an early one", {{2, 45000, 100 * length}, {1, 7000, -70000}}},
        {"stencil order within a block", {{3, 30000, -300000}, {1, 30001, -300001}}},
        {"a sum that wraps", {{2, 12345, top}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies of the good indices, so the bad ones of one case do not reach the next.
        std::vector<int32_t> pos[4] = {good[0], good[1], good[2], good[3]};
        for (const Bad &b : c.bad) pos[b.k][b.line] = b.pos;
        // The full message of the call without workers is the yardstick, so argument, line and
        // element must all agree, not just the exception type.
        std::string expected;
        try {
            std::vector<double> out(lines);
            numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, out, length);
        } catch (const numkern::index_error &e) {
            expected = e.what();
        }
        // If that call had thrown nothing there would be no message to compare with, so the test
        // stops here.
        ASSERT_FALSE(expected.empty());
        for (const int w : {1, 2, 3, 7}) {
            std::vector<double> out(lines);
            try {
                numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, out, length,
                                    numkern::workers{w});
                ADD_FAILURE() << "no exception with " << w << " workers";
            } catch (const numkern::index_error &e) {
                EXPECT_EQ(expected, e.what()) << w << " workers";
            }
        }
    }
    // The unspoiled arrays must pass, including the two indices placed on the first and last
    // element, which shows that the limits are not drawn too tight.
    std::vector<double> one(lines), split(lines);
    numkern::delay_line(buffer, good[0], good[1], good[2], good[3], frac, one, length);
    numkern::delay_line(buffer, good[0], good[1], good[2], good[3], frac, split, length,
                        numkern::workers{5});
    EXPECT_SAME_ARRAYS(one, split);
    // An empty buffer has no element to read.
    const std::vector<double> none;
    // With stride 0 and no elements, even index 0 is outside the buffer, so lines to read from an
    // empty buffer are an error, unlike having no lines at all.
    std::vector<double> out(lines);
    EXPECT_THROW(numkern::delay_line(std::span<const double>(none), good[0], good[1], good[2],
                                     good[3], frac, out, 0, numkern::workers{3}),
                 numkern::index_error);
}

// The index check of every vector width the host may pick against the
// same sums one index at a time: the or it returns, and the copy it makes,
// over counts around each width (vector part and tail), row bases that
// wrap, indices at, just inside and just past both ends, and one bad index
// at every place.
TEST(Workers, IndexCheckOfEveryWidthIsTheOneOfEachIndex) {
    using numkern::detail::index_bits;
    using Check = uint32_t (*)(const int32_t *const (&)[4], int32_t *const (&)[4],
                               const int32_t *const (&)[4], std::size_t, std::size_t, uint32_t,
                               uint32_t);
    std::vector<std::pair<const char *, Check>> widths = {{"4 lanes", &index_bits}};
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        widths.emplace_back("8 lanes", &numkern::detail::index_bits_avx2);
    }
    if (__builtin_cpu_supports("avx512f")) {
        widths.emplace_back("16 lanes", &numkern::detail::index_bits_avx512);
    }
#endif
    nktest::Rng rng(16);
    for (int round = 0; round < 400; ++round) {
        const std::size_t count = rng.below(70);
        const std::size_t line0 = round % 3 == 0 ? rng.next() : rng.below(1000);
        const uint32_t stride = round % 4 == 0 ? static_cast<uint32_t>(rng.next()) : rng.below(40);
        const uint32_t last = rng.below(1u << 31);
        std::vector<int32_t> pos[4];
        for (auto &p : pos) {
            p.resize(count);
            // Mostly indices whose element lies inside, some at the ends
            // and just past them, now and then any value.
            for (std::size_t j = 0; j < count; ++j) {
                const uint32_t base = static_cast<uint32_t>(line0 + j) * stride;
                const uint32_t pick = rng.below(40);
                const uint32_t u = pick == 0 ? 0 : pick == 1 ? last : pick == 2 ? last + 1
                                 : pick == 3 ? static_cast<uint32_t>(rng.next())
                                             : rng.below(last + 1);
                p[j] = static_cast<int32_t>(u - base);
            }
        }
        uint32_t expected = 0;
        for (int k = 0; k < 4; ++k) {
            for (std::size_t j = 0; j < count; ++j) {
                const uint32_t u = static_cast<uint32_t>(line0 + j) * stride +
                                   static_cast<uint32_t>(pos[k][j]);
                expected |= u | (last - u);
            }
        }
        const int32_t *read[4] = {pos[0].data(), pos[1].data(), pos[2].data(), pos[3].data()};
        const int32_t *none[4] = {};
        int32_t *no_copy[4] = {};
        for (const auto &[name, check] : widths) {
            SCOPED_TRACE(name);
            ASSERT_EQ(expected, check(none, no_copy, read, line0, count, stride, last))
                << "count " << count << ", round " << round;
            // Copying (arrays 1 and 3 from the caller's memory), the kernel
            // reading the copies: the same or, and copies of every index.
            std::vector<int32_t> copy[2] = {std::vector<int32_t>(count, -7),
                                            std::vector<int32_t>(count, -7)};
            const int32_t *from[4] = {nullptr, pos[1].data(), nullptr, pos[3].data()};
            int32_t *to[4] = {nullptr, copy[0].data(), nullptr, copy[1].data()};
            const int32_t *reads[4] = {pos[0].data(), copy[0].data(), pos[2].data(),
                                       copy[1].data()};
            ASSERT_EQ(expected, check(from, to, reads, line0, count, stride, last));
            EXPECT_EQ(pos[1], copy[0]);
            EXPECT_EQ(pos[3], copy[1]);
        }
    }
}

// Six threads make 20 batches each, so requests for workers overlap and the pool must keep each
// batch's pieces apart.
TEST(Workers, ManyCallersShareThePool) {
    const Batch b(64, 200, 9);
    const std::vector<double> expected = b.one_by_one(false);
    std::vector<std::thread> callers;
    // Sized before a thread starts and never resized after, so the data pointers stay valid. Each
    // thread writes only its own vector and the shared batch is only read, so the callers need no
    // lock of their own.
    std::vector<std::vector<double>> results(6, std::vector<double>(b.count * b.n));
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        callers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                numkern::batch_options options;
                options.workers = {3};
                numkern::solve_tridiagonal_batch(
                    b.in(b.lower), b.in(b.diag), b.in(b.upper), b.in(b.rhs),
                    {results[t].data(), b.count, b.n, static_cast<std::ptrdiff_t>(b.n)},
                    options);
            }
        });
    }
    // The results may be read only after the joins, which also order the threads' writes before
    // the comparison.
    for (auto &c : callers) c.join();
    for (const auto &r : results) EXPECT_SAME_ARRAYS(expected, r);
}

}  // namespace
