// The batched solver: see numkern_lanes.hpp.
//
// Systems are taken in chunks of up to kGroups registers of lanes. For each
// row, every register of the chunk advances its chain by one row, so
// kGroups independent divisions are in flight while each one waits for its
// own previous row. The forward sweep keeps w and x of every lane in a
// scratch laid out row by row, one register of lanes after the other, so
// the backward sweep reads it contiguously. Inputs and outputs are moved
// between the systems' own rows and the lanes a window of rows at a time,
// through a small stage, in square blocks (as many rows as lanes, one row
// of the block from each system) transposed in registers: every load and
// store of a system's rows is contiguous.
#include "exact_fp.h"

#include <cstddef>
#include <new>

#include "lanes.h"
#include "numkern_lanes.hpp"

namespace numkern {
namespace {

using numkern_detail::kLanes;
using V = numkern_detail::lane_t;
using numkern_detail::gather;
using numkern_detail::load_block;
using numkern_detail::mul;
using numkern_detail::reciprocal;
using numkern_detail::scatter;
using numkern_detail::splat;
using numkern_detail::store_block;
using numkern_detail::sub;

// Registers of lanes in flight: enough independent divisions to cover one
// row's chain (a multiply, a subtract, the division and a multiply, about
// 22 cycles against one division issued every 4 to 5 cycles).
constexpr int kGroups = 8;

// Rows moved into the lanes at a time: two cache lines of each system, a
// stage that stays in the first-level cache.
constexpr int kWindow = 16;
static_assert(kWindow % kLanes == 0);
// Rows ahead whose cache lines are asked for early, into the second-level
// cache (the first holds the stage and the scratch): a chunk reads the rows
// of many systems at once, more streams than the hardware prefetchers
// follow.
constexpr int kAhead = 128;
constexpr int kLineDoubles = 8;
// Longer systems are solved one library call each. A chunk's scratch
// (16 registers of w and x per row) then outgrows the core's caches, the
// inputs come from memory, and one sweep per system, a few sequential
// streams, reads them faster than a chunk's many streams do: on the
// development machine (AMD EPYC) lanes lose from about 4,096 rows on.
constexpr int32_t kMaxLanesRows = 4096;

enum { kLower, kDiag, kUpper, kRhs, kInputs };

// One chunk: G registers of lanes, systems first .. first + G * kLanes - 1.
struct chunk {
    const double *in[kInputs];  // row 0 of the chunk's first system
    std::ptrdiff_t in_stride[kInputs];
    double *x;
    std::ptrdiff_t x_stride;
    int32_t n;
    int next_groups;  // registers of the chunk that follows (0: none)
};

// One block of kLanes rows of one input, rows i0 .. i0 + kLanes - 1, into
// the lanes of the chunk's G registers: stage[r * step + g] holds row
// i0 + r of register g's systems. A shared input (stride 0) is read once
// per row. Once per cache line it also asks for the line kAhead rows on
// (in the next chunk's systems near the end, or for systems shorter than
// that the same row of the next chunk), so that the rows of many systems
// arrive at once.
template <int G>
inline void stage_block(const double *base, std::ptrdiff_t s, int32_t i0, int32_t n,
                        int next_groups, V *stage, int step) {
    if (s == 0) {
        for (int r = 0; r < kLanes; ++r) {
            const V v = splat(base + i0 + r);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) stage[r * step + g] = v;
        }
        return;
    }
    const bool line = i0 % kLineDoubles == 0;
    const bool ahead = n - i0 > kAhead;
    const int32_t next_row = n > kAhead ? i0 + kAhead - n : i0;
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const double *p = base + g * s * kLanes + i0;
        if (line && ahead) {
            for (int j = 0; j < kLanes; ++j) __builtin_prefetch(p + j * s + kAhead, 0, 2);
        } else if (line && g < next_groups) {
            const double *q = base + (G + g) * s * kLanes + next_row;
            for (int j = 0; j < kLanes; ++j) __builtin_prefetch(q + j * s, 0, 2);
        }
        load_block(p, s, stage + g, step);
    }
}

