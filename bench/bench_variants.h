// Bodies of the floors and anchors that are built twice, once per set of
// flags (bench_portable.cpp, bench_native.cpp). Everything here has internal
// linkage, so each translation unit keeps its own machine code.
#ifndef NUMKERN_BENCH_VARIANTS_H
#define NUMKERN_BENCH_VARIANTS_H

#include <Eigen/Core>

#include <cstdint>

namespace bench {
namespace {

// Keeps a value alive without any instruction: the load cannot be dropped.
template <class T>
inline void keep(T &v) {
    asm volatile("" : "+x"(v));
}

// Seven loads and one store per element, kLanes doubles at a time, with
// the stores aligned as the kernel aligns them.
template <int kLanes>
void g_loads_floor(const double *a, const double *b, const double *c, const double *d,
                   const double *e, const double *f, const double *h, double *g, int32_t n,
                   double s) {
    typedef double vec __attribute__((vector_size(kLanes * sizeof(double))));
    const auto load = [](const double *p) {
        vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    const auto one = [&](int32_t i) {
        double x = a[i], y = b[i], z = c[i], u = d[i], v = e[i], w = f[i], q = h[i];
        keep(y), keep(z), keep(u), keep(v), keep(w), keep(q), keep(x);
        g[i] = x;
    };
    g[0] = s;
    int32_t i = 1;
    for (; i < n && reinterpret_cast<std::uintptr_t>(g + i) % sizeof(vec) != 0; ++i) one(i);
    for (; i + kLanes <= n; i += kLanes) {
        vec va = load(a + i), vb = load(b + i), vc = load(c + i), vd = load(d + i),
            ve = load(e + i), vf = load(f + i), vh = load(h + i);
        // (asm directly: template deduction does not see through the
        // dependent vector type)
        asm volatile("" : "+x"(va), "+x"(vb), "+x"(vc), "+x"(vd), "+x"(ve), "+x"(vf), "+x"(vh));
        __builtin_memcpy(g + i, &va, sizeof va);
    }
    for (; i < n; ++i) one(i);
}

// The g vector as an Eigen array expression.
void g_eigen(const double *a, const double *b, const double *c, const double *d,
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

}  // namespace
}  // namespace bench

#endif
