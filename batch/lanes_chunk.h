// The lanes solver's chunks (see lanes_copy.cpp): the chunk of systems and
// how each input is read, the stage that moves rows into the lanes, the
// forward sweep and the back substitution of every layout, and the systems
// solved again by one library call.
// Code with internal linkage, included by lanes_copy.cpp only: the
// benchmarks link the solver built for two vector widths into one program,
// whose functions of the same name must not stand in for each other.
#ifndef NUMKERN_LANES_CHUNK_H
#define NUMKERN_LANES_CHUNK_H

#include <cstddef>
#include <cstdint>

#include "exact_fp.h"
#include "lanes.h"
#include "numkern_lanes.hpp"

#if !NUMKERN_HAVE_VECTORS
#  error "the lanes solver needs the compiler's vector types (GCC or Clang)"
#endif

namespace numkern {
namespace {

using numkern_detail::kLanes;
using V = numkern_detail::lane_t;
using numkern_detail::any_nan;
using numkern_detail::gather;
using numkern_detail::load;
using numkern_detail::load_block;
using numkern_detail::load_two_rows;
using numkern_detail::ones;
using numkern_detail::scatter;
using numkern_detail::splat;
using numkern_detail::store;
using numkern_detail::store_block;

// Registers of lanes in flight: enough independent divisions to cover one
// row's chain (a multiply, a subtract, the division and a multiply)
// against one division issued every few cycles.
constexpr int kGroups = 8;
// Registers of a chunk when every input and x is stored row after row
// and the inputs go through the stage: fewer systems, so that a chunk's
// stage, its scratch and the cache lines of its rows in flight stay in the
// first-level cache, and with two lanes the chains of the forward sweep
// stay in the 16 vector registers. Measured on the development machine
// (AMD EPYC) against 8 registers, side by side, for 4,096 systems of 32
// rows, 1,024 of 256, 256 of 32 and 64 of 256: about a tenth faster with 4
// registers of four lanes (16 systems), 2 to 6 % with 6 of two (12).
constexpr int kStagedGroups = kLanes == 4 ? 4 : 6;

// Rows moved through the stage at a time: two cache lines of each system
// stored row after row, a stage that stays in the first-level cache.
constexpr int kWindow = 16;
static_assert(kWindow % kLanes == 0);
static_assert(kStagedGroups <= kGroups);
// Rows ahead whose cache lines are asked for early, into the second-level
// cache: a chunk of systems stored row after row reads the rows of many
// systems at once, more streams than the hardware prefetchers follow.
constexpr int kAhead = 128;
constexpr int kLineDoubles = 8;
// Systems stored row after row are read as one stream per system and
// input: with long systems, fewer registers of them at a time, so that a
// chunk's scratch (w and x of every lane, 64 bytes per row and register)
// stays near 2 MiB and its streams do not crowd out each other's cache
// lines. Measured on the development machine (AMD EPYC): 64 systems of
// 16,384 rows in 2 registers at a time take about two thirds of the time
// of 8, while 4,096 rows still run best with 8.
constexpr int32_t kStreamRows = 32768;

enum { kLower, kDiag, kUpper, kRhs, kInputs };

// The look of a checked solve at its inputs (solve_tridiagonal_lanes_finite):
// every input element the lanes read goes through see() on its way into
// the sweeps. A double masked to its exponent bits has them in its top
// 16-bit word, 0x7ff0 exactly for NaN and the infinities, and zeros in its
// other words, so the largest such word over everything seen says whether
// all of it was finite: two integer operations a register, on values
// already in registers, and no floating-point operation, so that no
// host's floating-point settings change what it finds. The unchecked
// solve's no_look does nothing.
typedef uint64_t lane_bits __attribute__((vector_size(sizeof(V))));
typedef int16_t lane_words __attribute__((vector_size(sizeof(V))));
struct look {
    static constexpr bool on = true;
    lane_words most{};
    static lane_words top(V v) {
        const lane_bits exponent = lane_bits{} + 0x7ff0000000000000ull;
        return reinterpret_cast<lane_words>(reinterpret_cast<lane_bits>(v) & exponent);
    }
    static lane_words larger(lane_words a, lane_words b) { return a > b ? a : b; }
    void see(V a) { most = larger(most, top(a)); }
    void see(V a, V b, V c, V d) {
        most = larger(most, larger(larger(top(a), top(b)), larger(top(c), top(d))));
    }
    bool finite() const {
        int16_t m = 0;
        for (std::size_t j = 0; j < sizeof(lane_words) / sizeof(int16_t); ++j) {
            m = most[j] > m ? most[j] : m;
        }
        return m < 0x7ff0;
    }
};
struct no_look {
    static constexpr bool on = false;
    void see(V) {}
    void see(V, V, V, V) {}
    bool finite() const { return true; }
};

// How the stage reads one input's rows.
enum class access {
    lanes,   // systems side by side (system step 1): one load per row
    shared,  // system step 0: one element for every lane
    blocks,  // element step 1: square blocks transposed in registers
    single,  // anything else: element by element
};

access access_of(std::ptrdiff_t stride, std::ptrdiff_t step) {
    if (stride == 1) return access::lanes;
    if (stride == 0) return access::shared;
    if (step == 1) return access::blocks;
    return access::single;
}

// One chunk: G registers of lanes, systems first .. first + G * kLanes - 1;
// element i of system j of the chunk at in[a] + j * stride + i * step.
struct chunk {
    const double *in[kInputs];
    std::ptrdiff_t stride[kInputs], step[kInputs];
    access how[kInputs];
    double *x;
    std::ptrdiff_t x_stride, x_step;
    access x_how;
    int32_t n;
    int next_groups;  // registers of the chunk that follows (0: none)
};

// The blocks case of stage_input: Rows rows when it is not 0 (a whole
// window, whose loops the compiler unrolls), else `rows`.
template <int G, int Rows>
void stage_blocks(const chunk &c, int a, int32_t i0, int rows_, V *stage, int step) {
    const int rows = Rows != 0 ? Rows : rows_;
    const double *base = c.in[a];
    const std::ptrdiff_t s = c.stride[a];
    // Register by register, so that each system's cache lines of the
    // window are used up one after the other, before the lines of the
    // other systems (which may fall in the same cache sets when
    // systems lie a power of two apart) evict them.
    const int32_t n = c.n;
    const int blocks = rows / kLanes;
    const bool ahead = n - i0 > kAhead;
    const int32_t next_row = i0 + kAhead - n;
    for (int g = 0; g < G; ++g) {
        const double *p = base + g * s * kLanes + i0;
        // The window's lines kAhead rows on, near the end in the next
        // chunk's systems. Not for systems of kAhead rows or fewer, whose
        // next chunk would come only a window or two later: asking for
        // its lines measured slower there, from the caches and from
        // memory alike (they crowd the first-level cache).
        const double *q = ahead ? p + kAhead
                          : n > kAhead && g < c.next_groups
                              ? base + (G + g) * s * kLanes + next_row
                              : nullptr;
        if (q != nullptr) {
            for (int j = 0; j < kLanes; ++j) {
#pragma GCC unroll 4
                for (int d = 0; d < rows; d += kLineDoubles) {
                    __builtin_prefetch(q + j * s + d, 0, 2);
                }
            }
        }
#pragma GCC unroll 8
        for (int b = 0; b < blocks; ++b) {
            load_block(p + b * kLanes, s, stage + b * kLanes * step + g, step);
        }
        for (int r = blocks * kLanes; r < rows; ++r) {
            stage[r * step + g] = gather(p + r, s);
        }
    }
}

// Rows i0 .. i0 + rows - 1 of input a into the stage: stage[r * step + g]
// holds row i0 + r of register g's systems. For systems stored row after
// row it also asks for the window's cache lines kAhead rows on (in the
// next chunk's systems near the end), so that the rows of many systems
// arrive at once.
template <int G>
void stage_input(const chunk &c, int a, int32_t i0, int rows, V *stage, int step) {
    const double *base = c.in[a];
    const std::ptrdiff_t s = c.stride[a], e = c.step[a];
    switch (c.how[a]) {
    case access::lanes:
        for (int r = 0; r < rows; ++r) {
            const double *p = base + (i0 + r) * e;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) stage[r * step + g] = load(p + g * kLanes);
        }
        return;
    case access::shared:
        for (int r = 0; r < rows; ++r) {
            const V v = splat(base[(i0 + r) * e]);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) stage[r * step + g] = v;
        }
        return;
    case access::blocks:
        if (rows == kWindow) {
            stage_blocks<G, kWindow>(c, a, i0, kWindow, stage, step);
        } else {
            stage_blocks<G, 0>(c, a, i0, rows, stage, step);
        }
        return;
    case access::single:
        for (int r = 0; r < rows; ++r) {
            for (int g = 0; g < G; ++g) {
                stage[r * step + g] = gather(base + g * s * kLanes + (i0 + r) * e, s);
            }
        }
        return;
    }
}

