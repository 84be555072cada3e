// The batched solver: see numkern_batch.hpp.
//
// Systems are taken in chunks of up to kGroups registers of lanes. For each
// row, every register of the chunk advances its chain by one row, so
// kGroups independent divisions are in flight while each one waits for its
// own previous row. The forward sweep keeps w and x of every lane in a
// scratch laid out row by row, one register of lanes after the other, so
// the backward sweep reads it contiguously. Inputs and outputs are moved
// between the systems' own rows and the lanes in square blocks (as many
// rows as lanes, one row of the block from each system), transposed in
// registers: every load and store of a system's rows is contiguous.
#include "../src/exact_fp.h"

#include <cstddef>
#include <new>

#include "numkern_batch.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace numkern {
namespace {

#if defined(__AVX__)

constexpr int kLanes = 4;
using V = __m256d;
inline V splat(const double *p) { return _mm256_broadcast_sd(p); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V reciprocal(V a) { return _mm256_div_pd(_mm256_set1_pd(1.0), a); }
// Lane j holds p[j * s].
inline V gather(const double *p, std::ptrdiff_t s) {
    return _mm256_set_pd(p[3 * s], p[2 * s], p[s], p[0]);
}
inline void scatter(double *p, std::ptrdiff_t s, V v) {
    const __m128d lo = _mm256_castpd256_pd128(v);
    const __m128d hi = _mm256_extractf128_pd(v, 1);
    _mm_storel_pd(p, lo);
    _mm_storeh_pd(p + s, lo);
    _mm_storel_pd(p + 2 * s, hi);
    _mm_storeh_pd(p + 3 * s, hi);
}
inline void transpose(V &a, V &b, V &c, V &d) {
    const V t0 = _mm256_unpacklo_pd(a, b);
    const V t1 = _mm256_unpackhi_pd(a, b);
    const V t2 = _mm256_unpacklo_pd(c, d);
    const V t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}
// out[r] lane j = p[j * s + r]: rows r of systems j.
inline void load_block(const double *p, std::ptrdiff_t s, V *out) {
    out[0] = _mm256_loadu_pd(p);
    out[1] = _mm256_loadu_pd(p + s);
    out[2] = _mm256_loadu_pd(p + 2 * s);
    out[3] = _mm256_loadu_pd(p + 3 * s);
    transpose(out[0], out[1], out[2], out[3]);
}
inline void store_block(double *p, std::ptrdiff_t s, const V *in) {
    V a = in[0], b = in[1], c = in[2], d = in[3];
    transpose(a, b, c, d);
    _mm256_storeu_pd(p, a);
    _mm256_storeu_pd(p + s, b);
    _mm256_storeu_pd(p + 2 * s, c);
    _mm256_storeu_pd(p + 3 * s, d);
}

#elif defined(__SSE2__)

constexpr int kLanes = 2;
using V = __m128d;
inline V splat(const double *p) { return _mm_load1_pd(p); }
inline V sub(V a, V b) { return _mm_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm_mul_pd(a, b); }
inline V reciprocal(V a) { return _mm_div_pd(_mm_set1_pd(1.0), a); }
inline V gather(const double *p, std::ptrdiff_t s) { return _mm_set_pd(p[s], p[0]); }
inline void scatter(double *p, std::ptrdiff_t s, V v) {
    _mm_storel_pd(p, v);
    _mm_storeh_pd(p + s, v);
}
inline void load_block(const double *p, std::ptrdiff_t s, V *out) {
    const V a = _mm_loadu_pd(p);
    const V b = _mm_loadu_pd(p + s);
    out[0] = _mm_unpacklo_pd(a, b);
    out[1] = _mm_unpackhi_pd(a, b);
}
inline void store_block(double *p, std::ptrdiff_t s, const V *in) {
    _mm_storeu_pd(p, _mm_unpacklo_pd(in[0], in[1]));
    _mm_storeu_pd(p + s, _mm_unpackhi_pd(in[0], in[1]));
}

#else

// Elsewhere two lanes of plain doubles: the compiler may keep them in
// vector registers; -ffp-contract=off keeps every operation unfused.
constexpr int kLanes = 2;
struct alignas(16) V {
    double v[2];
};
inline V splat(const double *p) { return {{*p, *p}}; }
inline V sub(V a, V b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline V mul(V a, V b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline V reciprocal(V a) { return {{1.0 / a.v[0], 1.0 / a.v[1]}}; }
inline V gather(const double *p, std::ptrdiff_t s) { return {{p[0], p[s]}}; }
inline void scatter(double *p, std::ptrdiff_t s, V a) { p[0] = a.v[0], p[s] = a.v[1]; }
inline void load_block(const double *p, std::ptrdiff_t s, V *out) {
    out[0] = {{p[0], p[s]}};
    out[1] = {{p[1], p[s + 1]}};
}
inline void store_block(double *p, std::ptrdiff_t s, const V *in) {
    p[0] = in[0].v[0], p[1] = in[1].v[0];
    p[s] = in[0].v[1], p[s + 1] = in[1].v[1];
}

#endif

constexpr int kDoubles = static_cast<int>(sizeof(V) / sizeof(double));
static_assert(kDoubles == kLanes);

// Registers of lanes in flight: enough independent divisions to cover one
// row's chain (a multiply, a subtract, the division and a multiply).
#ifndef NUMKERN_LANES_GROUPS
#define NUMKERN_LANES_GROUPS 8
#endif
constexpr int kGroups = NUMKERN_LANES_GROUPS;

enum { kLower, kDiag, kUpper, kRhs, kInputs };

// One chunk: G registers of lanes, systems first .. first + G * kLanes - 1.
struct chunk {
    const double *in[kInputs];       // row 0 of the chunk's first system
    std::ptrdiff_t in_stride[kInputs];
    double *x;
    std::ptrdiff_t x_stride;
    int32_t n;
};

// Rows i0 .. i0 + rows - 1 of one input for every register of the chunk:
// stage[r * G + g] holds row i0 + r of the systems in register g.
template <int G>
inline void stage_rows(const double *base, std::ptrdiff_t s, int32_t i0, int rows, V *stage) {
    if (s == 0) {
        for (int r = 0; r < rows; ++r) {
            const V v = splat(base + i0 + r);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) stage[r * G + g] = v;
        }
        return;
    }
    const std::ptrdiff_t group = s * kLanes;
    for (int g = 0; g < G; ++g) {
        const double *p = base + g * group + i0;
        if (rows == kLanes) {
            V block[kLanes];
            load_block(p, s, block);
            for (int r = 0; r < kLanes; ++r) stage[r * G + g] = block[r];
        } else {
            for (int r = 0; r < rows; ++r) stage[r * G + g] = gather(p + r, s);
        }
    }
}

// The general path: every lane runs the whole elimination.
template <int G>
void solve_chunk(const chunk &c, V *w, V *xs) {
    const int32_t n = c.n;
    alignas(64) V stage[kInputs][kLanes * G];
    // The previous row's w and x of every register (set by row 0).
    V wp[G] = {}, xp[G] = {};

    for (int32_t i0 = 0; i0 < n; i0 += kLanes) {
        const int rows = n - i0 < kLanes ? static_cast<int>(n - i0) : kLanes;
        for (int a = 0; a < kInputs; ++a) {
            stage_rows<G>(c.in[a], c.in_stride[a], i0, rows, stage[a]);
        }
        int r = 0;
        if (i0 == 0) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V m = reciprocal(stage[kDiag][g]);
                wp[g] = mul(stage[kUpper][g], m);
                xp[g] = mul(m, stage[kRhs][g]);
                w[g] = wp[g];
                xs[g] = xp[g];
            }
            r = 1;
        }
        for (; r < rows; ++r) {
            V *wr = w + static_cast<std::ptrdiff_t>(i0 + r) * G;
            V *xr = xs + static_cast<std::ptrdiff_t>(i0 + r) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V l = stage[kLower][r * G + g];
                const V m = reciprocal(sub(stage[kDiag][r * G + g], mul(wp[g], l)));
                wp[g] = mul(stage[kUpper][r * G + g], m);
                xp[g] = mul(sub(stage[kRhs][r * G + g], mul(xp[g], l)), m);
                wr[g] = wp[g];
                xr[g] = xp[g];
            }
        }
    }

