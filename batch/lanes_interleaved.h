// The lanes solver's paths for systems side by side (system step 1, the
// interleaved layout) in whole rows or in blocks of rows (see
// lanes_copy.cpp).
// Code with internal linkage, included by lanes_copy.cpp only: the
// benchmarks link the solver built for two vector widths into one program,
// whose functions of the same name must not stand in for each other.
#ifndef NUMKERN_LANES_INTERLEAVED_H
#define NUMKERN_LANES_INTERLEAVED_H

#include <cstddef>
#include <cstdint>

#include "lanes_chunk.h"

namespace numkern {
namespace {

// Interleaved systems whose whole rows fit in G registers, G up to
// kRowGroups, as one chunk: each row of each input is then read as one
// contiguous run, and the arrays from front to back, where chunks of
// kGroups registers would each read a piece of every row, a stride the
// hardware prefetchers follow badly from memory. Every input and x has
// system step 1. False when `seen` saw a non-finite input: then nothing
// is solved, and only the rows of x that are not an in-place rhs may have
// been written.
template <int G, class Look>
bool solve_whole_rows(const chunk &c, int groups, V *scratch, redo_space space,
                      solve_tridiagonal_fn one, Look &seen) {
    // (Fewer than kGroups + 1 registers go to solve_groups, whose chunks
    // are then whole rows too.)
    if constexpr (G > kGroups + 1) {
        if (groups < G) {
            return solve_whole_rows<G - 1>(c, groups, scratch, space, one, seen);
        }
    }
    const int32_t n = c.n;
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(n) * G;
    V wp[G] = {}, xp[G] = {};
    auto w_at = [w](int32_t i, int g) { return w[static_cast<std::ptrdiff_t>(i) * G + g]; };
    direct_rows<G> in{c};
    if (c.x == c.in[kRhs]) {
        // In place: the forward x in the scratch (see solve_across).
        forward<G>(in, n, w, xs, wp, xp, seen);
        if (!seen.finite()) return false;
        const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
        back_substitute_lanes<G>(c, xs, w_at, xp);
        if (redone != 0) copy_redone(c, redone, space.solutions);
        return true;
    }
    // Not in place: the forward sweep's x goes to x's own rows, where the
    // backward sweep reads it and writes the solution over it.
    double *const x = c.x;
    const std::ptrdiff_t ex = c.x_step;
    forward_to<G>(in, n, w,
                  [x, ex](int32_t i, int g, V v) { store(x + i * ex + g * kLanes, v); }, wp,
                  xp, seen);
    if (!seen.finite()) return false;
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
    return true;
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
// and space.gathered 4 * n doubles for their inputs. False when `seen` saw
// a non-finite input: then nothing is solved, and only the rows of x that
// are not an in-place rhs may have been written.
template <class Look>
bool solve_across(const chunk &c, std::size_t systems, V *w, V *xs, redo_space space,
                  solve_tridiagonal_fn one, Look &seen) {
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
        const V d = load(diag + at), u = load(upper + at), b = load(rhs + at);
        if constexpr (Look::on) seen.see(load(lower + at), d, u, b);
        const V m = unit / d;
        w[r] = u * m;
        store(xf + at, m * b);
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
            const V lv = load(l + at), dv = load(d + at), uv = load(u + at), bv = load(b + at);
            seen.see(lv, dv, uv, bv);
            const V m = unit / (dv - wq[r] * lv);
            wr[r] = uv * m;
            store(xr + at, (bv - load(xq + at) * lv) * m);
        }
    }
    if (!seen.finite()) return false;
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
    if (!any) return true;
    // (Row n - 1 of x, when it holds the forward sweep's x, is the
    // solution's own: the backward sweep leaves it as it is, and each
    // system's copy below writes only its own lane.)
    for (std::ptrdiff_t lane = 0; lane < regs * kLanes; ++lane) {
        if (last[lane] == last[lane]) continue;
        const double *from = space.solutions + lane * n;
        for (int32_t i = 0; i < n; ++i) x[lane + i * ex] = from[i];
    }
    return true;
}

}  // namespace
}  // namespace numkern

#endif
