// Kernels and stand-ins that the benchmark compares, by translation unit:
// bench_portable.cpp is built with the library's portable flags,
// bench_native.cpp with -march=native; both keep every operation unfused.
#ifndef NUMKERN_BENCH_COMMON_H
#define NUMKERN_BENCH_COMMON_H

#include <cstdint>

namespace bench {

// calculate_g's and delay_line's own signatures.
using g_kernel = void(const double *a, const double *b, const double *c, const double *d,
                      const double *e, const double *f, const double *h, double *g, int32_t n,
                      double s);
using delay_kernel = void(const double *buffer, const int32_t *pos_m1, const int32_t *pos_0,
                          const int32_t *pos_p1, const int32_t *pos_p2, const double *frac,
                          double *out, int32_t stride, int32_t n);

// calculate_g's unavoidable memory traffic: seven loads and one store per
// element, no arithmetic, 2 or 4 doubles at a time.
g_kernel g_loads_floor_2wide, g_loads_floor_4wide;
// The same expression as an Eigen array expression, at each build's flags.
g_kernel g_eigen_portable, g_eigen_native;
// Stand-in for the loop a user would first write: one element at a time,
// not vectorised. A speed reference only; the tests check the kernel's bits.
g_kernel g_plain_loop;

// delay_line's unavoidable traffic: four index loads, four sample loads, one
// fraction load and one store per line, no arithmetic.
delay_kernel delay_loads_floor;
// Stand-in for the user's first loop, as for g.
delay_kernel delay_plain_loop;

// The solver's serial dependency chains alone: forward multiply, subtract,
// reciprocal, multiply per row; backward multiply, subtract per row.
void solve_chain_floor(const double *lower, const double *diag, const double *upper,
                       const double *rhs, double *x, double *w, int32_t n);

}  // namespace bench

#endif
