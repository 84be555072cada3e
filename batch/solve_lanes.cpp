// The batched solver: see numkern_lanes.hpp.
//
// Systems are taken in chunks of up to kGroups registers of lanes. For each
// row, every register of the chunk advances its chain by one row, so
// kGroups independent divisions are in flight while each one waits for its
// own previous row. The forward sweep keeps w and x of every lane in a
// scratch laid out row by row, one register of lanes after the other, so
// the backward sweep reads it contiguously, and only the backward sweep
// writes the solution.
//
// Where each input's systems lie next to each other (element i of systems
// k .. k + lanes - 1 side by side, the interleaved layout a sweep across
// columns of an (n, systems) array gives), the lanes load each row straight
// from the input and store the solution straight back. Any other layout is
// moved into the lanes a window of rows at a time, through a small stage:
// systems stored row after row (element step 1) in square blocks (as many
// rows as lanes, one row of the block from each system) transposed in
// registers, so that every load and store of a system's rows is
// contiguous; any other steps element by element. Long systems with every
// input and x stored row after row skip the stage: the sweeps do those
// transposes themselves.
#include "exact_fp.h"

#include <cstddef>
#include <cstdint>
#include <new>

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

// Rows moved through the stage at a time: two cache lines of each system
// stored row after row, a stage that stays in the first-level cache.
constexpr int kWindow = 16;
static_assert(kWindow % kLanes == 0);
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

// Rows i0 .. i0 + rows - 1 of input a into the stage: stage[r * step + g]
// holds row i0 + r of register g's systems. For systems stored row after
// row it also asks for the window's cache lines kAhead rows on (in the
// next chunk's systems near the end, or for systems shorter than that the
// same rows of the next chunk), so that the rows of many systems arrive at
// once.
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
    case access::blocks: {
        // Register by register, so that each system's cache lines of the
        // window are used up one after the other, before the lines of the
        // other systems (which may fall in the same cache sets when
        // systems lie a power of two apart) evict them.
        const int32_t n = c.n;
        const int blocks = rows / kLanes;
        const bool ahead = n - i0 > kAhead;
        const int32_t next_row = n > kAhead ? i0 + kAhead - n : i0;
        for (int g = 0; g < G; ++g) {
            const double *p = base + g * s * kLanes + i0;
            // The window's lines kAhead rows on (or the next chunk's).
            const double *q = ahead ? p + kAhead
                              : g < c.next_groups ? base + (G + g) * s * kLanes + next_row
                                                  : nullptr;
            if (q != nullptr) {
                for (int j = 0; j < kLanes; ++j) {
                    for (int d = 0; d < rows; d += kLineDoubles) {
                        __builtin_prefetch(q + j * s + d, 0, 2);
                    }
                }
            }
            for (int b = 0; b < blocks; ++b) {
                load_block(p + b * kLanes, s, stage + b * kLanes * step + g, step);
            }
            for (int r = blocks * kLanes; r < rows; ++r) {
                stage[r * step + g] = gather(p + r, s);
            }
        }
        return;
    }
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
// operation for operation: w and xs get n * G registers each, row by row;
// wp and xp end as row n-1's w and x.
template <int G, class Rows>
void forward(Rows &in, int32_t n, V *w, V *xs, V *wp, V *xp) {
    const V one = ones();
    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        in.window(i0, rows);
        int32_t i = i0;
        if (i0 == 0) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V m = one / in.get(kDiag, 0, g);
                wp[g] = in.get(kUpper, 0, g) * m;
                xp[g] = m * in.get(kRhs, 0, g);
                w[g] = wp[g];
                xs[g] = xp[g];
            }
            i = 1;
        }
        for (; i < i0 + rows; ++i) {
            V *wr = w + static_cast<std::ptrdiff_t>(i) * G;
            V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V l = in.get(kLower, i, g);
                const V m = one / (in.get(kDiag, i, g) - wp[g] * l);
                wp[g] = in.get(kUpper, i, g) * m;
                xp[g] = (in.get(kRhs, i, g) - xp[g] * l) * m;
                wr[g] = wp[g];
                xr[g] = xp[g];
            }
        }
    }
}

