// The entry points of numkern::batch's lane code, one table per compiled
// copy. lanes_copy.cpp is compiled once per copy with NUMKERN_COPY=<copy>
// and the copy's instruction set (portable: the build's own; avx2: AVX2
// without FMA), and defines numkern::<copy>::lanes; nothing else in it has
// external linkage, so copies built for different instruction sets link
// into one program. lanes_for_this_cpu() picks the widest copy that the
// processor runs. A new entry point is a row here and its row in
// lanes_copy.cpp's table. Not installed.
#ifndef NUMKERN_LANE_TABLE_H
#define NUMKERN_LANE_TABLE_H

#include <cstddef>

#include "numkern.h"
#include "numkern_rows.hpp"

namespace numkern {

struct lane_table {
    // solve_tridiagonal_lanes and solve_tridiagonal_lanes_finite
    // (numkern_lanes.hpp), and the systems in each register.
    solve_rows_fn solve;
    solve_rows_finite_fn solve_finite;
    int lane_count;
    // factor_tridiagonal_rows and solve_factored_rows (numkern_factor.hpp).
    void (*factor_rows)(rows<const double> lower, rows<const double> diag,
                        rows<const double> upper, rows<double> m, rows<double> w);
    void (*solve_factored_rows)(rows<const double> lower, rows<const double> m,
                                rows<const double> w, rows<const double> rhs, rows<double> x);
    // The two sweeps of one tile of systems side by side sharing one factor
    // (element i of system t at x[i * step + t], t < tw; l, m and w rows of
    // n), as the side-by-side solve runs them between its checks. In x:
    // the forward sweep reads b and writes x (which may be b), the back
    // substitution updates x. Packed: the forward sweep writes only s (n
    // rows of tw doubles, which stay in cache), the back substitution reads
    // s and writes x, each element once.
    void (*forward_tile)(const double *l, const double *m, const double *b, double *x,
                         std::size_t n, std::size_t step, std::size_t tw);
    void (*back_tile)(const double *w, double *x, std::size_t n, std::size_t step,
                      std::size_t tw);
    void (*forward_packed)(const double *l, const double *m, const double *b, double *s,
                           std::size_t n, std::ptrdiff_t step, std::size_t tw);
    void (*back_packed)(const double *w, const double *s, double *x, std::size_t n,
                        std::ptrdiff_t step, std::size_t tw);
};

// The copies a build may hold (a build defines those it compiles).
namespace portable {
extern const lane_table lanes;
}
namespace avx2 {
extern const lane_table lanes;
}
// The benchmarks' copy, compiled with -march=native, beside the portable one.
namespace native {
extern const lane_table lanes;
}

// The copy for this processor: asked of the processor at every call (a test
// of a word that the run-time support fills in once, at load), so that the
// library keeps no state of its own.
const lane_table &lanes_for_this_cpu();

namespace {
// The table the checked calls use: the processor's, or in a test built to
// run one copy by name (NUMKERN_TEST_COPY=<copy>), that copy's.
inline const lane_table &lanes_in_use() {
#if defined(NUMKERN_TEST_COPY)
    return NUMKERN_TEST_COPY::lanes;
#else
    return lanes_for_this_cpu();
#endif
}
}  // namespace

}  // namespace numkern

#endif