// Rows i0 .. i0 + rows - 1 of one input, as stage_block, the rows after
// the last full block element by element.
template <int G>
inline void stage_input(const double *base, std::ptrdiff_t s, int32_t i0, int rows, int32_t n,
                        int next_groups, V *stage, int step) {
    int r = 0;
    for (; r + kLanes <= rows; r += kLanes) {
        stage_block<G>(base, s, i0 + r, n, next_groups, stage + r * step, step);
    }
    for (; r < rows; ++r) {
        for (int g = 0; g < G; ++g) {
            const double *p = base + g * s * kLanes + i0 + r;
            stage[r * step + g] = s == 0 ? splat(p) : gather(p, s);
        }
    }
}

// Back substitution of a chunk, downward from row n - 2, with xp holding
// x[n-1] of every register; row i's w and x of register g are w_at(i, g)
// and xs[i * G + g]. A window of rows at a time goes back to the systems'
// own rows, each system's rows of the window written together.
template <int G, class WAt>
inline void back_substitute(const chunk &c, const V *xs, WAt w_at, V *xp) {
    const int32_t n = c.n;
    const std::ptrdiff_t group = c.x_stride * kLanes;
    alignas(64) V out[kWindow * G];
    for (int32_t i0 = (n - 1) / kWindow * kWindow; i0 >= 0; i0 -= kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        for (int r = rows - 1; r >= 0; --r) {
            const int32_t i = i0 + r;
            const V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
            if (i < n - 1) {
#pragma GCC unroll 16
                for (int g = 0; g < G; ++g) xp[g] = sub(xr[g], mul(xp[g], w_at(i, g)));
            }
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) out[r * G + g] = xp[g];
        }
        for (int g = 0; g < G; ++g) {
            double *p = c.x + g * group + i0;
            int r = 0;
            for (; r + kLanes <= rows; r += kLanes) store_block(p + r, c.x_stride, out + r * G + g, G);
            for (; r < rows; ++r) scatter(p + r, c.x_stride, out[r * G + g]);
        }
    }
}

// The general path: every lane runs the whole elimination. w and xs hold
// n * G registers each, row by row.
template <int G>
void solve_chunk(const chunk &c, V *w, V *xs) {
    const int32_t n = c.n;
    constexpr int step = kInputs * G;
    alignas(64) V stage[kWindow * step];
    // The previous row's w and x of every register (set by row 0).
    V wp[G] = {}, xp[G] = {};

    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        for (int a = 0; a < kInputs; ++a) {
            stage_input<G>(c.in[a], c.in_stride[a], i0, rows, n, c.next_groups, stage + a * G, step);
        }
        int r = 0;
        if (i0 == 0) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V m = reciprocal(stage[kDiag * G + g]);
                wp[g] = mul(stage[kUpper * G + g], m);
                xp[g] = mul(m, stage[kRhs * G + g]);
                w[g] = wp[g];
                xs[g] = xp[g];
            }
            r = 1;
        }
        for (; r < rows; ++r) {
            const V *row = stage + r * step;
            V *wr = w + static_cast<std::ptrdiff_t>(i0 + r) * G;
            V *xr = xs + static_cast<std::ptrdiff_t>(i0 + r) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V l = row[kLower * G + g];
                const V m = reciprocal(sub(row[kDiag * G + g], mul(wp[g], l)));
                wp[g] = mul(row[kUpper * G + g], m);
                xp[g] = mul(sub(row[kRhs * G + g], mul(xp[g], l)), m);
                wr[g] = wp[g];
                xr[g] = xp[g];
            }
        }
    }
    back_substitute<G>(
        c, xs, [w](int32_t i, int g) { return w[static_cast<std::ptrdiff_t>(i) * G + g]; }, xp);
}

