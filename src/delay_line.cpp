// Four-point third-order Lagrange read of many delay lines.
#include "exact_fp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delay_index.h"
#include "lanes.h"
#include "numkern.h"

#if defined(__SSE2__)
#  include <immintrin.h>
#endif

namespace {

#if NUMKERN_HAVE_VECTORS
using numkern_detail::kLanes;
using numkern_detail::vec_t;
#endif

// K of the interpolation formula in numkern.h: the double nearest
// 0.1666667, deliberately not 1/6, because results are defined with it.
constexpr double K = 0.1666667;

// Where line i's samples are: the 32-bit row base i * stride, to which each
// row-relative index is added with 32-bit wrapping.
struct WrappingRows {
    const double *buffer;
    uint32_t base;
    uint32_t step;
    const double *address(int32_t pos) const {
        return buffer + numkern_detail::wrapped_index(base, pos);
    }
    void next() { base += step; }
};

// The same addresses by plain pointer arithmetic, for calls whose row bases
// all fit (see row_bases_fit): it saves the wrapping add and the sign
// extension of every sample.
struct DirectRows {
    const double *row;
    std::ptrdiff_t step;
    const double *address(int32_t pos) const { return row + pos; }
    void next() { row += step; }
};

// The interpolation of one line, for a double or lane-wise for a vector of
// doubles: the same operations in the same order, so the same bits.
template <class T>
inline T interpolate(T ym1, T y0, T y1, T y2, T t) {
    const T delta = y1 - y0;
    const T k = (t - 1.0) * K;
    const T u = (y2 - ym1) - delta * 3.0;
    T v = ((ym1 + ym1) - y0 * 3.0) + y2;
    v = v + u * t;
    return ((v * k) + delta) * t + y0;
}

#if NUMKERN_HAVE_VECTORS
// One sample of each of kLanes consecutive lines, line l's from lanes[l],
// into lane l. On x86 each sample is loaded straight into its half of an
// SSE2 register (a scalar load for the low half, a load-high for the
// other), which spares the shuffle that joins two scalar loads; AVX joins
// two such halves. Elsewhere the compiler's own lane inserts.
template <class Rows>
inline vec_t gather(const Rows (&lanes)[kLanes], const int32_t *pos) {
#  if defined(__SSE2__)
    const auto pair = [&](int l) {
        return _mm_loadh_pd(_mm_load_sd(lanes[l].address(pos[l])), lanes[l + 1].address(pos[l + 1]));
    };
#    if defined(__AVX__)
    static_assert(kLanes == 4, "AVX vectors hold four doubles");
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(2), 1);
#    else
    static_assert(kLanes == 2, "SSE2 vectors hold two doubles");
    return pair(0);
#    endif
#  else
    vec_t v;
    for (int l = 0; l < kLanes; ++l) v[l] = *lanes[l].address(pos[l]);
    return v;
#  endif
}
#endif

template <class Rows>
void read_lines(Rows rows, const int32_t *pos_m1, const int32_t *pos_0,
                const int32_t *pos_p1, const int32_t *pos_p2, const double *frac,
                double *out, int32_t n) {
    int32_t i = 0;
#if NUMKERN_HAVE_VECTORS
    // kLanes lines per step, one per lane. The samples of the next step are
    // loaded before the arithmetic of this one: the loads wait on the
    // caches and the TLB, and issued a step ahead they are in flight while
    // the arithmetic, one long chain per step, runs.
    struct Samples {
        vec_t ym1, y0, y1, y2;
    };
    const auto load_step = [&](int32_t first) {
        Rows lanes[kLanes];
        for (int l = 0; l < kLanes; ++l, rows.next()) lanes[l] = rows;
        return Samples{gather(lanes, pos_m1 + first), gather(lanes, pos_0 + first),
                       gather(lanes, pos_p1 + first), gather(lanes, pos_p2 + first)};
    };
    const auto finish_step = [&](int32_t first, const Samples &y) {
        vec_t t;
        std::memcpy(&t, frac + first, sizeof t);
        const vec_t r = interpolate(y.ym1, y.y0, y.y1, y.y2, t);
        std::memcpy(out + first, &r, sizeof r);
    };
    if (n >= kLanes) {
        Samples next = load_step(0);
        for (; i <= n - 2 * kLanes; i += kLanes) {
            const Samples now = next;
            next = load_step(i + kLanes);
            finish_step(i, now);
        }
        finish_step(i, next);
        i += kLanes;
    }
#endif
    for (; i < n; ++i, rows.next()) {
        out[i] = interpolate(*rows.address(pos_m1[i]), *rows.address(pos_0[i]),
                             *rows.address(pos_p1[i]), *rows.address(pos_p2[i]), frac[i]);
    }
}

}  // namespace

extern "C" void delay_line(const double *buffer, const int32_t *pos_m1,
                           const int32_t *pos_0, const int32_t *pos_p1,
                           const int32_t *pos_p2, const double *frac,
                           double *out, int32_t stride, int32_t n) {
    if (n <= 0) {
        return;
    }
    if (numkern_detail::row_bases_fit(stride, n)) {
        read_lines(DirectRows{buffer, stride}, pos_m1, pos_0, pos_p1, pos_p2, frac, out, n);
    } else {
        read_lines(WrappingRows{buffer, 0, static_cast<uint32_t>(stride)}, pos_m1, pos_0,
                   pos_p1, pos_p2, frac, out, n);
    }
}
