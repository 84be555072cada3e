// The two copies of numkern::batch's lane code in a build that picks the
// vector width at run time (x86-64 with GCC or Clang, NUMKERN_NATIVE off):
// the portable copy (two lanes, SSE2) and the AVX2 copy (four lanes, no
// FMA), each with its entry points renamed at build time. The public
// functions (numkern_lanes.hpp, numkern_factor.hpp, factor_lanes.h) pick
// one per call (lanes_dispatch.cpp); tests and benchmarks name a copy
// here to run it whatever the processor would pick. Not installed.
#ifndef NUMKERN_LANES_VARIANTS_H
#define NUMKERN_LANES_VARIANTS_H

#include <cstddef>

#include "numkern.h"
#include "numkern_rows.hpp"

// One copy's entry points, each the public function of the same name with
// _<copy> appended.
#define NUMKERN_LANE_COPY_ENTRY_POINTS(copy)                                                     \
    namespace numkern {                                                                          \
    void solve_tridiagonal_lanes_##copy(rows<const double> lower, rows<const double> diag,       \
                                        rows<const double> upper, rows<const double> rhs,        \
                                        rows<double> x, solve_tridiagonal_fn one);               \
    std::size_t solve_tridiagonal_lanes_finite_##copy(                                           \
        rows<const double> lower, rows<const double> diag, rows<const double> upper,             \
        rows<const double> rhs, rows<double> x, solve_tridiagonal_fn one);                       \
    int solve_tridiagonal_lane_count_##copy();                                                   \
    void factor_tridiagonal_rows_##copy(rows<const double> lower, rows<const double> diag,       \
                                        rows<const double> upper, rows<double> m,                \
                                        rows<double> w);                                         \
    void solve_factored_rows_##copy(rows<const double> lower, rows<const double> m,              \
                                    rows<const double> w, rows<const double> rhs,                \
                                    rows<double> x);                                             \
    namespace detail {                                                                           \
    void forward_factored_tile_##copy(const double *l, const double *m, const double *b,         \
                                      double *x, std::size_t n, std::size_t width,               \
                                      std::size_t tw);                                           \
    void back_factored_tile_##copy(const double *w, double *x, std::size_t n, std::size_t width, \
                                   std::size_t tw);                                              \
    void forward_factored_packed_##copy(const double *l, const double *m, const double *b,       \
                                        double *s, std::size_t n, std::ptrdiff_t step,           \
                                        std::size_t tw);                                         \
    void back_factored_packed_##copy(const double *w, const double *s, double *x, std::size_t n, \
                                     std::ptrdiff_t step, std::size_t tw);                       \
    }                                                                                            \
    }

NUMKERN_LANE_COPY_ENTRY_POINTS(portable)
NUMKERN_LANE_COPY_ENTRY_POINTS(avx2)

#undef NUMKERN_LANE_COPY_ENTRY_POINTS

#endif