// All three diagonals shared: every lane would compute the same pivots, so
// they are computed once (the same operations on the same values, so the
// same bits) and the lanes carry only x. m[i] is row i's reciprocal pivot
// (r for row 0) and w[i] its w, n doubles each.
template <int G, class Rows>
void forward_shared(Rows &in, int32_t n, const double *m, V *xs, V *xp) {
    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        in.window(i0, rows);
        int32_t i = i0;
        if (i0 == 0) {
            const V m0 = splat(m[0]);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) xs[g] = xp[g] = m0 * in.get(kRhs, 0, g);
            i = 1;
        }
        for (; i < i0 + rows; ++i) {
            const V l = splat(m[n + n + i]);
            const V mi = splat(m[i]);
            V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) xr[g] = xp[g] = (in.get(kRhs, i, g) - xp[g] * l) * mi;
        }
    }
}

// Only the rhs goes through the stage when the diagonals are shared.
template <int G>
struct staged_rhs {
    const chunk &c;
    V *stage;
    int32_t i0 = 0;
    void window(int32_t first, int rows) {
        i0 = first;
        stage_input<G>(c, kRhs, first, rows, stage, G);
    }
    V get(int, int32_t i, int g) const { return stage[(i - i0) * G + g]; }
};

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

// ------------------------------------------------- systems stored in rows
// Long systems (kLongRows rows or more) with every input and x stored row
// after row (element step 1, no system shared): the forward sweep
// transposes the inputs as it goes, a square block of rows of one
// register's systems at a time straight into registers, and the back
// sweep transposes its solution the same way into x. No stage between
// memory and the lanes: each row of a register costs its loads and
// shuffles, the two scratch stores of w and x, and one store of the
// solution. Taken kLongSystems systems at a time (one register of four
// lanes, two of two), so that their w and x (64 KiB per 1,024 rows) stay
// near the core. Measured on the development machine (AMD EPYC), side by
// side with the stage and its eight or two registers: about half the time
// for 1,024 systems of 1,024 rows, 256 of 4,096, 128 of 8,192 and 64 of
// 16,384 with four lanes, a quarter to a half less with two; with two
// lanes two registers ran faster than one, with four lanes one faster
// than two.
//
// Shorter systems keep the stage: from 32 to 512 rows this way measured
// slower with four lanes, with any number of registers from one to eight,
// and with two faster in some runs and slower in others. Each cache line
// of a system's rows is read here in two or more visits, a block at a
// time, with the lines of every other register of the chunk read in
// between; with systems a power of two apart, the lines of one row of all
// of them fall in a few sets of the first-level cache, and each visit
// fetches them again.
constexpr int32_t kLongRows = 1024;
constexpr int kLongSystems = 4;
static_assert(kLongSystems % kLanes == 0);

bool stored_in_rows(const chunk &c) {
    for (int a = 0; a < kInputs; ++a) {
        if (c.how[a] != access::blocks) return false;
    }
    return c.x_how == access::blocks;
}

// The path of solve_chunk_rows for this chunk.
bool transpose_in_sweeps(const chunk &c) { return c.n >= kLongRows && stored_in_rows(c); }

// The cache lines of rows i .. i + kLineDoubles - 1 of register g's
// systems, kAhead rows on (in the next chunk's systems near the end, or
// for systems shorter than that the same rows of the next chunk), asked
// for early: the hardware prefetchers do not follow this many streams.
template <int G>
void prefetch_rows(const chunk &c, int32_t i, int g) {
    const int32_t n = c.n;
    const bool ahead = n - i > kAhead;
    const int32_t next_row = n > kAhead ? i + kAhead - n : i;
    if (!ahead && g >= c.next_groups) return;
    for (int a = 0; a < kInputs; ++a) {
        const std::ptrdiff_t s = c.stride[a];
        const double *q = ahead ? c.in[a] + g * s * kLanes + i + kAhead
                                : c.in[a] + (G + g) * s * kLanes + next_row;
        for (int j = 0; j < kLanes; ++j) __builtin_prefetch(q + j * s, 0, 2);
    }
}

