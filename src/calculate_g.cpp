// The g vector: one fixed expression per element.
#include "exact_fp.h"

#include <cstdint>
#include <cstring>

#include "lanes.h"
#include "numkern.h"

namespace {

// One element, for a double or for a vector of doubles (lane-wise IEEE
// operations): the grouping is the same either way, so are the bits.
template <class T>
inline T g_element(T a, T b, T c, T d, T e, T f, T h) {
    return ((e * f) + b) * (h * h) + ((c * d) * a);
}

// Elements first .. n-1, one at a time in increasing order: each element
// sees earlier elements' writes to any input that g overlaps.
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

// Elements per step of the vector loop: it loads this many elements of
// every input before it stores any of them in g.
constexpr int32_t kStep = 2 * kLanes;

// Below this many elements g is not aligned first: the peeled elements and
// the choice between aligned and unaligned loops cost more than split
// stores save.
constexpr int32_t kAlignFrom = 64;

// Whether the vector loop gives every element of g the value that the
// one-at-a-time loop gives it, with input p where it lies. The one-at-a-time
// loop computes element i from the inputs as they stand then: elements
// below i of g already written, the others not. An input that does not meet
// g is never written. One that starts at g or after it is read at element i
// from g[i] or beyond, which neither loop has written yet when it reads it
// (a vector step loads before it stores). One that starts a whole step or
// more before g is read at element i from below the step's first element,
// which both loops have written by then. Any other overlap, starting less
// than a step before g or not at a whole element from it, needs the
// one-at-a-time loop.
bool reads_like_one_at_a_time(const double *g, const double *p, std::uintptr_t bytes) {
    const auto from_g = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(p) -
                                                   reinterpret_cast<std::uintptr_t>(g));
    const auto step = static_cast<std::intptr_t>(kStep * sizeof(double));
    if (from_g >= static_cast<std::intptr_t>(bytes) || from_g <= -static_cast<std::intptr_t>(bytes)) {
        return true;
    }
    return from_g % static_cast<std::intptr_t>(sizeof(double)) == 0 &&
           (from_g >= 0 || from_g <= -step);
}

// Whether any of the seven inputs meets g: one unsigned distance per input,
// the smallest compared once, so that the common call, with separate
// arrays, pays a handful of instructions and one branch for the question.
// p meets g when -bytes < p - g < bytes, that is when (p - g) + (bytes - 1),
// taken modulo 2^64, is below 2 * bytes - 1.
inline bool any_meets(const double *g, std::uintptr_t bytes,
                      const double *const (&inputs)[7]) {
    const std::uintptr_t shift = (bytes - 1) - reinterpret_cast<std::uintptr_t>(g);
    std::uintptr_t nearest = reinterpret_cast<std::uintptr_t>(inputs[0]) + shift;
    for (int k = 1; k < 7; ++k) {
        const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(inputs[k]) + shift;
        nearest = d < nearest ? d : nearest;
    }
    return nearest < 2 * bytes - 1;
}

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

// Elements i .. while a whole vector remains: two vectors per step, then one
// more if a whole one is left. Returns the first element not done.
template <bool kAligned>
int32_t g_vector_loop(const double *a, const double *b, const double *c,
                      const double *d, const double *e, const double *f,
                      const double *h, double *g, int32_t i, int32_t n) {
    for (; i <= n - kStep; i += kStep) {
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
    if (i <= n - kLanes) {
        store<kAligned>(g + i, g_element(load<kAligned>(a + i), load<kAligned>(b + i),
                                         load<kAligned>(c + i), load<kAligned>(d + i),
                                         load<kAligned>(e + i), load<kAligned>(f + i),
                                         load<kAligned>(h + i)));
        i += kLanes;
    }
    return i;
}

// Elements 1 .. n-1 several at a time, then the tail one at a time. Only
// where every input reads like the one-at-a-time loop. From kAlignFrom
// elements on, elements are peeled one at a time until g is aligned to the
// vector width (split stores across cache lines cost more than the peeled
// elements); if the inputs are then aligned too, as arrays from one
// allocator usually are, the loads are aligned as well.
void g_vectorised(const double *a, const double *b, const double *c,
                  const double *d, const double *e, const double *f,
                  const double *h, double *g, int32_t n) {
    int32_t i = 1;
    bool aligned = false;
    if (n >= kAlignFrom) {
        while (i < n && (reinterpret_cast<std::uintptr_t>(g + i) % sizeof(vec_t)) != 0) {
            g[i] = g_element(a[i], b[i], c[i], d[i], e[i], f[i], h[i]);
            ++i;
        }
        aligned = ((reinterpret_cast<std::uintptr_t>(a + i) | reinterpret_cast<std::uintptr_t>(b + i) |
                    reinterpret_cast<std::uintptr_t>(c + i) | reinterpret_cast<std::uintptr_t>(d + i) |
                    reinterpret_cast<std::uintptr_t>(e + i) | reinterpret_cast<std::uintptr_t>(f + i) |
                    reinterpret_cast<std::uintptr_t>(h + i)) % sizeof(vec_t)) == 0;
    }
    i = aligned ? g_vector_loop<true>(a, b, c, d, e, f, h, g, i, n)
                : g_vector_loop<false>(a, b, c, d, e, f, h, g, i, n);
    g_one_at_a_time(a, b, c, d, e, f, h, g, i, n);
}

// Elements 1 .. n-1 several at a time when every input reads like the
// one-at-a-time loop, else one at a time.
void g_elements(const double *a, const double *b, const double *c, const double *d,
                const double *e, const double *f, const double *h, double *g, int32_t n) {
    const auto bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
    const double *const inputs[7] = {a, b, c, d, e, f, h};
    bool vector_ok = true;
    if (any_meets(g, bytes, inputs)) {
        for (const double *p : inputs) vector_ok = vector_ok && reads_like_one_at_a_time(g, p, bytes);
    }
    if (vector_ok) {
        g_vectorised(a, b, c, d, e, f, h, g, n);
    } else {
        g_one_at_a_time(a, b, c, d, e, f, h, g, 1, n);
    }
}
#else
void g_elements(const double *a, const double *b, const double *c, const double *d,
                const double *e, const double *f, const double *h, double *g, int32_t n) {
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
    g[0] = s * a[0];
    g_elements(a, b, c, d, e, f, h, g, n);
}