// Where the forward sweep reads its rows. get(a, i, g) is input a's row i
// for register g, valid after window(i0, rows) for i0 <= i < i0 + rows.
// Straight from inputs whose systems lie side by side. (Asking for the
// cache lines of later rows early measured no faster here, from the
// caches or from memory.)
template <int G>
struct direct_rows {
    const chunk &c;
    void window(int32_t, int) const {}
    V get(int a, int32_t i, int g) const { return load(c.in[a] + i * c.step[a] + g * kLanes); }
};
// Through the stage:
template <int G>
struct staged_rows {
    static constexpr int step = kInputs * G;
    const chunk &c;
    V *stage;
    int32_t i0 = 0;
    void window(int32_t first, int rows) {
        i0 = first;
        for (int a = 0; a < kInputs; ++a) stage_input<G>(c, a, first, rows, stage + a * G, step);
    }
    V get(int a, int32_t i, int g) const { return stage[(i - i0) * step + a * G + g]; }
};

// Rows i0 .. i0 + rows - 1 of the solution, held as out[r * G + g], back
// to the systems' own rows.
template <int G>
void write_out(const chunk &c, int32_t i0, int rows, const V *out) {
    const std::ptrdiff_t s = c.x_stride, e = c.x_step;
    switch (c.x_how) {
    case access::lanes:
        for (int r = 0; r < rows; ++r) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) store(c.x + (i0 + r) * e + g * kLanes, out[r * G + g]);
        }
        return;
    case access::blocks:
        if (rows == kWindow) {  // a whole window: loops the compiler unrolls
            for (int g = 0; g < G; ++g) {
                double *p = c.x + g * s * kLanes + i0;
#pragma GCC unroll 8
                for (int r = 0; r < kWindow; r += kLanes) {
                    store_block(p + r, s, out + r * G + g, G);
                }
            }
            return;
        }
        for (int g = 0; g < G; ++g) {
            double *p = c.x + g * s * kLanes + i0;
            int r = 0;
            for (; r + kLanes <= rows; r += kLanes) store_block(p + r, s, out + r * G + g, G);
            for (; r < rows; ++r) scatter(p + r, s, out[r * G + g]);
        }
        return;
    case access::shared:  // not a layout of x: its systems' rows may not overlap
    case access::single:
        for (int r = 0; r < rows; ++r) {
            for (int g = 0; g < G; ++g) {
                scatter(c.x + g * s * kLanes + (i0 + r) * e, s, out[r * G + g]);
            }
        }
        return;
    }
}