// The forward sweep of forward() for systems stored in rows, the same
// operations in the same order: w and xs get n * G registers each, row by
// row; xp ends as row n-1's x. Rows 0 .. kLanes - 1 two at a time (four
// loads of half a register per input and two shuffles, or with two lanes
// one load and one shuffle each), then square blocks of kLanes rows, each
// register's block of every input loaded and its kLanes rows of the chain
// run before the next register's; the rows left after the last block two
// at a time, then one by one. n is at least kLongRows.
template <int G>
void forward_rows(const chunk &c, V *w, V *xs, V *xp) {
    const int32_t n = c.n;
    const V one = ones();
    const std::ptrdiff_t *const s = c.stride;
    const auto at = [&c](int a, int g, int32_t i) {
        return c.in[a] + g * c.stride[a] * kLanes + i;
    };
    V wp[G];
    for (int g = 0; g < G; ++g) {
        prefetch_rows<G>(c, 0, g);
        V l0, l1, d0, d1, u0, u1, b0, b1;
        load_two_rows(at(kLower, g, 0), s[kLower], l0, l1);
        load_two_rows(at(kDiag, g, 0), s[kDiag], d0, d1);
        load_two_rows(at(kUpper, g, 0), s[kUpper], u0, u1);
        load_two_rows(at(kRhs, g, 0), s[kRhs], b0, b1);
        const V m0 = one / d0;
        const V w0 = u0 * m0, x0 = m0 * b0;
        const V m1 = one / (d1 - w0 * l1);
        w[g] = w0;
        xs[g] = x0;
        w[G + g] = wp[g] = u1 * m1;
        xs[G + g] = xp[g] = (b1 - x0 * l1) * m1;
    }
    int32_t i = 2;
    if constexpr (kLanes == 4) {  // rows 2 and 3: the blocks start at row kLanes
        V *wr = w + 2 * G, *xr = xs + 2 * G;
        for (int g = 0; g < G; ++g) {
            V l0, l1, d0, d1, u0, u1, b0, b1;
            load_two_rows(at(kLower, g, 2), s[kLower], l0, l1);
            load_two_rows(at(kDiag, g, 2), s[kDiag], d0, d1);
            load_two_rows(at(kUpper, g, 2), s[kUpper], u0, u1);
            load_two_rows(at(kRhs, g, 2), s[kRhs], b0, b1);
            const V m0 = one / (d0 - wp[g] * l0);
            const V w0 = u0 * m0, x0 = (b0 - xp[g] * l0) * m0;
            const V m1 = one / (d1 - w0 * l1);
            wr[g] = w0;
            xr[g] = x0;
            wr[G + g] = wp[g] = u1 * m1;
            xr[G + g] = xp[g] = (b1 - x0 * l1) * m1;
        }
        i = 4;
    }
    {  // square blocks of kLanes rows, a register at a time
        const int32_t blocks = (n - kLanes) / kLanes;
        for (int32_t k = 0; k < blocks; ++k) {
            const int32_t r0 = kLanes + k * kLanes;
            V *const wr = w + static_cast<std::ptrdiff_t>(r0) * G;
            V *const xr = xs + static_cast<std::ptrdiff_t>(r0) * G;
            const bool fetch = r0 % kLineDoubles == 0;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                if (fetch) prefetch_rows<G>(c, r0, g);
                V l[kLanes], d[kLanes], u[kLanes], b[kLanes];
                load_block(at(kLower, g, r0), s[kLower], l, 1);
                load_block(at(kDiag, g, r0), s[kDiag], d, 1);
                load_block(at(kUpper, g, r0), s[kUpper], u, 1);
                load_block(at(kRhs, g, r0), s[kRhs], b, 1);
                V wv = wp[g], xv = xp[g];
#pragma GCC unroll 4
                for (int r = 0; r < kLanes; ++r) {
                    const V m = one / (d[r] - wv * l[r]);
                    wv = u[r] * m;
                    xv = (b[r] - xv * l[r]) * m;
                    wr[r * G + g] = wv;
                    xr[r * G + g] = xv;
                }
                wp[g] = wv;
                xp[g] = xv;
            }
        }
        i = kLanes + blocks * kLanes;
    }
    for (; i + 2 <= n; i += 2) {
        V *const wr = w + static_cast<std::ptrdiff_t>(i) * G;
        V *const xr = xs + static_cast<std::ptrdiff_t>(i) * G;
        const bool fetch = i % kLineDoubles == 0;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            if (fetch) prefetch_rows<G>(c, i, g);
            V l0, l1, d0, d1, u0, u1, b0, b1;
            load_two_rows(at(kLower, g, i), s[kLower], l0, l1);
            load_two_rows(at(kDiag, g, i), s[kDiag], d0, d1);
            load_two_rows(at(kUpper, g, i), s[kUpper], u0, u1);
            load_two_rows(at(kRhs, g, i), s[kRhs], b0, b1);
            const V m0 = one / (d0 - wp[g] * l0);
            const V w0 = u0 * m0, x0 = (b0 - xp[g] * l0) * m0;
            const V m1 = one / (d1 - w0 * l1);
            wr[g] = w0;
            xr[g] = x0;
            wr[G + g] = wp[g] = u1 * m1;
            xr[G + g] = xp[g] = (b1 - x0 * l1) * m1;
        }
    }
    if (i < n) {  // the last row of an odd n
        V *const wr = w + static_cast<std::ptrdiff_t>(i) * G;
        V *const xr = xs + static_cast<std::ptrdiff_t>(i) * G;
        for (int g = 0; g < G; ++g) {
            const V l = gather(at(kLower, g, i), s[kLower]);
            const V m = one / (gather(at(kDiag, g, i), s[kDiag]) - wp[g] * l);
            wr[g] = gather(at(kUpper, g, i), s[kUpper]) * m;
            xr[g] = xp[g] = (gather(at(kRhs, g, i), s[kRhs]) - xp[g] * l) * m;
        }
    }
}

