// The g vector: one fixed expression per element.
#include "exact_fp.h"

#include <cstdint>
#include <cstring>

#include "numkern.h"
#include "vector_width.h"

namespace {

// One element, for a double or for a vector of doubles (lane-wise IEEE
// operations): the grouping is the same either way, so are the bits.
template <class T>
inline T g_element(T a, T b, T c, T d, T e, T f, T h) {
    return ((e * f) + b) * (h * h) + ((c * d) * a);
}

// Whether the n doubles at p and the n doubles at q share any byte.
inline bool overlaps(const double *p, const double *q, int32_t n) {
    const auto lo_p = reinterpret_cast<std::uintptr_t>(p);
    const auto lo_q = reinterpret_cast<std::uintptr_t>(q);
    const auto bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
    return lo_p < lo_q + bytes && lo_q < lo_p + bytes;
}

// Elements first .. n-1, one at a time in increasing order. Used whenever
// g overlaps an input: each element then sees earlier elements' writes.
void g_one_at_a_time(const double *a, const double *b, const double *c,
                     const double *d, const double *e, const double *f,
                     const double *h, double *g, int32_t first, int32_t n) {
    for (int32_t i = first; i < n; ++i) {
        g[i] = g_element(a[i], b[i], c[i], d[i], e[i], f[i], h[i]);
    }
}

#if NUMKERN_HAVE_VECTORS
using numkern_detail::kLanes;
using numkern_detail::vec_t;

// A vector of doubles from p; with kAligned, p is known to be aligned to the
// vector width, which lets the compiler fold the load into the arithmetic.
template <bool kAligned>
inline vec_t load(const double *p) {
    vec_t v;
    if (kAligned) {
        std::memcpy(&v, __builtin_assume_aligned(p, sizeof(vec_t)), sizeof v);
    } else {
        std::memcpy(&v, p, sizeof v);
    }
    return v;
}

template <bool kAligned>
inline void store(double *p, vec_t v) {
    std::memcpy(kAligned ? __builtin_assume_aligned(p, sizeof(vec_t)) : p, &v, sizeof v);
}

// Elements i .. while a whole vector remains, two vectors per step; returns
// the first element not done.
template <bool kAligned>
int32_t g_vector_loop(const double *a, const double *b, const double *c,
                      const double *d, const double *e, const double *f,
                      const double *h, double *g, int32_t i, int32_t n) {
    for (; i <= n - 2 * kLanes; i += 2 * kLanes) {
        const int32_t j = i + kLanes;
        const vec_t r0 = g_element(load<kAligned>(a + i), load<kAligned>(b + i),
                                   load<kAligned>(c + i), load<kAligned>(d + i),
                                   load<kAligned>(e + i), load<kAligned>(f + i),
                                   load<kAligned>(h + i));
        const vec_t r1 = g_element(load<kAligned>(a + j), load<kAligned>(b + j),
                                   load<kAligned>(c + j), load<kAligned>(d + j),
                                   load<kAligned>(e + j), load<kAligned>(f + j),
                                   load<kAligned>(h + j));
        store<kAligned>(g + i, r0);
        store<kAligned>(g + j, r1);
    }
    for (; i <= n - kLanes; i += kLanes) {
        store<kAligned>(g + i, g_element(load<kAligned>(a + i), load<kAligned>(b + i),
                                         load<kAligned>(c + i), load<kAligned>(d + i),
                                         load<kAligned>(e + i), load<kAligned>(f + i),
                                         load<kAligned>(h + i)));
    }
    return i;
}

// Elements 1 .. n-1 several at a time, then the tail one at a time. Only
// for a g that overlaps no input. Elements are peeled one at a time until
// g is aligned to the vector width (split stores across cache lines cost
// more than the peeled elements); if the inputs are then aligned too, as
// arrays from one allocator usually are, the loads are aligned as well.
void g_vectorised(const double *a, const double *b, const double *c,
                  const double *d, const double *e, const double *f,
                  const double *h, double *g, int32_t n) {
    int32_t i = 1;
    while (i < n && (reinterpret_cast<std::uintptr_t>(g + i) % sizeof(vec_t)) != 0) {
        g[i] = g_element(a[i], b[i], c[i], d[i], e[i], f[i], h[i]);
        ++i;
    }
    const std::uintptr_t any_misaligned =
        (reinterpret_cast<std::uintptr_t>(a + i) | reinterpret_cast<std::uintptr_t>(b + i) |
         reinterpret_cast<std::uintptr_t>(c + i) | reinterpret_cast<std::uintptr_t>(d + i) |
         reinterpret_cast<std::uintptr_t>(e + i) | reinterpret_cast<std::uintptr_t>(f + i) |
         reinterpret_cast<std::uintptr_t>(h + i)) % sizeof(vec_t);
    i = any_misaligned == 0 ? g_vector_loop<true>(a, b, c, d, e, f, h, g, i, n)
                            : g_vector_loop<false>(a, b, c, d, e, f, h, g, i, n);
    g_one_at_a_time(a, b, c, d, e, f, h, g, i, n);
}
#else
void g_vectorised(const double *a, const double *b, const double *c,
                  const double *d, const double *e, const double *f,
                  const double *h, double *g, int32_t n) {
    g_one_at_a_time(a, b, c, d, e, f, h, g, 1, n);
}
#endif

}  // namespace

extern "C" void calculate_g(const double *a, const double *b, const double *c,
                            const double *d, const double *e, const double *f,
                            const double *h, double *g, int32_t n, double s) {
    if (n < 1) {
        return;
    }
    const bool aliased = overlaps(g, a, n) || overlaps(g, b, n) ||
                         overlaps(g, c, n) || overlaps(g, d, n) ||
                         overlaps(g, e, n) || overlaps(g, f, n) ||
                         overlaps(g, h, n);
    g[0] = s * a[0];
    if (aliased) {
        g_one_at_a_time(a, b, c, d, e, f, h, g, 1, n);
    } else {
        g_vectorised(a, b, c, d, e, f, h, g, n);
    }
}
