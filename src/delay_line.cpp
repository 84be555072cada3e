// Four-point third-order Lagrange read of many delay lines.
#include "exact_fp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "delay_index.h"
#include "numkern.h"
#include "vector_width.h"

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
    double sample(int32_t pos) const {
        return buffer[numkern_detail::wrapped_index(base, pos)];
    }
    void next() { base += step; }
};

// The same addresses by plain pointer arithmetic, for calls whose row bases
// all fit (see row_bases_fit): it saves the wrapping add and the sign
// extension of every sample.
struct DirectRows {
    const double *row;
    std::ptrdiff_t step;
    double sample(int32_t pos) const { return row[pos]; }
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

template <class Rows>
void read_lines(Rows rows, const int32_t *pos_m1, const int32_t *pos_0,
                const int32_t *pos_p1, const int32_t *pos_p2, const double *frac,
                double *out, int32_t n) {
    int32_t i = 0;
#if NUMKERN_HAVE_VECTORS
    // kLanes lines per step, one per lane.
    for (; i <= n - kLanes; i += kLanes) {
        vec_t ym1, y0, y1, y2, t;
        for (int l = 0; l < kLanes; ++l, rows.next()) {
            ym1[l] = rows.sample(pos_m1[i + l]);
            y0[l] = rows.sample(pos_0[i + l]);
            y1[l] = rows.sample(pos_p1[i + l]);
            y2[l] = rows.sample(pos_p2[i + l]);
        }
        std::memcpy(&t, frac + i, sizeof t);
        const vec_t r = interpolate(ym1, y0, y1, y2, t);
        std::memcpy(out + i, &r, sizeof r);
    }
#endif
    for (; i < n; ++i, rows.next()) {
        out[i] = interpolate(rows.sample(pos_m1[i]), rows.sample(pos_0[i]),
                             rows.sample(pos_p1[i]), rows.sample(pos_p2[i]), frac[i]);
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
