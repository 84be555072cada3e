/*
 * numkern: three exact double-precision kernels with C linkage.
 *
 * Every kernel rounds each floating-point operation on its own, in the
 * grouping written below, with no fused multiply-add and no reordering, so
 * the same inputs give the same bits on every machine and compiler that
 * builds the library as shipped (IEEE-754 binary64, round to nearest, no
 * flush-to-zero in the caller's floating-point environment).
 *
 * Common guarantees: the functions keep no state, are reentrant and may run
 * concurrently on different output arrays; they print nothing, start no
 * threads and never keep an address after returning. They validate nothing:
 * the caller keeps to the stated lengths and preconditions. Arrays are
 * contiguous; "n" is the element count of every per-element array.
 */
#ifndef NUMKERN_H
#define NUMKERN_H

#include <stdint.h>

/*
 * The version of this header and of the library built with it. Within one
 * major version the three functions keep their signatures and their results.
 */
#define NUMKERN_VERSION_MAJOR 0
#define NUMKERN_VERSION_MINOR 1
#define NUMKERN_VERSION_PATCH 0

#if defined(_WIN32)
#  if defined(NUMKERN_BUILDING)
#    define NUMKERN_API __declspec(dllexport)
#  else
#    define NUMKERN_API
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define NUMKERN_API __attribute__((visibility("default")))
#else
#  define NUMKERN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An n x n tridiagonal matrix as three caller-owned arrays of n doubles.
 * Layout: three consecutive pointers (the same as an array of three
 * pointers to double).
 *   lower[i]  coefficient of x[i-1] in row i, i = 1 .. n-1 (lower[0] unread)
 *   diag[i]   coefficient of x[i]   in row i
 *   upper[i]  coefficient of x[i+1] in row i, i = 0 .. n-2 (upper[n-1] is
 *             read but does not change the solution; it must exist)
 */
typedef struct tridiagonal_matrix {
    const double *lower;
    const double *diag;
    const double *upper;
} tridiagonal_matrix;

/*
 * Solves T x = rhs by elimination without pivoting (Thomas algorithm).
 *
 *   [in]  matrix  the three diagonals, each of n doubles; never written
 *   [in]  rhs     n doubles; never written
 *   [out] x       n doubles; may be the same array as rhs (in-place solve)
 *   [in]  n       number of rows
 *
 * With scratch w of n doubles:
 *   r = 1.0 / diag[0];  w[0] = upper[0] * r;  x[0] = r * rhs[0]
 *   for i = 1 .. n-1:   p = diag[i] - w[i-1] * lower[i];  m = 1.0 / p
 *                       w[i] = upper[i] * m
 *                       x[i] = (rhs[i] - x[i-1] * lower[i]) * m
 *   for i = n-2 .. 0:   x[i] = x[i] - x[i+1] * w[i]
 * Each pivot is divided by as one reciprocal followed by multiplications.
 *
 * Preconditions: nonzero pivots (e.g. a diagonally dominant matrix). A zero
 * pivot is not detected: x then holds infinities or NaNs.
 * n < 1: returns at once; nothing is allocated, read or written.
 * Allocates n doubles of scratch with malloc and frees them before
 * returning. If that allocation fails, every element of x is set to a quiet
 * NaN (the only failure signal this interface can carry).
 */
NUMKERN_API void solve_tridiagonal(const tridiagonal_matrix *matrix,
                                   const double *rhs, double *x, int32_t n);

/*
 * Reads n delay lines, each at a fractional position, by four-point
 * third-order Lagrange interpolation.
 *
 *   [in]  buffer  row i starts at element i * stride; never written
 *   [in]  pos_m1, pos_0, pos_p1, pos_p2
 *                 n int32 each: row-relative indices of the samples at
 *                 stencil positions -1, 0, +1, +2 of line i, used as given
 *                 (they need not be consecutive or increasing)
 *   [in]  frac    n doubles: t, the offset from the position-0 sample
 *                 towards the position +1 sample
 *   [out] out     n doubles
 *   [in]  stride  elements from the start of one row to the next (0 allowed)
 *   [in]  n       number of lines; n <= 0 reads and writes nothing
 *
 * For each line, with y-1, y0, y1, y2 the four samples and
 * K = 0.1666667 (the nearest double; deliberately not 1/6):
 *   d = y1 - y0;  k = (t - 1.0) * K;  u = (y2 - y-1) - d * 3.0
 *   v = ((y-1 + y-1) - y0 * 3.0) + y2;  v = v + u * t
 *   out = ((v * k) + d) * t + y0
 *
 * Index arithmetic is 32-bit and wraps: the row base grows by stride per
 * line and each element index is row base + row-relative index, both taken
 * modulo 2^32 as signed 32-bit values. Every element read must lie inside
 * the buffer at a non-negative index. Allocates nothing.
 */
NUMKERN_API void delay_line(const double *buffer,
                            const int32_t *pos_m1, const int32_t *pos_0,
                            const int32_t *pos_p1, const int32_t *pos_p2,
                            const double *frac, double *out,
                            int32_t stride, int32_t n);

/*
 * Fills g from seven arrays of n doubles and the scalar s:
 *   g[0] = s * a[0]
 *   g[i] = ((e[i] * f[i]) + b[i]) * (h[i] * h[i]) + ((c[i] * d[i]) * a[i]),
 *          i = 1 .. n-1
 *
 *   [in]  a, b, c, d, e, f, h  n doubles each; never written. Element 0 reads
 *                              only a[0] (b[0] .. h[0] are never read)
 *   [out] g                    n doubles; may overlap any input, in which
 *                              case elements are computed one at a time in
 *                              increasing index order from the inputs as
 *                              they stand at that moment
 *   [in]  n                    number of elements; n < 1 writes nothing
 *   [in]  s                    scalar, used for g[0] only
 *
 * s is the last parameter. On System V x86-64 it travels in the first
 * floating-point register whatever its place, so the order of the other
 * nine (a .. h, g, n) is what binary callers rely on. Several elements are
 * computed at once wherever that gives the one-at-a-time values: when g
 * overlaps no input, and when each input that g overlaps starts at g
 * itself (g written over its own input) or after it, or at least eight
 * elements before it; the bits are the same either way. Allocates nothing.
 */
NUMKERN_API void calculate_g(const double *a, const double *b,
                             const double *c, const double *d,
                             const double *e, const double *f,
                             const double *h, double *g, int32_t n,
                             double s);

#ifdef __cplusplus
}
#endif

#endif /* NUMKERN_H */