    // Back substitution, downward from row n - 2, a block of rows at a time
    // so that each system's rows are stored together.
    V out[kLanes * G];
    const std::ptrdiff_t group = c.x_stride * kLanes;
    const int32_t tail = n % kLanes;
    int32_t i0 = n - (tail == 0 ? kLanes : tail);
    for (; i0 >= 0; i0 -= kLanes) {
        const int rows = n - i0 < kLanes ? static_cast<int>(n - i0) : kLanes;
        for (int r = rows - 1; r >= 0; --r) {
            const int32_t i = i0 + r;
            const V *wr = w + static_cast<std::ptrdiff_t>(i) * G;
            const V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
            if (i == n - 1) {
#pragma GCC unroll 16
                for (int g = 0; g < G; ++g) out[r * G + g] = xp[g];
                continue;
            }
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                xp[g] = sub(xr[g], mul(xp[g], wr[g]));
                out[r * G + g] = xp[g];
            }
        }
        for (int g = 0; g < G; ++g) {
            double *p = c.x + g * group + i0;
            if (rows == kLanes) {
                V block[kLanes];
                for (int r = 0; r < kLanes; ++r) block[r] = out[r * G + g];
                store_block(p, c.x_stride, block);
            } else {
                for (int r = 0; r < rows; ++r) scatter(p + r, c.x_stride, out[r * G + g]);
            }
        }
    }
}

