// The checked C++ layer: each bad argument throws the stated exception with
// a message naming it, and never reaches the kernel; good calls give the C
// function's bits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "numkern.hpp"
#include "test_support.h"

namespace {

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

constexpr std::size_t N = 6;

struct Arrays {
    std::vector<double> lower = std::vector<double>(N, 1.0), diag = std::vector<double>(N, 4.0),
                        upper = std::vector<double>(N, 1.0), rhs = std::vector<double>(N, 1.0),
                        x = std::vector<double>(N), buffer = std::vector<double>(N * 8),
                        frac = std::vector<double>(N, 0.5);
    std::vector<int32_t> m1 = std::vector<int32_t>(N, 0), p0 = std::vector<int32_t>(N, 1),
                         p1 = std::vector<int32_t>(N, 2), p2 = std::vector<int32_t>(N, 3);
    int64_t stride = 8;
};

void solve(Arrays &a) {
    numkern::solve_tridiagonal(a.lower, a.diag, a.upper, a.rhs, a.x, fake_solve);
}
void delay(Arrays &a) {
    numkern::delay_line(a.buffer, a.m1, a.p0, a.p1, a.p2, a.frac, a.x, a.stride, fake_delay);
}
void g(Arrays &a) {
    numkern::calculate_g(a.lower, a.diag, a.upper, a.rhs, a.lower, a.diag, a.frac, a.x, 2.0,
                         fake_g);
}

enum class Kind { invalid, range };

struct BadCall {
    const char *name;
    std::function<void(Arrays &)> spoil;
    std::function<void(Arrays &)> call;
    Kind kind;
    const char *message;
};

TEST(CheckedCpp, BadArgumentsThrowNamingTheArgument) {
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
        Arrays a;
        row.spoil(a);
        kernel_calls = 0;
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
    EXPECT_EQ(2, kernel_calls);
}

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
    const std::vector<double> frac{0.0, 0.0, 0.0};
    numkern::delay_line(buffer, m1, p0, p1, p2, frac, out, big);
    EXPECT_EQ((std::vector<double>{1, 2, 1}), out);

    std::vector<double> g(n), g_c(n);
    numkern::calculate_g(lower, diag, upper, rhs, lower, diag, upper, g, 0.5);
    ::calculate_g(lower.data(), diag.data(), upper.data(), rhs.data(), lower.data(), diag.data(),
                  upper.data(), g_c.data(), static_cast<int32_t>(n), 0.5);
    EXPECT_SAME_ARRAYS(g_c, g);
}

}  // namespace