// The back substitution of back_substitute() for x stored in rows, each
// register's rows a square block at a time, transposed in registers into
// x; the block holding row n-1 first, element by element when it is not
// a whole block.
template <int G>
void back_rows(const chunk &c, const V *w, const V *xs, const V *xp) {
    const int32_t n = c.n;
    const std::ptrdiff_t s = c.x_stride, sg = s * kLanes;
    double *const x = c.x;
    V cur[G];
    const int32_t top = (n - 1) / kLanes * kLanes;
    const int rows = static_cast<int>(n - top);
    for (int g = 0; g < G; ++g) {
        V out[kLanes];
        cur[g] = xp[g];
        out[rows - 1] = cur[g];
        for (int r = rows - 2; r >= 0; --r) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(top + r) * G + g;
            cur[g] = xs[at] - cur[g] * w[at];
            out[r] = cur[g];
        }
        if (rows == kLanes) {
            store_block(x + g * sg + top, s, out, 1);
        } else {
            for (int r = 0; r < rows; ++r) scatter(x + g * sg + top + r, s, out[r]);
        }
    }
    for (int32_t i0 = top - kLanes; i0 >= 0; i0 -= kLanes) {
        const V *wr = w + static_cast<std::ptrdiff_t>(i0) * G;
        const V *xr = xs + static_cast<std::ptrdiff_t>(i0) * G;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            V out[kLanes];
            V v = cur[g];
#pragma GCC unroll 4
            for (int r = kLanes - 1; r >= 0; --r) {
                v = xr[r * G + g] - v * wr[r * G + g];
                out[r] = v;
            }
            cur[g] = v;
            store_block(x + g * sg + i0, s, out, 1);
        }
    }
}

template <int G>
void solve_chunk_rows(const chunk &c, V *scratch, redo_space space, solve_tridiagonal_fn one) {
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(c.n) * G;
    V xp[G] = {};
    forward_rows<G>(c, w, xs, xp);
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    back_rows<G>(c, w, xs, xp);
    if (redone != 0) copy_redone(c, redone, space.solutions);
}

// The general path: every lane runs the whole elimination. scratch holds
// w and x of n * G registers each, row by row.
template <int G>
void solve_chunk(const chunk &c, V *scratch, redo_space space, solve_tridiagonal_fn one) {
    if constexpr (G * kLanes <= kLongSystems) {
        if (transpose_in_sweeps(c)) {
            solve_chunk_rows<G>(c, scratch, space, one);
            return;
        }
    }
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(c.n) * G;
    V wp[G] = {}, xp[G] = {};
    bool direct = true;
    for (int a = 0; a < kInputs; ++a) direct = direct && c.how[a] == access::lanes;
    if (direct) {
        direct_rows<G> in{c};
        forward<G>(in, c.n, w, xs, wp, xp);
    } else {
        alignas(64) V stage[kWindow * kInputs * G];
        staged_rows<G> in{c, stage};
        forward<G>(in, c.n, w, xs, wp, xp);
    }
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    back_substitute<G>(
        c, xs, [w](int32_t i, int g) { return w[static_cast<std::ptrdiff_t>(i) * G + g]; }, xp);
    if (redone != 0) copy_redone(c, redone, space.solutions);
}

// pivots: m, w and the shared lower diagonal, n doubles each.
template <int G>
void solve_chunk_shared(const chunk &c, const double *pivots, V *xs, redo_space space,
                        solve_tridiagonal_fn one) {
    const int32_t n = c.n;
    V xp[G] = {};
    if (c.how[kRhs] == access::lanes) {
        direct_rows<G> in{c};
        forward_shared<G>(in, n, pivots, xs, xp);
    } else {
        alignas(64) V stage[kWindow * G];
        staged_rhs<G> in{c, stage};
        forward_shared<G>(in, n, pivots, xs, xp);
    }
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    const double *w = pivots + n;
    back_substitute<G>(c, xs, [w](int32_t i, int) { return splat(w[i]); }, xp);
    if (redone != 0) copy_redone(c, redone, space.solutions);
}

