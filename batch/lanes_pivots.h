// The pivots of the lanes solver's family (see lanes_copy.cpp): computed
// once, exactly as solve_tridiagonal computes them (the factor, and the
// plain solve's diagonals shared by a whole batch), and the sweeps over
// pivots already known, which divide nothing: a factored solve.
//
// A factored solve is latency-bound: each row waits for the multiply, the
// subtract and the multiply of the row before (and the back substitution
// for a multiply and a subtract). Systems of a stack are independent, so
// they are solved in groups whose chains advance together, one row of every
// system of the group at a time: the processor overlaps the waits of one
// system with the work of the others.
// Code with internal linkage, included by lanes_copy.cpp only.
#ifndef NUMKERN_LANES_PIVOTS_H
#define NUMKERN_LANES_PIVOTS_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lane_scratch.h"
#include "lanes.h"
#include "numkern_rows.hpp"

namespace numkern {
namespace {

// The computed pivots of one system, the library's operations in its
// order: m[0] = 1 / diag[0], m[i] = 1 / (diag[i] - w[i-1] * lower[i]), and
// w[i] = upper[i] * m[i]. Element i of a diagonal is p[i * step].
void divide_pivots(const double *lower, std::ptrdiff_t sl, const double *diag,
                   std::ptrdiff_t sd, const double *upper, std::ptrdiff_t su, std::size_t n,
                   double *m, double *w) {
    const double r = 1.0 / diag[0];
    double w_prev = upper[0] * r;
    m[0] = r;
    w[0] = w_prev;
    for (std::size_t i = 1; i < n; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        const double mi = 1.0 / (diag[at * sd] - w_prev * lower[at * sl]);
        w_prev = upper[at * su] * mi;
        m[i] = mi;
        w[i] = w_prev;
    }
}

// ------------------------------------------------ sweeps over stored pivots
// Systems whose chains advance together: enough independent chains to keep
// the multipliers busy through one row's latency, few enough streams for
// the hardware prefetchers.
constexpr int kGroup = 8;

// Systems [first, first + G) of a stack, each with its own factor rows: G
// chains advanced row by row.
template <int G>
void solve_group(const rows<const double> &lower, const rows<const double> &m,
                 const rows<const double> &w, const rows<const double> &rhs,
                 const rows<double> &x, std::size_t first) {
    const std::size_t n = x.n;
    const double *lo[G], *mm[G], *ww[G], *b[G];
    double *out[G];
    double xp[G];
    for (int g = 0; g < G; ++g) {
        const std::size_t k = first + static_cast<std::size_t>(g);
        lo[g] = lower.row(k);
        mm[g] = m.row(k);
        ww[g] = w.row(k);
        b[g] = rhs.row(k);
        out[g] = x.row(k);
    }
    // rhs[i] is read before x[i] is written, so x may be rhs.
    for (int g = 0; g < G; ++g) out[g][0] = xp[g] = mm[g][0] * b[g][0];
    for (std::size_t i = 1; i < n; ++i) {
        for (int g = 0; g < G; ++g) out[g][i] = xp[g] = (b[g][i] - xp[g] * lo[g][i]) * mm[g][i];
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        for (int g = 0; g < G; ++g) out[g][i] = xp[g] = out[g][i] - xp[g] * ww[g][i];
    }
}

// One system with its elements `step` apart (any layout): the sweeps of
// solve_group, element by element.
void solve_strided(const rows<const double> &lower, const rows<const double> &m,
                   const rows<const double> &w, const rows<const double> &rhs,
                   const rows<double> &x, std::size_t k) {
    const std::size_t n = x.n;
    double xp = m.at(k, 0) * rhs.at(k, 0);
    x.at(k, 0) = xp;
    for (std::size_t i = 1; i < n; ++i) {
        xp = (rhs.at(k, i) - xp * lower.at(k, i)) * m.at(k, i);
        x.at(k, i) = xp;
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        xp = x.at(k, i) - xp * w.at(k, i);
        x.at(k, i) = xp;
    }
}

using numkern_detail::kLanes;
using lane_t = numkern_detail::lane_t;
constexpr std::size_t kQuad = numkern_detail::kLanes;

// A stack that shares one factor, its systems in rows (step 1), in the
// lanes of vectors: kLanes systems per register, G registers whose chains
// advance together (enough to cover the latency of a row's multiply,
// subtract and multiply). Each system's rows are read a window at a time
// and turned into lanes with load_block; the forward values wait in a
// scratch of n rows of G registers, read back in place by the back
// substitution, whose values go back to rows with store_block. The same
// operations on the same values as one system at a time, lane by lane.
//
// Sixteen systems a group: measured side by side, 32 ran no faster with
// four lanes and slower with two, whose registers they outnumber.
constexpr int kLaneGroup = 16 / numkern_detail::kLanes;
// Rows of each system read (and written) at once: a whole cache line of
// each, so that a line is fetched once even when the systems' rows lie a
// power of two apart and their lines compete for the same cache sets.
constexpr std::size_t kStoredWindow = 8;

// Rows of a window that starts at row i0 of n.
std::size_t window_rows(std::size_t i0, std::size_t n) {
    return n - i0 < kStoredWindow ? n - i0 : kStoredWindow;
}

// Systems [first, first + G * kLanes) of x through the scratch t (n * G
// registers). One function of more than 80 lines, as it was measured and
// as the compiler has always seen it: where two NaNs meet in one
// operation, which one comes out depends on the operand order the compiler
// picks, and these sweeps, unlike the plain solve's, do not solve such
// systems again by one library call; the same code keeps the same picks.
template <int G>
void solve_lanes_shared(const double *l, const double *m, const double *w,
                        const rows<const double> &rhs, const rows<double> &x, std::size_t first,
                        lane_t *t) {
    using numkern_detail::gather;
    using numkern_detail::load_block;
    using numkern_detail::scatter;
    using numkern_detail::splat;
    using numkern_detail::store_block;
    const std::size_t n = x.n;
    const double *b[G];
    double *out[G];
    for (int g = 0; g < G; ++g) {
        b[g] = rhs.row(first + static_cast<std::size_t>(g) * kQuad);
        out[g] = x.row(first + static_cast<std::size_t>(g) * kQuad);
    }
    lane_t xp[G] = {};  // the previous row of each register
    // Two windows of registers: the one being swept and the next (the
    // forward sweep) or the one before (the back substitution).
    lane_t va[kStoredWindow][G], vb[kStoredWindow][G];
    lane_t(*cur)[G] = va;
    lane_t(*other)[G] = vb;
    // The transposes of a whole window, kBlocks per register, spread over
    // its kStoredWindow rows: each row's chain waits for the one before, and the
    // next window's loads (or the last window's stores) fill the wait.
    // Measured side by side (1,024 systems of 256 rows, one factor): about
    // 0.8 of the time of transposing each window before its chain with two
    // lanes, the same time with four.
    constexpr std::size_t kBlocks = kStoredWindow / kQuad, kTransposes = G * kBlocks;
    // Transposes j of row r: up to kPer of them, written out so that each
    // one's registers are known once the row's loop is unrolled.
    constexpr std::size_t kPer = (kTransposes + kStoredWindow - 1) / kStoredWindow;
    static_assert(kPer <= 4, "at most four transposes per row");
    auto each_transpose = [](std::size_t r, auto &&f) {
        const std::size_t j = r * kPer;
        if (j < kTransposes) f(j);
        if constexpr (kPer > 1) {
            if (j + 1 < kTransposes) f(j + 1);
        }
        if constexpr (kPer > 2) {
            if (j + 2 < kTransposes) f(j + 2);
        }
        if constexpr (kPer > 3) {
            if (j + 3 < kTransposes) f(j + 3);
        }
    };
    auto load_window = [&](lane_t(*v)[G], std::size_t i0, std::size_t here) {
        const std::size_t blocks = here - here % kQuad;
        for (int g = 0; g < G; ++g) {
            for (std::size_t r = 0; r < blocks; r += kQuad) {
                load_block(b[g] + i0 + r, rhs.stride, &v[r][g], G);
            }
            for (std::size_t r = blocks; r < here; ++r) v[r][g] = gather(b[g] + i0 + r, rhs.stride);
        }
    };
    auto store_window = [&](lane_t(*v)[G], std::size_t i0, std::size_t here) {
        const std::size_t blocks = here - here % kQuad;
        for (int g = 0; g < G; ++g) {
            for (std::size_t r = 0; r < blocks; r += kQuad) {
                store_block(out[g] + i0 + r, x.stride, &v[r][g], G);
            }
            for (std::size_t r = blocks; r < here; ++r) scatter(out[g] + i0 + r, x.stride, v[r][g]);
        }
    };
    // Forward: windows of kStoredWindow rows, read kLanes rows at a time (the
    // last rows of all one by one). rhs is read whole before x is
    // written, so x may be rhs.
    load_window(cur, 0, window_rows(0, n));
    for (std::size_t i0 = 0; i0 < n; i0 += kStoredWindow) {
        const std::size_t here = window_rows(i0, n), next = i0 + kStoredWindow;
        if (i0 > 0 && next + kStoredWindow <= n) {
            // A whole window, and the next one whole too.
            const std::ptrdiff_t s = rhs.stride;
#pragma GCC unroll 8
            for (std::size_t r = 0; r < kStoredWindow; ++r) {
                each_transpose(r, [&](std::size_t j) {
                    const int g = static_cast<int>(j / kBlocks);
                    const std::size_t rr = j % kBlocks * kQuad;
                    load_block(b[g] + next + rr, s, &other[rr][g], G);
                });
                const std::size_t i = i0 + r;
                const lane_t li = splat(l[i]), mi = splat(m[i]);
                lane_t *ti = t + i * G;
                for (int g = 0; g < G; ++g) ti[g] = xp[g] = (cur[r][g] - xp[g] * li) * mi;
            }
        } else {
            for (std::size_t r = 0; r < here; ++r) {
                const std::size_t i = i0 + r;
                const lane_t mi = splat(m[i]);
                lane_t *ti = t + i * G;
                if (i == 0) {
                    for (int g = 0; g < G; ++g) ti[g] = xp[g] = mi * cur[r][g];
                } else {
                    const lane_t li = splat(l[i]);
                    for (int g = 0; g < G; ++g) ti[g] = xp[g] = (cur[r][g] - xp[g] * li) * mi;
                }
            }
            if (next < n) load_window(other, next, window_rows(next, n));
        }
        std::swap(cur, other);
    }
    // Back substitution over the same windows from the last; row n-1
    // keeps its forward value. Each window's solutions go to x while the
    // window below is swept.
    std::size_t pending = n;  // the window whose solutions are still in `other`
    for (std::size_t i0 = (n - 1) / kStoredWindow * kStoredWindow;; i0 -= kStoredWindow) {
        const std::size_t here = window_rows(i0, n);
        if (here == kStoredWindow && pending < n && pending + kStoredWindow <= n) {
            const std::ptrdiff_t s = x.stride;
#pragma GCC unroll 8
            for (std::size_t k = 0; k < kStoredWindow; ++k) {
                const std::size_t r = kStoredWindow - 1 - k;
                const std::size_t i = i0 + r;
                const lane_t wi = splat(w[i]);
                const lane_t *ti = t + i * G;
                for (int g = 0; g < G; ++g) cur[r][g] = xp[g] = ti[g] - xp[g] * wi;
                each_transpose(k, [&](std::size_t j) {
                    const int g = static_cast<int>(j / kBlocks);
                    const std::size_t rr = j % kBlocks * kQuad;
                    store_block(out[g] + pending + rr, s, &other[rr][g], G);
                });
            }
        } else {
            if (pending < n) store_window(other, pending, window_rows(pending, n));
            for (std::size_t r = here; r-- > 0;) {
                const std::size_t i = i0 + r;
                const lane_t *ti = t + i * G;
                if (i == n - 1) {
                    for (int g = 0; g < G; ++g) cur[r][g] = xp[g] = ti[g];
                } else {
                    const lane_t wi = splat(w[i]);
                    for (int g = 0; g < G; ++g) cur[r][g] = xp[g] = ti[g] - xp[g] * wi;
                }
            }
        }
        pending = i0;
        std::swap(cur, other);
        if (i0 == 0) {
            store_window(other, 0, here);
            break;
        }
    }
}

// Systems side by side sharing one factor (element i of system t at
// x[i * width + t]), the systems of one row advancing together, a register
// of them at a time: the stack solve's layout for such systems, and the
// side-by-side solve's tiles (lane_table.h).
using numkern_detail::load;
using numkern_detail::splat;
using numkern_detail::store;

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
