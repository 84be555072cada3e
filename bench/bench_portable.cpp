// Floors and anchors built with the library's portable flags.
#include "bench_common.h"
#include "bench_variants.h"

namespace bench {

// Two doubles per step, so stores align to 16 bytes.
void g_loads_floor_2wide(const double *a, const double *b, const double *c, const double *d,
                         const double *e, const double *f, const double *h, double *g,
                         int32_t n, double s) {
    g_loads_floor<2>(a, b, c, d, e, f, h, g, n, s);
}

void g_eigen_portable(const double *a, const double *b, const double *c, const double *d,
                      const double *e, const double *f, const double *h, double *g, int32_t n,
                      double s) {
    g_eigen(a, b, c, d, e, f, h, g, n, s);
}

// Vectorization is turned off to keep this a one-element-at-a-time baseline; n must be at least 1,
// since g[0] is written unconditionally.
__attribute__((optimize("no-tree-vectorize"))) void g_plain_loop(
    const double *a, const double *b, const double *c, const double *d, const double *e,
    const double *f, const double *h, double *g, int32_t n, double s) {
    g[0] = s * a[0];
    for (int32_t i = 1; i < n; ++i) {
        // Reads only index i before writing it, so g may be the same array as a.
        g[i] = ((e[i] * f[i]) + b[i]) * (h[i] * h[i]) + ((c[i] * d[i]) * a[i]);
    }
}

void delay_loads_floor(const double *buffer, const int32_t *pos_m1, const int32_t *pos_0,
                       const int32_t *pos_p1, const int32_t *pos_p2, const double *frac,
                       double *out, int32_t stride, int32_t n) {
    const double *row = buffer;
    // Positions are relative to each line's own row; stepping the pointer avoids an int32_t
    // product i * stride that could overflow.
    for (int32_t i = 0; i < n; ++i, row += stride) {
        double ym1 = row[pos_m1[i]], y0 = row[pos_0[i]], y1 = row[pos_p1[i]],
               y2 = row[pos_p2[i]], t = frac[i];
        // Forces all five loads to happen although only t is stored, leaving out the interpolation
        // arithmetic.
        keep(ym1), keep(y0), keep(y1), keep(y2), keep(t);
        out[i] = t;
    }
}

__attribute__((optimize("no-tree-vectorize"))) void delay_plain_loop(
    const double *buffer, const int32_t *pos_m1, const int32_t *pos_0, const int32_t *pos_p1,
    const int32_t *pos_p2, const double *frac, double *out, int32_t stride, int32_t n) {
    const double *row = buffer;
    for (int32_t i = 0; i < n; ++i, row += stride) {
        const double ym1 = row[pos_m1[i]], y0 = row[pos_0[i]], y1 = row[pos_p1[i]],
                     y2 = row[pos_p2[i]], t = frac[i];
        const double delta = y1 - y0;
        // The factor k vanishes at t = 1, giving y1, while t = 0 gives y0. Samples 0, 1, 2, 3 at t
        // = 0.5 make v zero and yield 1.5.
        const double k = (t - 1.0) * 0.1666667;
        const double u = (y2 - ym1) - delta * 3.0;
        double v = ((ym1 + ym1) - y0 * 3.0) + y2;
        v = v + u * t;
        out[i] = ((v * k) + delta) * t + y0;
    }
}

void solve_chain_floor(const double *lower, const double *diag, const double *upper,
                       const double *rhs, double *x, double *w, int32_t n) {
    double wp = upper[0] * (1.0 / diag[0]);
    w[0] = wp;
    for (int32_t i = 1; i < n; ++i) {
        // Each division waits for the previous wp, so the loop cannot run faster than this chain.
        // With diag 4 and off-diagonals 1, w goes 0.25, then 1 / 3.75. lower[0] is never read.
        wp = upper[i] * (1.0 / (diag[i] - wp * lower[i]));
        w[i] = wp;
    }
    // Not a solution of the system: only the last right-hand side enters, and the chain keeps just
    // the dependent multiply and subtract of back substitution.
    double xn = rhs[n - 1];
    for (int32_t i = n - 2; i >= 0; --i) {
        xn = xn - xn * w[i];
    }
    // Storing the end of the chain keeps the compiler from dropping the loop; the other elements
    // of x stay untouched.
    x[0] = xn;
}

}  // namespace bench