// The shared pivots, exactly as solve_tridiagonal computes them, and the
// shared lower diagonal beside them, contiguous. Element i of a shared
// diagonal is p[i * step].
void shared_pivots(const chunk &c, double *m) {
    const int32_t n = c.n;
    const double *lower = c.in[kLower], *diag = c.in[kDiag], *upper = c.in[kUpper];
    const std::ptrdiff_t sl = c.step[kLower], sd = c.step[kDiag], su = c.step[kUpper];
    double *w = m + n, *l = m + 2 * n;
    const double r = 1.0 / diag[0];
    m[0] = r;
    w[0] = upper[0] * r;
    l[0] = lower[0];
    for (int32_t i = 1; i < n; ++i) {
        l[i] = lower[i * sl];
        m[i] = 1.0 / (diag[i * sd] - w[i - 1] * l[i]);
        w[i] = upper[i * su] * m[i];
    }
}

template <int G>
void solve_groups(const chunk &c, int groups, V *scratch, const double *pivots, redo_space space,
                  solve_tridiagonal_fn one) {
    if constexpr (G > 1) {
        if (groups < G) {
            solve_groups<G - 1>(c, groups, scratch, pivots, space, one);
            return;
        }
    }
    if (pivots != nullptr) {
        solve_chunk_shared<G>(c, pivots, scratch, space, one);
    } else {
        solve_chunk<G>(c, scratch, space, one);
    }
}

// Interleaved systems whose whole rows fit in G registers, G up to
// kRowGroups, as one chunk: each row of each input is then read as one
// contiguous run, and the arrays from front to back, where chunks of
// kGroups registers would each read a piece of every row, a stride the
// hardware prefetchers follow badly from memory. Every input and x has
// system step 1.
template <int G>
void solve_whole_rows(const chunk &c, int groups, V *scratch, redo_space space,
                      solve_tridiagonal_fn one) {
    // (Fewer than kGroups + 1 registers go to solve_groups, whose chunks
    // are then whole rows too.)
    if constexpr (G > kGroups + 1) {
        if (groups < G) {
            solve_whole_rows<G - 1>(c, groups, scratch, space, one);
            return;
        }
    }
    const int32_t n = c.n;
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(n) * G;
    V wp[G] = {}, xp[G] = {};
    auto w_at = [w](int32_t i, int g) { return w[static_cast<std::ptrdiff_t>(i) * G + g]; };
    if (c.x == c.in[kRhs]) {
        // In place: the forward x in the scratch (see solve_across).
        direct_rows<G> in{c};
        forward<G>(in, n, w, xs, wp, xp);
        const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
        back_substitute_lanes<G>(c, xs, w_at, xp);
        if (redone != 0) copy_redone(c, redone, space.solutions);
        return;
    }
    // The forward sweep of forward(), its x written to x's own rows, where
    // the backward sweep reads it and writes the solution over it.
    const double *const lower = c.in[kLower], *const diag = c.in[kDiag];
    const double *const upper = c.in[kUpper], *const rhs = c.in[kRhs];
    const std::ptrdiff_t el = c.step[kLower], ed = c.step[kDiag], eu = c.step[kUpper],
                         er = c.step[kRhs], ex = c.x_step;
    double *const x = c.x;
    const V unit = ones();
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const V m = unit / load(diag + g * kLanes);
        wp[g] = load(upper + g * kLanes) * m;
        xp[g] = m * load(rhs + g * kLanes);
        w[g] = wp[g];
        store(x + g * kLanes, xp[g]);
    }
    for (int32_t i = 1; i < n; ++i) {
        const double *l = lower + i * el, *d = diag + i * ed, *u = upper + i * eu,
                     *b = rhs + i * er;
        V *wr = w + static_cast<std::ptrdiff_t>(i) * G;
        double *xr = x + i * ex;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const V lv = load(l + g * kLanes);
            const V m = unit / (load(d + g * kLanes) - wp[g] * lv);
            wp[g] = load(u + g * kLanes) * m;
            xp[g] = (load(b + g * kLanes) - xp[g] * lv) * m;
            wr[g] = wp[g];
            store(xr + g * kLanes, xp[g]);
        }
    }
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    for (int32_t i = n - 2; i >= 0; --i) {
        double *to = x + i * ex;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            xp[g] = load(to + g * kLanes) - xp[g] * w_at(i, g);
            store(to + g * kLanes, xp[g]);
        }
    }
    if (redone != 0) copy_redone(c, redone, space.solutions);
}
constexpr int kRowGroups = 16;
static_assert(kRowGroups * kLanes <= 64);

