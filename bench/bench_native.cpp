// Floors and anchors built for this machine (-march=native), unfused.
#include <Eigen/Core>

#include <cstdint>

#include "bench_common.h"

namespace bench {
namespace {

typedef double v4d __attribute__((vector_size(32)));

inline v4d load4(const double *p) {
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void keep(T &v) {
    asm volatile("" : "+x"(v));
}

}  // namespace

void g_loads_floor_4wide(const double *a, const double *b, const double *c, const double *d,
                         const double *e, const double *f, const double *h, double *g,
                         int32_t n, double s) {
    g[0] = s;
    int32_t i = 1;
    // Aligned stores, as the kernel does: peel until g + i is aligned.
    for (; i < n && reinterpret_cast<std::uintptr_t>(g + i) % sizeof(v4d) != 0; ++i) {
        double x = a[i], y = b[i], z = c[i], u = d[i], v = e[i], w = f[i], q = h[i];
        keep(y), keep(z), keep(u), keep(v), keep(w), keep(q), keep(x);
        g[i] = x;
    }
    for (; i + 4 <= n; i += 4) {
        v4d va = load4(a + i), vb = load4(b + i), vc = load4(c + i), vd = load4(d + i),
            ve = load4(e + i), vf = load4(f + i), vh = load4(h + i);
        keep(vb), keep(vc), keep(vd), keep(ve), keep(vf), keep(vh), keep(va);
        __builtin_memcpy(g + i, &va, sizeof va);
    }
    for (; i < n; ++i) {
        double x = a[i], y = b[i], z = c[i], u = d[i], v = e[i], w = f[i], q = h[i];
        keep(y), keep(z), keep(u), keep(v), keep(w), keep(q), keep(x);
        g[i] = x;
    }
}

void g_eigen_native(const double *a, const double *b, const double *c, const double *d,
                    const double *e, const double *f, const double *h, double *g, int32_t n,
                    double s) {
    g[0] = s * a[0];
    if (n < 2) return;
    using V = Eigen::Map<const Eigen::ArrayXd>;
    const Eigen::Index m = n - 1;
    V A(a + 1, m), B(b + 1, m), C(c + 1, m), D(d + 1, m), E(e + 1, m), F(f + 1, m), H(h + 1, m);
    Eigen::Map<Eigen::ArrayXd> G(g + 1, m);
    G = ((E * F) + B) * (H * H) + ((C * D) * A);
}

}  // namespace bench