// Back substitution of a chunk, downward from row n - 2, with xp holding
// x[n-1] of every register; row i's w and x of register g are w_at(i, g)
// and xs[i * G + g]. Straight to the solution when its systems lie side by
// side, else a window of rows at a time.
template <int G, class WAt>
void back_substitute_lanes(const chunk &c, const V *xs, WAt w_at, V *xp) {
    const int32_t n = c.n;
    const std::ptrdiff_t e = c.x_step;
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) store(c.x + (n - 1) * e + g * kLanes, xp[g]);
    for (int32_t i = n - 2; i >= 0; --i) {
        const V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
        double *to = c.x + i * e;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            xp[g] = xr[g] - xp[g] * w_at(i, g);
            store(to + g * kLanes, xp[g]);
        }
    }
}
template <int G, class WAt>
void back_substitute(const chunk &c, const V *xs, WAt w_at, V *xp) {
    const int32_t n = c.n;
    if (c.x_how == access::lanes) {
        back_substitute_lanes<G>(c, xs, w_at, xp);
        return;
    }
    alignas(64) V out[kWindow * G];
    for (int32_t i0 = (n - 1) / kWindow * kWindow; i0 >= 0; i0 -= kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        for (int r = rows - 1; r >= 0; --r) {
            const int32_t i = i0 + r;
            const V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
            if (i < n - 1) {
#pragma GCC unroll 16
                for (int g = 0; g < G; ++g) xp[g] = xr[g] - xp[g] * w_at(i, g);
            }
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) out[r * G + g] = xp[g];
        }
        write_out<G>(c, i0, rows, out);
    }
}