template <int G>
void solve_groups(const chunk &c, int groups, V *w, V *xs) {
    if constexpr (G > 1) {
        if (groups < G) {
            solve_groups<G - 1>(c, groups, w, xs);
            return;
        }
    }
    solve_chunk<G>(c, w, xs);
}

// The sweeps' w and x, aligned for whole-register loads and stores.
class scratch_buffer {
public:
    explicit scratch_buffer(std::size_t registers)
        : data_(static_cast<V *>(
              ::operator new(registers * sizeof(V), std::align_val_t{alignof(V)}))) {}
    ~scratch_buffer() { ::operator delete(data_, std::align_val_t{alignof(V)}); }
    scratch_buffer(const scratch_buffer &) = delete;
    scratch_buffer &operator=(const scratch_buffer &) = delete;
    V *get() const { return data_; }

private:
    V *data_;
};

}  // namespace

void solve_tridiagonal_lanes(const_rows lower, const_rows diag, const_rows upper,
                             const_rows rhs, mut_rows x, std::size_t count, int32_t n,
                             solve_tridiagonal_fn one) {
    if (n < 1 || count == 0) return;
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    const std::size_t in_lanes = count - count % lanes;
    if (in_lanes > 0) {
        const auto rows = static_cast<std::size_t>(n);
        const std::size_t per_scratch = rows * static_cast<std::size_t>(kGroups);
        const scratch_buffer scratch(2 * per_scratch);
        const const_rows inputs[kInputs] = {lower, diag, upper, rhs};
        for (std::size_t k = 0; k < in_lanes;) {
            const std::size_t left = (in_lanes - k) / lanes;
            const int groups = left < static_cast<std::size_t>(kGroups) ? static_cast<int>(left)
                                                                        : kGroups;
            const auto first = static_cast<std::ptrdiff_t>(k);
            chunk c{};
            for (int a = 0; a < kInputs; ++a) {
                c.in[a] = inputs[a].data + first * inputs[a].stride;
                c.in_stride[a] = inputs[a].stride;
            }
            c.x = x.data + first * x.stride;
            c.x_stride = x.stride;
            c.n = n;
            solve_groups<kGroups>(c, groups, scratch.get(), scratch.get() + per_scratch);
            k += static_cast<std::size_t>(groups) * lanes;
        }
    }
    for (std::size_t k = in_lanes; k < count; ++k) {
        const auto at = static_cast<std::ptrdiff_t>(k);
        const tridiagonal_matrix m{lower.data + at * lower.stride, diag.data + at * diag.stride,
                                   upper.data + at * upper.stride};
        one(&m, rhs.data + at * rhs.stride, x.data + at * x.stride, n);
    }
}

int solve_tridiagonal_lane_count() { return kLanes; }

}  // namespace numkern