// Systems side by side in every input and in x (the interleaved layout)
// whose rows lie a multiple of 4 KiB apart, or too many of them for the
// caches, are taken a block of them at a time, row by row: every register
// of the block goes through row i before any goes on to row i + 1. A
// chunk of a few registers taken through all of its rows reads a short
// piece of every row, and with such a row step every piece falls in the
// same few sets of the first-level cache, as many rows as there are, each
// in a page of its own: the rows evict each other's lines and nothing
// prefetches them; from memory, pieces of rows are a stride the
// prefetchers follow badly whatever the step. Row by row, each row of
// each input is one contiguous run, which the hardware prefetchers follow
// and whose pages are used up in one visit. Each register's chain waits
// on the w and x it wrote a whole row of the block earlier, so the
// divisions of the block's registers overlap with nothing held in
// registers across rows. w of the block's rows stays in the scratch and x
// in x's own rows (in the scratch too when in place) for the back
// substitution, which goes upward the same way. With other row steps and
// inputs that stay in the caches the chunks measured faster: their w and
// x stay in the first-level cache.
//
// Systems per block: w and x of the block's rows in about kAcrossBytes,
// but runs of at least kAcrossRun systems in each row, up to whole rows,
// as long as w and x stay within kAcrossMost. Measured on the development
// machine (an AMD EPYC, 512 KiB of second-level cache per core, 32 MiB
// shared third-level): 4,096 systems of 32 rows run best in blocks of
// 2,048 (1 MiB), slower in whole rows; 1,024 of 256 take about 0.8 of the
// time of blocks of 256 (1 MiB) in whole rows; 1,024 of 1,024 about 0.75
// of the time of chunks in whole rows, 0.9 in two blocks and 1.1 in four.
// Rows too long for kAcrossMost are split as evenly as it allows, into
// blocks of at least kAcrossLeast systems; longer systems are left to the
// chunks.
constexpr std::size_t kAcrossBytes = std::size_t{1} << 20;
constexpr std::size_t kAcrossRun = 1024;
constexpr std::size_t kAcrossMost = std::size_t{32} << 20;
constexpr std::size_t kAcrossLeast = 128;
constexpr std::ptrdiff_t kAliasBytes = 4096;
// Inputs and solution together past this size are read from memory more
// than from the caches: interleaved systems then go in whole rows
// whatever their row step (4,000 systems of 128 rows, 20 MB, in about
// 0.65 of the time of chunks; 1,000 of 256, 10 MB, measured slower).
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

// Systems per block for `systems` of n rows, a multiple of kLanes, the
// blocks as even as that allows; 0: not worth blocks.
std::size_t across_block(std::size_t systems, std::size_t n) {
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    const std::size_t row = 2 * sizeof(double) * n;  // w and x of one system
    const std::size_t most = kAcrossMost / row / lanes;  // registers
    std::size_t wanted = kAcrossBytes / row / lanes;
    if (wanted * lanes < kAcrossRun) wanted = kAcrossRun / lanes;
    if (wanted > most) wanted = most;
    const std::size_t registers = systems / lanes;
    if (registers <= wanted) return systems;
    if (wanted * lanes < kAcrossLeast) return 0;
    const std::size_t blocks = (registers + wanted - 1) / wanted;
    return (registers + blocks - 1) / blocks * lanes;
}

