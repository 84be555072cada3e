// Lanes of doubles: the vector width of the library's vectorised code, its
// vector type, and the whole-register operations, gathers and transposes
// that the batched solve of numkern::batch is written with. The width is
// chosen here, at build time, from the instruction set the code is
// compiled for. The library has no run-time dispatch and keeps no state;
// numkern::batch compiles its lane code twice on x86-64 (SSE2, and AVX2
// without FMA) and picks one copy per call from what the processor has.
#ifndef NUMKERN_LANES_H
#define NUMKERN_LANES_H

#include <cstddef>
#include <cstring>

// Doubles per vector: two with SSE2 (and with the 128-bit vectors of
// aarch64), four with AVX. Four also where AVX-512 is available: both
// vectorised kernels are bound by memory traffic, which 512-bit vectors do
// not speed up on the machines measured (one AMD EPYC splits them in
// halves). Wider vectors would cost calculate_g up to seven peeled elements
// to align g to 64 bytes, and the delay read, whose samples are separate
// loads at any width, only more lane inserts. The batched solve is bound
// by the division, whose throughput per double is the same at 256 and 512
// bits there.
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
// lane_t holds kLanes doubles, one per lane: the compiler's vector type, so
// that every architecture it targets (SSE2 or AVX on x86-64, the 128-bit
// vectors of aarch64) gets the same code. Arithmetic on it (a * b, a - b,
// 1.0 / a through ones()) is the IEEE operation of each lane on its own,
// rounded as on one double: -ffp-contract=off keeps a multiply and a
// subtract from fusing, and nothing approximates a reciprocal.
// They are internal to each file that includes them: one program may link
// code built for two widths (the benchmarks do), whose functions of the
// same name must not stand in for each other.
#if NUMKERN_HAVE_VECTORS
namespace {

using lane_t = vec_t;

inline lane_t load(const double *p) {
    lane_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double *p, lane_t v) { std::memcpy(p, &v, sizeof v); }
// Every lane d, bits and all (adding d to a zero vector would turn -0.0
// into +0.0).
inline lane_t splat(double d) {
    lane_t v;
    for (int j = 0; j < kLanes; ++j) v[j] = d;
    return v;
}
inline lane_t ones() { return splat(1.0); }
// Lane j holds p[j * s].
inline lane_t gather(const double *p, std::ptrdiff_t s) {
    lane_t v;
    for (int j = 0; j < kLanes; ++j) v[j] = p[j * s];
    return v;
}
inline void scatter(double *p, std::ptrdiff_t s, lane_t v) {
    for (int j = 0; j < kLanes; ++j) p[j * s] = v[j];
}
// Whether any lane is NaN.
inline bool any_nan(lane_t v) {
    bool any = false;
    for (int j = 0; j < kLanes; ++j) any |= v[j] != v[j];
    return any;
}

// A square block transposed: lane j of out[r * step] = p[j * s + r], row r
// of system j; store_block the other way. With four lanes the halves of
// rows are loaded in pairs (systems 0 and 2 in one register, 1 and 3 in
// another), so that one unpack per pair of registers finishes each row.
#if NUMKERN_LANES == 4
typedef double half_t __attribute__((vector_size(2 * sizeof(double))));
inline lane_t pair(const double *lo, const double *hi) {
    half_t a, b;
    std::memcpy(&a, lo, sizeof a);
    std::memcpy(&b, hi, sizeof b);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}
inline void load_block(const double *p, std::ptrdiff_t s, lane_t *out, int step) {
    const lane_t t0 = pair(p, p + 2 * s), t1 = pair(p + s, p + 3 * s);
    const lane_t t2 = pair(p + 2, p + 2 * s + 2), t3 = pair(p + s + 2, p + 3 * s + 2);
    out[0] = __builtin_shufflevector(t0, t1, 0, 4, 2, 6);
    out[step] = __builtin_shufflevector(t0, t1, 1, 5, 3, 7);
    out[2 * step] = __builtin_shufflevector(t2, t3, 0, 4, 2, 6);
    out[3 * step] = __builtin_shufflevector(t2, t3, 1, 5, 3, 7);
}
// Two rows of a block: lane j of r0 = p[j * s], of r1 = p[j * s + 1].
inline void load_two_rows(const double *p, std::ptrdiff_t s, lane_t &r0, lane_t &r1) {
    const lane_t t0 = pair(p, p + 2 * s), t1 = pair(p + s, p + 3 * s);
    r0 = __builtin_shufflevector(t0, t1, 0, 4, 2, 6);
    r1 = __builtin_shufflevector(t0, t1, 1, 5, 3, 7);
}
inline void store_block(double *p, std::ptrdiff_t s, const lane_t *in, int step) {
    const lane_t a = in[0], b = in[step], c = in[2 * step], d = in[3 * step];
    const lane_t t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const lane_t t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const lane_t t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    const lane_t t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    store(p, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
    store(p + s, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
    store(p + 2 * s, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
    store(p + 3 * s, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
}
#elif NUMKERN_LANES == 2
inline void load_block(const double *p, std::ptrdiff_t s, lane_t *out, int step) {
    const lane_t a = load(p), b = load(p + s);
    out[0] = __builtin_shufflevector(a, b, 0, 2);
    out[step] = __builtin_shufflevector(a, b, 1, 3);
}
inline void load_two_rows(const double *p, std::ptrdiff_t s, lane_t &r0, lane_t &r1) {
    const lane_t a = load(p), b = load(p + s);
    r0 = __builtin_shufflevector(a, b, 0, 2);
    r1 = __builtin_shufflevector(a, b, 1, 3);
}
inline void store_block(double *p, std::ptrdiff_t s, const lane_t *in, int step) {
    store(p, __builtin_shufflevector(in[0], in[step], 0, 2));
    store(p + s, __builtin_shufflevector(in[0], in[step], 1, 3));
}
#else
#  error "no lane transposes for this vector width"
#endif

static_assert(sizeof(lane_t) == kLanes * sizeof(double), "a lane_t holds kLanes doubles");

}  // namespace
#endif  // NUMKERN_HAVE_VECTORS

}  // namespace numkern_detail

#endif