// The forward sweep of every lane, the elimination of solve_tridiagonal
// operation for operation: w gets n * G registers, row by row, and row i's
// x of register g goes to put_x(i, g, x); wp and xp end as row n-1's w
// and x. Every element of the inputs' rows goes through `seen`, row 0's
// lower element too, which the elimination does not use.
template <int G, class Rows, class PutX, class Look>
void forward_to(Rows &in, int32_t n, V *w, PutX put_x, V *wp, V *xp, Look &seen) {
    const V one = ones();
    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        in.window(i0, rows);
        int32_t i = i0;
        if (i0 == 0) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V d = in.get(kDiag, 0, g), u = in.get(kUpper, 0, g), b = in.get(kRhs, 0, g);
                if constexpr (Look::on) seen.see(in.get(kLower, 0, g), d, u, b);
                const V m = one / d;
                wp[g] = u * m;
                xp[g] = m * b;
                w[g] = wp[g];
                put_x(0, g, xp[g]);
            }
            i = 1;
        }
        for (; i < i0 + rows; ++i) {
            V *wr = w + static_cast<std::ptrdiff_t>(i) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V l = in.get(kLower, i, g), d = in.get(kDiag, i, g);
                const V u = in.get(kUpper, i, g), b = in.get(kRhs, i, g);
                seen.see(l, d, u, b);
                const V m = one / (d - wp[g] * l);
                wp[g] = u * m;
                xp[g] = (b - xp[g] * l) * m;
                wr[g] = wp[g];
                put_x(i, g, xp[g]);
            }
        }
    }
}
// The same with x into xs, n * G registers row by row like w.
template <int G, class Rows, class Look>
void forward(Rows &in, int32_t n, V *w, V *xs, V *wp, V *xp, Look &seen) {
    forward_to<G>(in, n, w,
                  [xs](int32_t i, int g, V v) { xs[static_cast<std::ptrdiff_t>(i) * G + g] = v; },
                  wp, xp, seen);
}

// Room for the systems solved by one library call each: their solutions
// (n doubles per system of a chunk), and 4 * n doubles more (5 * n for the
// systems left over) for elements that are not contiguous.
struct redo_space {
    double *solutions;
    double *gathered;
};

// System j of the chunk by one call of `one`, its solution to `to`
// (contiguous); inputs whose step is not 1 are copied to `gathered` first.
void solve_one(const chunk &c, std::ptrdiff_t j, double *to, double *gathered,
               solve_tridiagonal_fn one) {
    const auto n = static_cast<std::size_t>(c.n);
    const double *p[kInputs];
    for (int a = 0; a < kInputs; ++a) {
        const double *first = c.in[a] + j * c.stride[a];
        if (c.step[a] == 1) {
            p[a] = first;
        } else {
            double *g = gathered + static_cast<std::size_t>(a) * n;
            for (std::size_t i = 0; i < n; ++i) {
                g[i] = first[static_cast<std::ptrdiff_t>(i) * c.step[a]];
            }
            p[a] = g;
        }
    }
    const tridiagonal_matrix m{p[kLower], p[kDiag], p[kUpper]};
    one(&m, p[kRhs], to, c.n);
}

// The systems of a chunk that saw a NaN, solved again by one library call
// each. The lanes compute every value with the library's operations, but
// when both operands of an operation are NaN the result takes the payload
// and sign of one of them, and which one depends on the operand order the
// compiler chose for that operation (it may swap the two of a product),
// which differs between the library and the lanes and between builds. A
// NaN, once in the forward sweep, reaches x[n-1] (every later row's x
// depends on every earlier w and x), so a system whose x[n-1] is not NaN
// saw no NaN in any value its solution depends on, and the order did not
// matter; its back substitution can make a NaN only from non-NaN operands
// (the default NaN, the same either way), carried on with one NaN operand
// per operation. The others are solved here into space.solutions before
// the back substitution may overwrite an in-place rhs, and copied over the
// lanes' results after it.
// Returns the mask of redone lanes (bit g * kLanes + j).
template <int G>
uint64_t redo_nan_systems(const chunk &c, const V *xp, redo_space space,
                          solve_tridiagonal_fn one) {
    uint64_t redone = 0;
    for (int g = 0; g < G; ++g) {
        if (!any_nan(xp[g])) continue;
        for (int j = 0; j < kLanes; ++j) {
            if (xp[g][j] == xp[g][j]) continue;
            const int lane = g * kLanes + j;
            solve_one(c, lane, space.solutions + static_cast<std::ptrdiff_t>(lane) * c.n,
                      space.gathered, one);
            redone |= uint64_t{1} << lane;
        }
    }
    return redone;
}

void copy_redone(const chunk &c, uint64_t redone, const double *solutions) {
    for (int lane = 0; redone != 0; ++lane, redone >>= 1) {
        if ((redone & 1) == 0) continue;
        const double *from = solutions + static_cast<std::ptrdiff_t>(lane) * c.n;
        double *to = c.x + lane * c.x_stride;
        for (int32_t i = 0; i < c.n; ++i) to[i * c.x_step] = from[i];
    }
}
static_assert(kGroups * kLanes <= 64);

}  // namespace
}  // namespace numkern

#endif
