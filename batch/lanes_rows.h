// The lanes solver's sweeps for long systems stored row after row, which
// transpose in registers instead of through the stage (see lanes_copy.cpp).
// Code with internal linkage, included by lanes_copy.cpp only: the
// benchmarks link the solver built for two vector widths into one program,
// whose functions of the same name must not stand in for each other.
#ifndef NUMKERN_LANES_ROWS_H
#define NUMKERN_LANES_ROWS_H

#include <cstddef>
#include <cstdint>

#include "lanes_chunk.h"

namespace numkern {
namespace {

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

// Input a's element i of register g's first system.
[[gnu::always_inline]] inline const double *row_at(const chunk &c, int a, int g, int32_t i) {
    return c.in[a] + g * c.stride[a] * kLanes + i;
}

// Rows i and i + 1 of register g's systems, every input transposed into
// two registers (four loads of half a register and two shuffles, or with
// two lanes one load and one shuffle), each element through `seen`.
template <class Look>
[[gnu::always_inline]] inline void take_two_rows(const chunk &c, int g, int32_t i, Look &seen, V &l0,
                                                 V &l1, V &d0, V &d1, V &u0, V &u1, V &b0, V &b1) {
    const std::ptrdiff_t *const s = c.stride;
    load_two_rows(row_at(c, kLower, g, i), s[kLower], l0, l1);
    load_two_rows(row_at(c, kDiag, g, i), s[kDiag], d0, d1);
    load_two_rows(row_at(c, kUpper, g, i), s[kUpper], u0, u1);
    load_two_rows(row_at(c, kRhs, g, i), s[kRhs], b0, b1);
    seen.see(l0, d0, u0, b0);
    seen.see(l1, d1, u1, b1);
}

// The square block of kLanes rows from r0 of register g's systems, after
// the row before it (wp, xp): every input's block loaded and seen, then its
// kLanes rows of the chain into wr and xr, the scratch's rows r0 onward;
// wp and xp end as the block's last row.
template <int G, class Look>
[[gnu::always_inline]] inline void block_of_rows(const chunk &c, int g, int32_t r0, V *wr, V *xr,
                                                 V &wp, V &xp, const V one, Look &seen) {
    const std::ptrdiff_t *const s = c.stride;
    V l[kLanes], d[kLanes], u[kLanes], b[kLanes];
    load_block(row_at(c, kLower, g, r0), s[kLower], l, 1);
    load_block(row_at(c, kDiag, g, r0), s[kDiag], d, 1);
    load_block(row_at(c, kUpper, g, r0), s[kUpper], u, 1);
    load_block(row_at(c, kRhs, g, r0), s[kRhs], b, 1);
    for (int r = 0; r < kLanes; ++r) seen.see(l[r], d[r], u[r], b[r]);
    V wv = wp, xv = xp;
#pragma GCC unroll 4
    for (int r = 0; r < kLanes; ++r) {
        const V m = one / (d[r] - wv * l[r]);
        wv = u[r] * m;
        xv = (b[r] - xv * l[r]) * m;
        wr[r * G + g] = wv;
        xr[r * G + g] = xv;
    }
    wp = wv;
    xp = xv;
}

// The forward sweep of forward() for systems stored in rows, the same
// operations in the same order: w and xs get n * G registers each, row by
// row; xp ends as row n-1's x. Rows 0 .. kLanes - 1 two at a time, then
// square blocks of kLanes rows, each register's block run before the next
// register's; the rows left after the last block two at a time, then one
// by one. n is at least kLongRows. Every element of the inputs' rows goes
// through `seen`.
template <int G, class Look>
void forward_rows(const chunk &c, V *w, V *xs, V *xp, Look &seen) {
    const int32_t n = c.n;
    const V one = ones();
    const std::ptrdiff_t *const s = c.stride;
    V wp[G];
    // Rows i and i + 1 of register g's systems, after row i - 1 (wp, xp),
    // into wr and xr, the scratch's rows i and i + 1.
    const auto two_rows = [&](int g, int32_t i, V *wr, V *xr) __attribute__((always_inline)) {
        V l0, l1, d0, d1, u0, u1, b0, b1;
        take_two_rows(c, g, i, seen, l0, l1, d0, d1, u0, u1, b0, b1);
        const V m0 = one / (d0 - wp[g] * l0);
        const V w0 = u0 * m0, x0 = (b0 - xp[g] * l0) * m0;
        const V m1 = one / (d1 - w0 * l1);
        wr[g] = w0;
        xr[g] = x0;
        wr[G + g] = wp[g] = u1 * m1;
        xr[G + g] = xp[g] = (b1 - x0 * l1) * m1;
    };
    for (int g = 0; g < G; ++g) {  // rows 0 and 1: no row before them
        prefetch_rows<G>(c, 0, g);
        V l0, l1, d0, d1, u0, u1, b0, b1;
        take_two_rows(c, g, 0, seen, l0, l1, d0, d1, u0, u1, b0, b1);
        const V m0 = one / d0;
        const V w0 = u0 * m0, x0 = m0 * b0;
        const V m1 = one / (d1 - w0 * l1);
        w[g] = w0;
        xs[g] = x0;
        w[G + g] = wp[g] = u1 * m1;
        xs[G + g] = xp[g] = (b1 - x0 * l1) * m1;
    }
    if constexpr (kLanes == 4) {  // rows 2 and 3: the blocks start at row kLanes
        for (int g = 0; g < G; ++g) two_rows(g, 2, w + 2 * G, xs + 2 * G);
    }
    const int32_t blocks = (n - kLanes) / kLanes;
    for (int32_t k = 0; k < blocks; ++k) {
        const int32_t r0 = kLanes + k * kLanes;
        V *const wr = w + static_cast<std::ptrdiff_t>(r0) * G;
        V *const xr = xs + static_cast<std::ptrdiff_t>(r0) * G;
        const bool fetch = r0 % kLineDoubles == 0;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            if (fetch) prefetch_rows<G>(c, r0, g);
            block_of_rows<G>(c, g, r0, wr, xr, wp[g], xp[g], one, seen);
        }
    }
    int32_t i = kLanes + blocks * kLanes;
    for (; i + 2 <= n; i += 2) {
        V *const wr = w + static_cast<std::ptrdiff_t>(i) * G;
        V *const xr = xs + static_cast<std::ptrdiff_t>(i) * G;
        const bool fetch = i % kLineDoubles == 0;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            if (fetch) prefetch_rows<G>(c, i, g);
            two_rows(g, i, wr, xr);
        }
    }
    if (i < n) {  // the last row of an odd n
        V *const wr = w + static_cast<std::ptrdiff_t>(i) * G;
        V *const xr = xs + static_cast<std::ptrdiff_t>(i) * G;
        for (int g = 0; g < G; ++g) {
            const V l = gather(row_at(c, kLower, g, i), s[kLower]);
            const V d = gather(row_at(c, kDiag, g, i), s[kDiag]);
            const V u = gather(row_at(c, kUpper, g, i), s[kUpper]);
            const V b = gather(row_at(c, kRhs, g, i), s[kRhs]);
            seen.see(l, d, u, b);
            const V m = one / (d - wp[g] * l);
            wr[g] = u * m;
            xr[g] = xp[g] = (b - xp[g] * l) * m;
        }
    }
}

// The back substitution of back_substitute() for x stored in rows, each
// register's rows a square block at a time, transposed in registers into
// x; the block holding row n-1 first, element by element when it is not
// a whole block. Also the back sweep of every chunk of solve_chunk whose
// x is stored in rows, whatever the layout of its inputs.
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

// False when `seen` saw a non-finite input: then nothing is written.
template <int G, class Look>
bool solve_chunk_rows(const chunk &c, V *scratch, redo_space space, solve_tridiagonal_fn one,
                      Look &seen) {
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(c.n) * G;
    V xp[G] = {};
    forward_rows<G>(c, w, xs, xp, seen);
    if (!seen.finite()) return false;
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    back_rows<G>(c, w, xs, xp);
    if (redone != 0) copy_redone(c, redone, space.solutions);
    return true;
}

}  // namespace
}  // namespace numkern

#endif
