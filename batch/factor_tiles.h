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

// The same two sweeps for a tile of a grid shared with other workers,
// through a packed scratch: the forward values of columns [0, tw) go to s,
// n rows of tw doubles one after the other, and the back substitution
// reads them from there and writes each solution once to x's rows (`step`
// doubles apart, as b's). The columns go kPackedRegisters registers at a
// time through every row, each register's previous row kept in a
// register: no value waits on a store of the row before. Columns past the
// last whole register one by one.
constexpr std::size_t kPackedRegisters = 8;

template <std::size_t G>
void forward_packed(const double *l, const double *m, const double *b, std::ptrdiff_t step,
                    std::size_t n, double *s, std::size_t sw) {
    const lane_t m0 = splat(m[0]);
    lane_t xp[G];
    for (std::size_t g = 0; g < G; ++g) {
        xp[g] = m0 * load(b + g * kQuad);
        store(s + g * kQuad, xp[g]);
    }
    for (std::size_t i = 1; i < n; ++i) {
        const lane_t li = splat(l[i]), mi = splat(m[i]);
        const double *bi = b + static_cast<std::ptrdiff_t>(i) * step;
        double *si = s + i * sw;
        for (std::size_t g = 0; g < G; ++g) {
            xp[g] = (load(bi + g * kQuad) - xp[g] * li) * mi;
            store(si + g * kQuad, xp[g]);
        }
    }
}

template <std::size_t G>
void back_packed(const double *w, const double *s, std::size_t sw, double *x, std::ptrdiff_t step,
                 std::size_t n) {
    lane_t xp[G];
    const double *sl = s + (n - 1) * sw;
    double *xl = x + static_cast<std::ptrdiff_t>(n - 1) * step;
    for (std::size_t g = 0; g < G; ++g) {
        xp[g] = load(sl + g * kQuad);
        store(xl + g * kQuad, xp[g]);
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        const lane_t wi = splat(w[i]);
        const double *si = s + i * sw;
        double *xi = x + static_cast<std::ptrdiff_t>(i) * step;
        for (std::size_t g = 0; g < G; ++g) {
            xp[g] = load(si + g * kQuad) - xp[g] * wi;
            store(xi + g * kQuad, xp[g]);
        }
    }
}

// Runs f.template operator()<G>(t) for the columns' registers: G =
// kPackedRegisters from column 0 on, then the registers left over (fewer
// than kPackedRegisters) in one go; returns the first column past them.
template <class F>
std::size_t packed_registers(std::size_t tw, F &&f) {
    constexpr std::size_t group = kPackedRegisters * kQuad;
    std::size_t t = 0;
    for (; t + group <= tw; t += group) f.template operator()<kPackedRegisters>(t);
    switch ((tw - t) / kQuad) {
        case 1: f.template operator()<1>(t); break;
        case 2: f.template operator()<2>(t); break;
        case 3: f.template operator()<3>(t); break;
        case 4: f.template operator()<4>(t); break;
        case 5: f.template operator()<5>(t); break;
        case 6: f.template operator()<6>(t); break;
        case 7: f.template operator()<7>(t); break;
        default: break;
    }
    static_assert(kPackedRegisters == 8, "one case per register count below kPackedRegisters");
    return tw - tw % kQuad;
}

inline void forward_tile_packed(const double *l, const double *m, const double *b, double *s,
                                std::size_t n, std::ptrdiff_t step, std::size_t tw) {
    const std::size_t wide = packed_registers(tw, [&]<std::size_t G>(std::size_t t) {
        forward_packed<G>(l, m, b + t, step, n, s + t, tw);
    });
    for (std::size_t t = wide; t < tw; ++t) {
        double xp = m[0] * b[t];
        s[t] = xp;
        for (std::size_t i = 1; i < n; ++i) {
            xp = (b[static_cast<std::ptrdiff_t>(i) * step + static_cast<std::ptrdiff_t>(t)] -
                  xp * l[i]) *
                 m[i];
            s[i * tw + t] = xp;
        }
    }
}

inline void back_tile_packed(const double *w, const double *s, double *x, std::size_t n,
                             std::ptrdiff_t step, std::size_t tw) {
    const std::size_t wide = packed_registers(tw, [&]<std::size_t G>(std::size_t t) {
        back_packed<G>(w, s + t, tw, x + t, step, n);
    });
    for (std::size_t t = wide; t < tw; ++t) {
        double xp = s[(n - 1) * tw + t];
        x[static_cast<std::ptrdiff_t>(n - 1) * step + static_cast<std::ptrdiff_t>(t)] = xp;
        for (std::size_t i = n - 1; i-- > 0;) {
            xp = s[i * tw + t] - xp * w[i];
            x[static_cast<std::ptrdiff_t>(i) * step + static_cast<std::ptrdiff_t>(t)] = xp;
        }
    }
}

}  // namespace
}  // namespace numkern

#endif
