// The copy of the lane code for this processor (lane_table.h), and the
// public lane functions, which run it. Every copy does the same IEEE
// operations in the same order on every system, so the choice changes the
// speed and solve_tridiagonal_lane_count(), never a bit of a result.
//
// Built with the build's own instruction set, like everything in
// numkern::batch but the wider copies themselves, so that it runs on every
// processor of its architecture. A build defines NUMKERN_HAS_COPY_<copy>
// for each copy beside portable that it holds.
#include "lane_table.h"
#include "numkern_factor.hpp"
#include "numkern_lanes.hpp"

namespace numkern {

// The widest copy first. __builtin_cpu_init makes the answer right even
// for a call from a constructor that runs before the run-time support's own.
const lane_table &lanes_for_this_cpu() {
#if defined(NUMKERN_HAS_COPY_avx2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return avx2::lanes;
#endif
    return portable::lanes;
}

void solve_tridiagonal_lanes(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<const double> rhs, rows<double> x,
                             solve_tridiagonal_fn one) {
    lanes_for_this_cpu().solve(lower, diag, upper, rhs, x, one);
}

std::size_t solve_tridiagonal_lanes_finite(rows<const double> lower, rows<const double> diag,
                                           rows<const double> upper, rows<const double> rhs,
                                           rows<double> x, solve_tridiagonal_fn one) {
    return lanes_for_this_cpu().solve_finite(lower, diag, upper, rhs, x, one);
}

int solve_tridiagonal_lane_count() { return lanes_for_this_cpu().lane_count; }

void factor_tridiagonal_rows(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<double> m, rows<double> w) {
    lanes_for_this_cpu().factor_rows(lower, diag, upper, m, w);
}

void solve_factored_rows(rows<const double> lower, rows<const double> m, rows<const double> w,
                         rows<const double> rhs, rows<double> x) {
    lanes_for_this_cpu().solve_factored_rows(lower, m, w, rhs, x);
}

}  // namespace numkern
