// Lanes of doubles: the vector width of the library's vectorised code, its
// vector type, and the whole-register operations, gathers and transposes
// that the batched solve of numkern::batch is written with. The width is
// chosen once, here, at build time, from the instruction set the code is
// compiled for. There is no run-time dispatch: the library keeps no state.
#ifndef NUMKERN_LANES_H
#define NUMKERN_LANES_H

#include <cstddef>

#if defined(__SSE2__)
#  include <immintrin.h>
#endif

// Doubles per vector: two with SSE2 (and with the 128-bit vectors of
// aarch64), four with AVX. Four also where AVX-512 is available: both
// vectorised kernels are bound by memory traffic, which 512-bit vectors do
// not speed up on the machines measured (one AMD EPYC splits them in
// halves). Wider vectors would cost calculate_g up to seven peeled elements
// to align g to 64 bytes, and the delay read, whose samples are separate
// loads at any width, only more lane inserts.
#if defined(__AVX__)
#  define NUMKERN_LANES 4
#else
#  define NUMKERN_LANES 2
#endif

namespace numkern_detail {

constexpr int kLanes = NUMKERN_LANES;

#if defined(__GNUC__) || defined(__clang__)
#  define NUMKERN_HAVE_VECTORS 1
// kLanes doubles; arithmetic on it is lane-wise IEEE arithmetic, rounded
// exactly as the same operation on one double.
typedef double vec_t __attribute__((vector_size(kLanes * sizeof(double))));
#else
#  define NUMKERN_HAVE_VECTORS 0
#endif

// ------------------------------------------------------ lane operations
// lane_t holds kLanes doubles, one per lane. Every operation is the IEEE
// operation of each lane on its own, rounded as on one double: no fused
// multiply-add, no reciprocal approximation.
// They are internal to each file that includes them: one program may link
// code built for two widths (the benchmarks do), whose functions of the
// same name must not stand in for each other.
namespace {

#if NUMKERN_LANES == 4 && defined(__AVX__)

using lane_t = __m256d;
inline lane_t splat(const double *p) { return _mm256_broadcast_sd(p); }
inline lane_t sub(lane_t a, lane_t b) { return _mm256_sub_pd(a, b); }
inline lane_t mul(lane_t a, lane_t b) { return _mm256_mul_pd(a, b); }
inline lane_t reciprocal(lane_t a) { return _mm256_div_pd(_mm256_set1_pd(1.0), a); }
// Lane j holds p[j * s].
inline lane_t gather(const double *p, std::ptrdiff_t s) {
    return _mm256_set_pd(p[3 * s], p[2 * s], p[s], p[0]);
}
inline void scatter(double *p, std::ptrdiff_t s, lane_t v) {
    const __m128d lo = _mm256_castpd256_pd128(v);
    const __m128d hi = _mm256_extractf128_pd(v, 1);
    _mm_storel_pd(p, lo);
    _mm_storeh_pd(p + s, lo);
    _mm_storel_pd(p + 2 * s, hi);
    _mm_storeh_pd(p + 3 * s, hi);
}
inline void transpose(lane_t &a, lane_t &b, lane_t &c, lane_t &d) {
    const lane_t t0 = _mm256_unpacklo_pd(a, b);
    const lane_t t1 = _mm256_unpackhi_pd(a, b);
    const lane_t t2 = _mm256_unpacklo_pd(c, d);
    const lane_t t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}
// A square block: out[r * step] lane j = p[j * s + r], rows r of systems j.
// Halves of rows: systems 0 and 2 in one register, 1 and 3 in another,
// so that one unpack per pair of registers finishes each row.
inline void load_block(const double *p, std::ptrdiff_t s, lane_t *out, int step) {
    auto pair = [](const double *lo, const double *hi) {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1);
    };
    const lane_t t0 = pair(p, p + 2 * s), t1 = pair(p + s, p + 3 * s);
    const lane_t t2 = pair(p + 2, p + 2 * s + 2), t3 = pair(p + s + 2, p + 3 * s + 2);
    out[0] = _mm256_unpacklo_pd(t0, t1);
    out[step] = _mm256_unpackhi_pd(t0, t1);
    out[2 * step] = _mm256_unpacklo_pd(t2, t3);
    out[3 * step] = _mm256_unpackhi_pd(t2, t3);
}
// The other way: p[j * s + r] = lane j of in[r * step].
inline void store_block(double *p, std::ptrdiff_t s, const lane_t *in, int step) {
    lane_t a = in[0], b = in[step], c = in[2 * step], d = in[3 * step];
    transpose(a, b, c, d);
    _mm256_storeu_pd(p, a);
    _mm256_storeu_pd(p + s, b);
    _mm256_storeu_pd(p + 2 * s, c);
    _mm256_storeu_pd(p + 3 * s, d);
}

#elif NUMKERN_LANES == 2 && defined(__SSE2__)

using lane_t = __m128d;
inline lane_t splat(const double *p) { return _mm_load1_pd(p); }
inline lane_t sub(lane_t a, lane_t b) { return _mm_sub_pd(a, b); }
inline lane_t mul(lane_t a, lane_t b) { return _mm_mul_pd(a, b); }
inline lane_t reciprocal(lane_t a) { return _mm_div_pd(_mm_set1_pd(1.0), a); }
inline lane_t gather(const double *p, std::ptrdiff_t s) { return _mm_set_pd(p[s], p[0]); }
inline void scatter(double *p, std::ptrdiff_t s, lane_t v) {
    _mm_storel_pd(p, v);
    _mm_storeh_pd(p + s, v);
}
inline void load_block(const double *p, std::ptrdiff_t s, lane_t *out, int step) {
    const lane_t a = _mm_loadu_pd(p);
    const lane_t b = _mm_loadu_pd(p + s);
    out[0] = _mm_unpacklo_pd(a, b);
    out[step] = _mm_unpackhi_pd(a, b);
}
inline void store_block(double *p, std::ptrdiff_t s, const lane_t *in, int step) {
    _mm_storeu_pd(p, _mm_unpacklo_pd(in[0], in[step]));
    _mm_storeu_pd(p + s, _mm_unpackhi_pd(in[0], in[step]));
}

#elif NUMKERN_LANES == 2

// Elsewhere two lanes of plain doubles: the compiler may keep them in
// vector registers; -ffp-contract=off keeps every operation unfused.
struct alignas(16) lane_t {
    double v[2];
};
inline lane_t splat(const double *p) { return {{*p, *p}}; }
inline lane_t sub(lane_t a, lane_t b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline lane_t mul(lane_t a, lane_t b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline lane_t reciprocal(lane_t a) { return {{1.0 / a.v[0], 1.0 / a.v[1]}}; }
inline lane_t gather(const double *p, std::ptrdiff_t s) { return {{p[0], p[s]}}; }
inline void scatter(double *p, std::ptrdiff_t s, lane_t a) { p[0] = a.v[0], p[s] = a.v[1]; }
inline void load_block(const double *p, std::ptrdiff_t s, lane_t *out, int step) {
    out[0] = {{p[0], p[s]}};
    out[step] = {{p[1], p[s + 1]}};
}
inline void store_block(double *p, std::ptrdiff_t s, const lane_t *in, int step) {
    p[0] = in[0].v[0], p[1] = in[step].v[0];
    p[s] = in[0].v[1], p[s + 1] = in[step].v[1];
}

#else
#  error "no lane operations for this vector width"
#endif

static_assert(sizeof(lane_t) == kLanes * sizeof(double), "a lane_t holds kLanes doubles");

}  // namespace

}  // namespace numkern_detail

#endif
