// Factor once, solve many: the sweeps of numkern_factor.hpp
// (factor_tridiagonal_rows, solve_factored_rows) and of the side-by-side
// solve's tiles (factor_lanes.h), the code that runs in vector lanes. Built
// once per vector width where the library picks the width at run time, so
// nothing here but those entry points has external linkage: an inline
// function of a header emitted by the wider copy could stand in for the
// narrower copy's and run instructions the processor lacks.
//
// A factored solve is latency-bound: each row waits for the multiply, the
// subtract and the multiply of the row before (and the back substitution for
// a multiply and a subtract). Systems of a stack are independent, so they
// are solved in groups whose chains advance together, one row of every
// system of the group at a time: the processor overlaps the waits of one
// system with the work of the others.
#include "exact_fp.h"

#include <cstddef>
#include <new>
#include <utility>

#include "factor_lanes.h"
#include "factor_tiles.h"
#include "lane_scratch.h"
#include "lanes.h"
#include "numkern_factor.hpp"

namespace numkern {
namespace {

// Systems whose chains advance together: enough independent chains to keep
// the multipliers busy through one row's latency, few enough streams for
// the hardware prefetchers.
constexpr int kGroup = 8;

// Systems [first, first + G) of a stack: G chains advanced row by row.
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

}  // namespace

void factor_tridiagonal_rows(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<double> m, rows<double> w) {
    const std::size_t n = m.n;
    if (n == 0) return;
    for (std::size_t k = 0; k < m.count; ++k) {
        const double *l = lower.row(k), *d = diag.row(k), *u = upper.row(k);
        double *mk = m.row(k), *wk = w.row(k);
        const double r = 1.0 / d[0];
        double w_prev = u[0] * r;
        mk[0] = r;
        wk[0] = w_prev;
        for (std::size_t i = 1; i < n; ++i) {
            const double mi = 1.0 / (d[i] - w_prev * l[i]);
            w_prev = u[i] * mi;
            mk[i] = mi;
            wk[i] = w_prev;
        }
    }
}

namespace {

// A stack that shares one factor, its systems in the lanes of vectors:
// kLanes systems per register, G registers whose chains advance together
// (enough to cover the latency of a row's multiply, subtract and multiply).
// Each system's rows are read a window at a time and turned into lanes
// with load_block; the forward values wait in a scratch of n rows of G
// registers, read back in place by the back substitution, whose values go
// back to rows with store_block. The same operations on the same values
// as one system at a time, lane by lane.
//
// Sixteen systems a group: measured side by side, 32 ran no faster with
// four lanes and slower with two, whose registers they outnumber.
constexpr int kLaneGroup = 16 / numkern_detail::kLanes;
// Rows of each system read (and written) at once: a whole cache line of
// each, so that a line is fetched once even when the systems' rows lie a
// power of two apart and their lines compete for the same cache sets.
constexpr std::size_t kWindow = 8;

using numkern_detail::kLanes;

// Rows of a window that starts at row i0 of n.
std::size_t window_rows(std::size_t i0, std::size_t n) {
    return n - i0 < kWindow ? n - i0 : kWindow;
}

// Systems [first, first + G * kLanes) of x through the scratch t (n * G
// registers).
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
    lane_t va[kWindow][G], vb[kWindow][G];
    lane_t(*cur)[G] = va;
    lane_t(*other)[G] = vb;
    // The transposes of a whole window, kBlocks per register, spread over
    // its kWindow rows: each row's chain waits for the one before, and the
    // next window's loads (or the last window's stores) fill the wait.
    // Measured side by side (1,024 systems of 256 rows, one factor): about
    // 0.8 of the time of transposing each window before its chain with two
    // lanes, the same time with four.
    constexpr std::size_t kBlocks = kWindow / kQuad, kTransposes = G * kBlocks;
    // Transposes j of row r: up to kPer of them, written out so that each
    // one's registers are known once the row's loop is unrolled.
    constexpr std::size_t kPer = (kTransposes + kWindow - 1) / kWindow;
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
    // Forward: windows of kWindow rows, read kLanes rows at a time (the
    // last rows of all one by one). rhs is read whole before x is
    // written, so x may be rhs.
    load_window(cur, 0, window_rows(0, n));
    for (std::size_t i0 = 0; i0 < n; i0 += kWindow) {
        const std::size_t here = window_rows(i0, n), next = i0 + kWindow;
        if (i0 > 0 && next + kWindow <= n) {
            // A whole window, and the next one whole too.
            const std::ptrdiff_t s = rhs.stride;
#pragma GCC unroll 8
            for (std::size_t r = 0; r < kWindow; ++r) {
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
    for (std::size_t i0 = (n - 1) / kWindow * kWindow;; i0 -= kWindow) {
        const std::size_t here = window_rows(i0, n);
        if (here == kWindow && pending < n && pending + kWindow <= n) {
            const std::ptrdiff_t s = x.stride;
#pragma GCC unroll 8
            for (std::size_t k = 0; k < kWindow; ++k) {
                const std::size_t r = kWindow - 1 - k;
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

}  // namespace

void solve_factored_rows(rows<const double> lower, rows<const double> m, rows<const double> w,
                         rows<const double> rhs, rows<double> x) {
    if (x.n == 0 || x.count == 0) return;
    const bool shared_factor = lower.stride == 0 && m.stride == 0 && w.stride == 0 &&
                               lower.step == 1 && m.step == 1 && w.step == 1;
    if (rhs.step != 1 || x.step != 1 || lower.step != 1 || m.step != 1 || w.step != 1) {
        // Systems side by side (element i of system k at k + i * step): one
        // shared factor sweeps them together in vectors, where they lie.
        if (shared_factor && rhs.stride == 1 && x.stride == 1 && rhs.step == x.step &&
            x.step > 0 && static_cast<std::size_t>(x.step) >= x.count) {
            const auto width = static_cast<std::size_t>(x.step);
            forward_tile(lower.data, m.data, rhs.data, x.data, x.n, width, x.count);
            back_tile(w.data, x.data, x.n, width, x.count);
            return;
        }
        for (std::size_t k = 0; k < x.count; ++k) solve_strided(lower, m, w, rhs, x, k);
        return;
    }
    std::size_t k = 0;
    if (lower.stride == 0 && m.stride == 0 && w.stride == 0 && x.count >= kLanes) {
        constexpr std::size_t wide = kLaneGroup * kLanes;
        const lane_scratch scratch((x.count >= wide ? kLaneGroup : 1) * x.n);
        for (; k + wide <= x.count; k += wide) {
            solve_lanes_shared<kLaneGroup>(lower.data, m.data, w.data, rhs, x, k, scratch.get());
        }
        for (; k + kLanes <= x.count; k += kLanes) {
            solve_lanes_shared<1>(lower.data, m.data, w.data, rhs, x, k, scratch.get());
        }
    }
    for (; k + kGroup <= x.count; k += kGroup) solve_group<kGroup>(lower, m, w, rhs, x, k);
    if (x.count - k >= 4) {
        solve_group<4>(lower, m, w, rhs, x, k);
        k += 4;
    }
    for (; k < x.count; ++k) solve_group<1>(lower, m, w, rhs, x, k);
}

namespace detail {

void forward_factored_tile(const double *l, const double *m, const double *b, double *x,
                           std::size_t n, std::size_t width, std::size_t tw) {
    forward_tile(l, m, b, x, n, width, tw);
}

void back_factored_tile(const double *w, double *x, std::size_t n, std::size_t width,
                        std::size_t tw) {
    back_tile(w, x, n, width, tw);
}

void forward_factored_packed(const double *l, const double *m, const double *b, double *s,
                             std::size_t n, std::ptrdiff_t step, std::size_t tw) {
    forward_tile_packed(l, m, b, s, n, step, tw);
}

void back_factored_packed(const double *w, const double *s, double *x, std::size_t n,
                          std::ptrdiff_t step, std::size_t tw) {
    back_tile_packed(w, s, x, n, step, tw);
}

}  // namespace detail
}  // namespace numkern