// All three diagonals shared: every lane would compute the same pivots, so
// they are computed once (the same operations on the same values, so the
// same bits) and the lanes carry only x. m[i] is row i's reciprocal pivot
// (r for row 0) and w[i] its w, n doubles each; xs holds n * G registers.
template <int G>
void solve_chunk_shared(const chunk &c, const double *m, const double *w, V *xs) {
    const int32_t n = c.n;
    const double *lower = c.in[kLower];
    alignas(64) V stage[kWindow * G];
    V xp[G] = {};

    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        stage_input<G>(c.in[kRhs], c.in_stride[kRhs], i0, rows, n, c.next_groups, stage, G);
        int r = 0;
        if (i0 == 0) {
            const V m0 = splat(m);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) xs[g] = xp[g] = mul(m0, stage[g]);
            r = 1;
        }
        for (; r < rows; ++r) {
            const int32_t i = i0 + r;
            const V l = splat(lower + i);
            const V mi = splat(m + i);
            const V *row = stage + r * G;
            V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) xr[g] = xp[g] = mul(sub(row[g], mul(xp[g], l)), mi);
        }
    }
    back_substitute<G>(c, xs, [w](int32_t i, int) { return splat(w + i); }, xp);
}

// The shared pivots, exactly as solve_tridiagonal computes them.
void shared_pivots(const double *lower, const double *diag, const double *upper, int32_t n,
                   double *m, double *w) {
    const double r = 1.0 / diag[0];
    m[0] = r;
    w[0] = upper[0] * r;
    for (int32_t i = 1; i < n; ++i) {
        m[i] = 1.0 / (diag[i] - w[i - 1] * lower[i]);
        w[i] = upper[i] * m[i];
    }
}

template <int G>
void solve_groups(const chunk &c, int groups, V *scratch, const double *pivots) {
    if constexpr (G > 1) {
        if (groups < G) {
            solve_groups<G - 1>(c, groups, scratch, pivots);
            return;
        }
    }
    if (pivots != nullptr) {
        solve_chunk_shared<G>(c, pivots, pivots + c.n, scratch);
    } else {
        solve_chunk<G>(c, scratch, scratch + static_cast<std::ptrdiff_t>(c.n) * G);
    }
}

// The sweeps' scratch, aligned for whole-register loads and stores.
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

void solve_tridiagonal_lanes(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<const double> rhs, rows<double> x,
                             solve_tridiagonal_fn one) {
    const std::size_t count = x.count;
    const auto n = static_cast<int32_t>(x.n);
    if (n < 1 || count == 0) return;
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    const std::size_t in_lanes = n > kMaxLanesRows ? 0 : count - count % lanes;
    if (in_lanes > 0) {
        const auto length = static_cast<std::size_t>(n);
        const bool shared = lower.stride == 0 && diag.stride == 0 && upper.stride == 0;
        // w and x of every lane; with shared diagonals, x of every lane and
        // the pivots' m and w once.
        const std::size_t registers = length * static_cast<std::size_t>(kGroups) * (shared ? 1 : 2);
        const std::size_t pivot_registers = shared ? (2 * length + lanes - 1) / lanes : 0;
        const scratch_buffer scratch(registers + pivot_registers);
        double *pivots = nullptr;
        if (shared) {
            pivots = reinterpret_cast<double *>(scratch.get() + registers);
            shared_pivots(lower.data, diag.data, upper.data, n, pivots, pivots + n);
        }
        const rows<const double> inputs[kInputs] = {lower, diag, upper, rhs};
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
            k += static_cast<std::size_t>(groups) * lanes;
            const std::size_t after = (in_lanes - k) / lanes;
            c.next_groups = after < static_cast<std::size_t>(groups) ? static_cast<int>(after)
                                                                     : groups;
            solve_groups<kGroups>(c, groups, scratch.get(), pivots);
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
