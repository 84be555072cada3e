// Reference models of the three kernels for the C++ tests and the fuzz
// targets: the formulas of numkern.h written out once more, as plain scalar
// code that shares nothing with the library.
//
// Every operation goes through add, sub, mul or div below, which pass the
// result through a volatile double. The compiler must then round and store
// each result on its own: it cannot fuse a multiply into an add, reorder a
// sum or compute several elements at once, whatever the build flags. This
// is the one way the models are kept scalar; it makes them slow, which
// does not matter on the short arrays they run on.
#ifndef NUMKERN_REFERENCE_MODELS_H
#define NUMKERN_REFERENCE_MODELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

inline double rounded(double v) {
    volatile double stored = v;
    return stored;
}
inline double add(double x, double y) { return rounded(x + y); }
inline double sub(double x, double y) { return rounded(x - y); }
inline double mul(double x, double y) { return rounded(x * y); }
inline double div(double x, double y) { return rounded(x / y); }

// Thomas algorithm as numkern.h writes it, with its own scratch; rhs[i] is
// read before x[i] is written, so x may be rhs.
inline void solve_tridiagonal(const double *lower, const double *diag, const double *upper,
                              const double *rhs, double *x, int32_t n) {
    if (n < 1) return;
    std::vector<double> w(static_cast<std::size_t>(n));
    const double r = div(1.0, diag[0]);
    w[0] = mul(upper[0], r);
    x[0] = mul(r, rhs[0]);
    for (int32_t i = 1; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double m = div(1.0, sub(diag[i], mul(w[k - 1], lower[i])));
        w[k] = mul(upper[i], m);
        x[i] = mul(sub(rhs[i], mul(x[i - 1], lower[i])), m);
    }
    for (int32_t i = n - 2; i >= 0; --i) {
        x[i] = sub(x[i], mul(x[i + 1], w[static_cast<std::size_t>(i)]));
    }
}

// One line of the delay read from its four samples and t.
inline double interpolate(double ym1, double y0, double y1, double y2, double t) {
    const double K = 0.1666667;  // numkern.h's K, deliberately not 1/6
    const double d = sub(y1, y0);
    const double k = mul(sub(t, 1.0), K);
    const double u = sub(sub(y2, ym1), mul(d, 3.0));
    double v = add(sub(add(ym1, ym1), mul(y0, 3.0)), y2);
    v = add(v, mul(u, t));
    return add(mul(add(mul(v, k), d), t), y0);
}

// The element that line i reads at row-relative index pos:
// i * stride + pos modulo 2^32, as a signed 32-bit value.
inline int32_t delay_element(int32_t i, int32_t stride, int32_t pos) {
    const uint32_t sum = static_cast<uint32_t>(i) * static_cast<uint32_t>(stride) +
                         static_cast<uint32_t>(pos);
    return static_cast<int32_t>(sum);
}

inline void delay_line(const double *buffer, const int32_t *pos_m1, const int32_t *pos_0,
                       const int32_t *pos_p1, const int32_t *pos_p2, const double *frac,
                       double *out, int32_t stride, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const auto at = [&](const int32_t *pos) { return buffer[delay_element(i, stride, pos[i])]; };
        out[i] = interpolate(at(pos_m1), at(pos_0), at(pos_p1), at(pos_p2), frac[i]);
    }
}

// One element at a time in increasing order, on whatever memory the
// pointers name: each element reads its inputs before g[i] is written, so
// this is also the definition when g overlaps an input.
inline void calculate_g(const double *a, const double *b, const double *c, const double *d,
                        const double *e, const double *f, const double *h, double *g,
                        int32_t n, double s) {
    if (n < 1) return;
    g[0] = mul(s, a[0]);
    for (int32_t i = 1; i < n; ++i) {
        g[i] = add(mul(add(mul(e[i], f[i]), b[i]), mul(h[i], h[i])), mul(mul(c[i], d[i]), a[i]));
    }
}

}  // namespace reference

#endif
