// The two sweeps of a factored solve over systems that lie side by side
// (element i of system t at x[i * width + t]), in the library's lanes: the
// systems of one row advance together, a register of them at a time. The
// stack solve runs them, and the side-by-side solve through factor_lanes.h;
// internal to each file that includes it, like lanes.h, so that code built
// for two vector widths can be linked into one program.
#ifndef NUMKERN_FACTOR_TILES_H
#define NUMKERN_FACTOR_TILES_H

#include <cstddef>

#include "lanes.h"

namespace numkern {
namespace {

// The library's lanes (lanes.h): kQuad doubles in one lane_t, lane-wise
// IEEE arithmetic, read and written unaligned.
constexpr std::size_t kQuad = numkern_detail::kLanes;
using numkern_detail::lane_t;
using numkern_detail::load;
using numkern_detail::splat;
using numkern_detail::store;

// The two sweeps of systems [0, tw) of one tile; rows lie `width` doubles
// apart. kQuad systems at a time, then one at a time.
inline void forward_tile(const double *l, const double *m, const double *b, double *x, std::size_t n,
                  std::size_t width, std::size_t tw) {
    const std::size_t wide = tw - tw % kQuad;
    const lane_t m0 = splat(m[0]);
    for (std::size_t t = 0; t < wide; t += kQuad) store(x + t, m0 * load(b + t));
    for (std::size_t t = wide; t < tw; ++t) x[t] = m[0] * b[t];
    for (std::size_t i = 1; i < n; ++i) {
        const lane_t li = splat(l[i]), mi = splat(m[i]);
        const double *bi = b + i * width;
        double *xi = x + i * width;
        const double *xp = xi - width;
        for (std::size_t t = 0; t < wide; t += kQuad) {
            store(xi + t, (load(bi + t) - load(xp + t) * li) * mi);
        }
        for (std::size_t t = wide; t < tw; ++t) xi[t] = (bi[t] - xp[t] * l[i]) * m[i];
    }
}

inline void back_tile(const double *w, double *x, std::size_t n, std::size_t width, std::size_t tw) {
    const std::size_t wide = tw - tw % kQuad;
    for (std::size_t i = n - 1; i-- > 0;) {
        const lane_t wi = splat(w[i]);
        double *xi = x + i * width;
        const double *xn = xi + width;
        for (std::size_t t = 0; t < wide; t += kQuad) store(xi + t, load(xi + t) - load(xn + t) * wi);
        for (std::size_t t = wide; t < tw; ++t) xi[t] = xi[t] - xn[t] * w[i];
    }
}

}  // namespace
}  // namespace numkern

#endif
