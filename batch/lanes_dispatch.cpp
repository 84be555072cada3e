// The public lane functions of a build that holds two copies of the lane
// code (lanes_variants.h): each call runs the AVX2 copy where the processor
// has AVX2, else the portable one. Both copies do the same IEEE operations
// in the same order on every system, so the choice changes the speed and
// solve_tridiagonal_lane_count(), never a bit of a result.
//
// Built without AVX2 instructions, like everything in numkern::batch but
// the AVX2 copy itself, so that it runs on every x86-64 processor.
#include "factor_lanes.h"
#include "lanes_variants.h"
#include "numkern_factor.hpp"
#include "numkern_lanes.hpp"

namespace numkern {
namespace {

// Asked of the processor at every call (a test of a word that the
// run-time support fills in once, at load), so the library keeps no state
// of its own. __builtin_cpu_init makes the answer right even for a call
// from a constructor that runs before that support's own.
bool use_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

void solve_tridiagonal_lanes(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<const double> rhs, rows<double> x,
                             solve_tridiagonal_fn one) {
    if (use_avx2()) {
        solve_tridiagonal_lanes_avx2(lower, diag, upper, rhs, x, one);
    } else {
        solve_tridiagonal_lanes_portable(lower, diag, upper, rhs, x, one);
    }
}

std::size_t solve_tridiagonal_lanes_finite(rows<const double> lower, rows<const double> diag,
                                           rows<const double> upper, rows<const double> rhs,
                                           rows<double> x, solve_tridiagonal_fn one) {
    if (use_avx2()) return solve_tridiagonal_lanes_finite_avx2(lower, diag, upper, rhs, x, one);
    return solve_tridiagonal_lanes_finite_portable(lower, diag, upper, rhs, x, one);
}

int solve_tridiagonal_lane_count() {
    return use_avx2() ? solve_tridiagonal_lane_count_avx2() : solve_tridiagonal_lane_count_portable();
}

void factor_tridiagonal_rows(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<double> m, rows<double> w) {
    if (use_avx2()) {
        factor_tridiagonal_rows_avx2(lower, diag, upper, m, w);
    } else {
        factor_tridiagonal_rows_portable(lower, diag, upper, m, w);
    }
}

void solve_factored_rows(rows<const double> lower, rows<const double> m, rows<const double> w,
                         rows<const double> rhs, rows<double> x) {
    if (use_avx2()) {
        solve_factored_rows_avx2(lower, m, w, rhs, x);
    } else {
        solve_factored_rows_portable(lower, m, w, rhs, x);
    }
}

namespace detail {

void forward_factored_tile(const double *l, const double *m, const double *b, double *x,
                           std::size_t n, std::size_t width, std::size_t tw) {
    if (use_avx2()) {
        forward_factored_tile_avx2(l, m, b, x, n, width, tw);
    } else {
        forward_factored_tile_portable(l, m, b, x, n, width, tw);
    }
}

void back_factored_tile(const double *w, double *x, std::size_t n, std::size_t width,
                        std::size_t tw) {
    if (use_avx2()) {
        back_factored_tile_avx2(w, x, n, width, tw);
    } else {
        back_factored_tile_portable(w, x, n, width, tw);
    }
}

void forward_factored_packed(const double *l, const double *m, const double *b, double *s,
                             std::size_t n, std::ptrdiff_t step, std::size_t tw) {
    if (use_avx2()) {
        forward_factored_packed_avx2(l, m, b, s, n, step, tw);
    } else {
        forward_factored_packed_portable(l, m, b, s, n, step, tw);
    }
}

void back_factored_packed(const double *w, const double *s, double *x, std::size_t n,
                          std::ptrdiff_t step, std::size_t tw) {
    if (use_avx2()) {
        back_factored_packed_avx2(w, s, x, n, step, tw);
    } else {
        back_factored_packed_portable(w, s, x, n, step, tw);
    }
}

}  // namespace detail
}  // namespace numkern