// Systems first .. first + systems - 1 (a multiple of kLanes) of a chunk
// whose inputs and x have system step 1. w and xs get n registers per
// register of the block each, row by row; space.solutions holds room for
// every system of the block (n doubles each), for those that saw a NaN,
// and space.gathered 4 * n doubles for their inputs.
void solve_across(const chunk &c, std::size_t systems, V *w, V *xs, redo_space space,
                  solve_tridiagonal_fn one) {
    const std::ptrdiff_t regs = static_cast<std::ptrdiff_t>(systems) / kLanes;
    const int32_t n = c.n;
    const double *const lower = c.in[kLower], *const diag = c.in[kDiag];
    const double *const upper = c.in[kUpper], *const rhs = c.in[kRhs];
    const std::ptrdiff_t el = c.step[kLower], ed = c.step[kDiag], eu = c.step[kUpper],
                         er = c.step[kRhs], ex = c.x_step;
    double *const x = c.x;
    // The forward sweep's x goes to x itself, where the backward sweep
    // reads it and writes the solution over it: no second scratch array to
    // write and read back. Not in place: the library calls for the systems
    // that saw a NaN read the rhs after the forward sweep.
    const bool in_place = x == rhs;
    double *const xf = in_place ? reinterpret_cast<double *>(xs) : x;
    const std::ptrdiff_t ef = in_place ? regs * kLanes : ex;
    const V unit = ones();
    for (std::ptrdiff_t r = 0; r < regs; ++r) {
        const std::ptrdiff_t at = r * kLanes;
        const V m = unit / load(diag + at);
        w[r] = load(upper + at) * m;
        store(xf + at, m * load(rhs + at));
    }
    for (int32_t i = 1; i < n; ++i) {
        const double *l = lower + i * el, *d = diag + i * ed, *u = upper + i * eu,
                     *b = rhs + i * er;
        V *wr = w + i * regs;
        const V *wq = wr - regs;
        double *xr = xf + i * ef;
        const double *xq = xr - ef;
        for (std::ptrdiff_t r = 0; r < regs; ++r) {
            const std::ptrdiff_t at = r * kLanes;
            const V lv = load(l + at);
            const V m = unit / (load(d + at) - wq[r] * lv);
            wr[r] = load(u + at) * m;
            store(xr + at, (load(b + at) - load(xq + at) * lv) * m);
        }
    }
    // The systems that saw a NaN, by one library call each (see
    // redo_nan_systems), before an in-place rhs is overwritten.
    const double *last = xf + static_cast<std::ptrdiff_t>(n - 1) * ef;
    bool any = false;
    for (std::ptrdiff_t r = 0; r < regs; ++r) {
        if (!any_nan(load(last + r * kLanes))) continue;
        any = true;
        for (int j = 0; j < kLanes; ++j) {
            const std::ptrdiff_t lane = r * kLanes + j;
            if (last[lane] == last[lane]) continue;
            solve_one(c, lane, space.solutions + lane * n, space.gathered, one);
        }
    }
    if (in_place) {
        for (std::ptrdiff_t r = 0; r < regs; ++r) {
            store(x + (n - 1) * ex + r * kLanes, load(last + r * kLanes));
        }
    }
    for (int32_t i = n - 2; i >= 0; --i) {
        double *to = x + i * ex;
        const double *below = to + ex, *from = xf + i * ef;
        const V *wr = w + i * regs;
        for (std::ptrdiff_t r = 0; r < regs; ++r) {
            const std::ptrdiff_t at = r * kLanes;
            store(to + at, load(from + at) - load(below + at) * wr[r]);
        }
    }
    if (!any) return;
    // (Row n - 1 of x, when it holds the forward sweep's x, is the
    // solution's own: the backward sweep leaves it as it is, and each
    // system's copy below writes only its own lane.)
    for (std::ptrdiff_t lane = 0; lane < regs * kLanes; ++lane) {
        if (last[lane] == last[lane]) continue;
        const double *from = space.solutions + lane * n;
        for (int32_t i = 0; i < n; ++i) x[lane + i * ex] = from[i];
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
    if (x.n == 0 || count == 0) return;
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    const std::size_t in_lanes = count - count % lanes;
    const std::size_t length = x.n;
    const bool shared = lower.stride == 0 && diag.stride == 0 && upper.stride == 0;
    const rows<const double> inputs[kInputs] = {lower, diag, upper, rhs};
    bool contiguous = x.step == 1;
    for (const rows<const double> &r : inputs) contiguous = contiguous && r.step == 1;
    // Systems side by side everywhere (the interleaved layout), with rows a
    // multiple of 4 KiB apart or too large for the caches: in whole rows,
    // of at most kRowGroups registers in one chunk (solve_whole_rows), of
    // more in blocks row by row (solve_across).
    auto side_by_side = [](std::ptrdiff_t stride, std::ptrdiff_t step) {
        return stride == 1 && step != 0;
    };
    auto aliasing = [](std::ptrdiff_t step) {
        return (step * static_cast<std::ptrdiff_t>(sizeof(double))) % kAliasBytes == 0;
    };
    bool interleaved = !shared && side_by_side(x.stride, x.step);
    bool aliased = aliasing(x.step);
    for (const rows<const double> &r : inputs) {
        interleaved = interleaved && side_by_side(r.stride, r.step);
        aliased = aliased && aliasing(r.step);
    }
    const bool streaming = count > kStreamBytes / (kInputs + 1) / sizeof(double) / length;
    const std::size_t registers = in_lanes / lanes;
    const bool whole_rows = interleaved && (aliased || streaming);
    const int row_groups = whole_rows && registers > static_cast<std::size_t>(kGroups) &&
                                   registers <= static_cast<std::size_t>(kRowGroups)
                               ? static_cast<int>(registers)
                               : 0;
    const std::size_t block =
        whole_rows && registers > static_cast<std::size_t>(kRowGroups)
            ? across_block(in_lanes, length)
            : 0;

    // w and x of every lane of a chunk (or block) of systems (with shared
    // diagonals x only, and the pivots once), the library's solutions of
    // its systems that saw a NaN, and the elements of one system gathered
    // for a library call.
    const std::size_t held = block > 0        ? block / lanes  // registers
                             : row_groups > 0 ? static_cast<std::size_t>(row_groups)
                                              : static_cast<std::size_t>(kGroups);
    const std::size_t sweep = in_lanes > 0 ? length * held * (shared ? 1 : 2) : 0;
    const std::size_t pivots = in_lanes > 0 && shared ? (3 * length + lanes - 1) / lanes : 0;
    const std::size_t redo = in_lanes > 0 ? length * held : 0;
    const std::size_t gathered = contiguous ? 0 : (5 * length + lanes - 1) / lanes;
    const scratch_buffer scratch(sweep + pivots + redo + gathered);
    V *const at = scratch.get();
    const redo_space space{reinterpret_cast<double *>(at + sweep + pivots),
                           reinterpret_cast<double *>(at + sweep + pivots + redo)};

    chunk c{};
    for (int a = 0; a < kInputs; ++a) {
        c.in[a] = inputs[a].data;
        c.stride[a] = inputs[a].stride;
        c.step[a] = inputs[a].step;
        c.how[a] = access_of(inputs[a].stride, inputs[a].step);
    }
    c.x = x.data;
    c.x_stride = x.stride;
    c.x_step = x.step;
    c.x_how = access_of(x.stride, x.step);
    c.n = n;

    double *pivot_rows = nullptr;
    if (in_lanes > 0 && shared) {
        pivot_rows = reinterpret_cast<double *>(at + sweep);
        shared_pivots(c, pivot_rows);
    }
    if (block > 0) {
        for (std::size_t k = 0; k < in_lanes; k += block) {
            const std::size_t systems = in_lanes - k < block ? in_lanes - k : block;
            const auto first = static_cast<std::ptrdiff_t>(k);
            chunk part = c;
            for (int a = 0; a < kInputs; ++a) part.in[a] = c.in[a] + first * c.stride[a];
            part.x = c.x + first * c.x_stride;
            solve_across(part, systems, at, at + length * held, space, one);
        }
    }
    if (row_groups > 0) solve_whole_rows<kRowGroups>(c, row_groups, at, space, one);
    int most_groups = kGroups;
    for (int a = 0; a < kInputs; ++a) {
        if (c.how[a] == access::blocks && n > kStreamRows / kGroups) {
            most_groups = n >= kStreamRows / 2 ? 2 : kStreamRows / n;
        }
    }
    if (transpose_in_sweeps(c)) most_groups = kLongSystems / kLanes;
    for (std::size_t k = block > 0 || row_groups > 0 ? in_lanes : 0; k < in_lanes;) {
        const std::size_t left = (in_lanes - k) / lanes;
        const int groups = left < static_cast<std::size_t>(most_groups) ? static_cast<int>(left)
                                                                        : most_groups;
        const auto first = static_cast<std::ptrdiff_t>(k);
        chunk part = c;
        for (int a = 0; a < kInputs; ++a) part.in[a] = c.in[a] + first * c.stride[a];
        part.x = c.x + first * c.x_stride;
        k += static_cast<std::size_t>(groups) * lanes;
        const std::size_t after = (in_lanes - k) / lanes;
        part.next_groups = after < static_cast<std::size_t>(groups) ? static_cast<int>(after)
                                                                    : groups;
        solve_groups<kGroups>(part, groups, at, pivot_rows, space, one);
    }

    // Systems left over, one library call each; with elements that are not
    // contiguous through a gathered copy (the solution too).
    double *solution = space.gathered + 4 * length;
    for (std::size_t k = in_lanes; k < count; ++k) {
        const auto j = static_cast<std::ptrdiff_t>(k);
        if (x.step == 1) {
            solve_one(c, j, x.data + j * x.stride, space.gathered, one);
        } else {
            solve_one(c, j, solution, space.gathered, one);
            double *to = x.data + j * x.stride;
            for (int32_t i = 0; i < n; ++i) to[i * x.step] = solution[i];
        }
    }
}

int solve_tridiagonal_lane_count() { return kLanes; }

}  // namespace numkern
