// The lane code of numkern::batch, compiled once per copy (lane_table.h):
// the batched solver (numkern_lanes.hpp) and the factor's sweeps
// (numkern_factor.hpp, lanes_pivots.h), and the copy's table of them.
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

#include "lane_scratch.h"
#include "lanes.h"
#include "lanes_chunk.h"
#include "lanes_interleaved.h"
#include "lane_table.h"
#include "lanes_pivots.h"
#include "lanes_rows.h"

namespace numkern {
namespace {

// The general path: every lane runs the whole elimination. scratch holds
// w and x of n * G registers each, row by row. False when `seen` saw a
// non-finite input: then nothing is written.
template <int G, class Look>
bool solve_chunk(const chunk &c, V *scratch, redo_space space, solve_tridiagonal_fn one,
                 Look &seen) {
    if constexpr (G * kLanes <= kLongSystems) {
        if (transpose_in_sweeps(c)) return solve_chunk_rows<G>(c, scratch, space, one, seen);
    }
    V *w = scratch, *xs = scratch + static_cast<std::ptrdiff_t>(c.n) * G;
    V wp[G] = {}, xp[G] = {};
    bool direct = true;
    for (int a = 0; a < kInputs; ++a) direct = direct && c.how[a] == access::lanes;
    if (direct) {
        direct_rows<G> in{c};
        forward<G>(in, c.n, w, xs, wp, xp, seen);
    } else {
        alignas(64) V stage[kWindow * kInputs * G];
        staged_rows<G> in{c, stage};
        forward<G>(in, c.n, w, xs, wp, xp, seen);
    }
    if (!seen.finite()) return false;
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    // x stored row after row: each register's rows a block at a time
    // straight into x, with no window of solutions between. Measured on
    // the development machine (AMD EPYC): 5 to 13 % faster with two lanes
    // for 4,096 systems of 32 rows, 1,024 and 64 of 256 and 256 of 32, the
    // same with four.
    if (c.x_how == access::blocks) {
        back_rows<G>(c, w, xs, xp);
    } else {
        back_substitute<G>(
            c, xs, [w](int32_t i, int g) { return w[static_cast<std::ptrdiff_t>(i) * G + g]; },
            xp);
    }
    if (redone != 0) copy_redone(c, redone, space.solutions);
    return true;
}

// All three diagonals shared: every lane would compute the same pivots, so
// they are computed once (the same operations on the same values, so the
// same bits) and the lanes carry only x. m[i] is row i's reciprocal pivot
// (r for row 0) and w[i] its w, n doubles each. Only the rhs goes through
// `seen` (the shared diagonals are looked at with the pivots).
template <int G, class Rows, class Look>
void forward_shared(Rows &in, int32_t n, const double *m, V *xs, V *xp, Look &seen) {
    for (int32_t i0 = 0; i0 < n; i0 += kWindow) {
        const int rows = n - i0 < kWindow ? static_cast<int>(n - i0) : kWindow;
        in.window(i0, rows);
        int32_t i = i0;
        if (i0 == 0) {
            const V m0 = splat(m[0]);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V b = in.get(kRhs, 0, g);
                seen.see(b);
                xs[g] = xp[g] = m0 * b;
            }
            i = 1;
        }
        for (; i < i0 + rows; ++i) {
            const V l = splat(m[n + n + i]);
            const V mi = splat(m[i]);
            V *xr = xs + static_cast<std::ptrdiff_t>(i) * G;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const V b = in.get(kRhs, i, g);
                seen.see(b);
                xr[g] = xp[g] = (b - xp[g] * l) * mi;
            }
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

// pivots: m, w and the shared lower diagonal, n doubles each.
template <int G, class Look>
bool solve_chunk_shared(const chunk &c, const double *pivots, V *xs, redo_space space,
                        solve_tridiagonal_fn one, Look &seen) {
    const int32_t n = c.n;
    V xp[G] = {};
    if (c.how[kRhs] == access::lanes) {
        direct_rows<G> in{c};
        forward_shared<G>(in, n, pivots, xs, xp, seen);
    } else {
        alignas(64) V stage[kWindow * G];
        staged_rhs<G> in{c, stage};
        forward_shared<G>(in, n, pivots, xs, xp, seen);
    }
    if (!seen.finite()) return false;
    const uint64_t redone = redo_nan_systems<G>(c, xp, space, one);
    const double *w = pivots + n;
    back_substitute<G>(c, xs, [w](int32_t i, int) { return splat(w[i]); }, xp);
    if (redone != 0) copy_redone(c, redone, space.solutions);
    return true;
}

// The shared pivots, exactly as solve_tridiagonal computes them, and the
// shared lower diagonal beside them, contiguous. Element i of a shared
// diagonal is p[i * step]; every element goes through `seen`.
template <class Look>
void shared_pivots(const chunk &c, double *m, Look &seen) {
    const int32_t n = c.n;
    const double *lower = c.in[kLower], *diag = c.in[kDiag], *upper = c.in[kUpper];
    const std::ptrdiff_t sl = c.step[kLower], sd = c.step[kDiag], su = c.step[kUpper];
    double *l = m + 2 * n;
    divide_pivots(lower, sl, diag, sd, upper, su, static_cast<std::size_t>(n), m, m + n);
    for (int32_t i = 0; i < n; ++i) l[i] = lower[i * sl];
    if constexpr (Look::on) {
        for (int32_t i = 0; i < n; ++i) {
            seen.see(splat(l[i]), splat(diag[i * sd]), splat(upper[i * su]), splat(0.0));
        }
    }
}

// Every element of system j's rows through `seen` (a system the lanes
// leave to one library call).
template <class Look>
void see_system(const chunk &c, std::ptrdiff_t j, Look &seen) {
    if constexpr (Look::on) {
        for (int a = 0; a < kInputs; ++a) {
            const double *first = c.in[a] + j * c.stride[a];
            for (int32_t i = 0; i < c.n; ++i) seen.see(splat(first[i * c.step[a]]));
        }
    }
}

template <int G, class Look>
bool solve_groups(const chunk &c, int groups, V *scratch, const double *pivots, redo_space space,
                  solve_tridiagonal_fn one, Look &seen) {
    if constexpr (G > 1) {
        if (groups < G) return solve_groups<G - 1>(c, groups, scratch, pivots, space, one, seen);
    }
    if (pivots != nullptr) return solve_chunk_shared<G>(c, pivots, scratch, space, one, seen);
    return solve_chunk<G>(c, scratch, space, one, seen);
}

// How solve_lanes takes a batch: the layout decision and the scratch it
// needs.
struct lane_plan {
    std::size_t in_lanes;  // systems in whole registers of lanes
    bool shared;           // all three diagonals shared: pivots once
    int row_groups;        // interleaved in whole rows of this many registers, or 0
    std::size_t block;     // interleaved in blocks row by row of this many systems, or 0
    std::size_t sweep, pivots, redo, gathered;  // registers of each part of the scratch
};

lane_plan plan_lanes(const rows<const double> (&inputs)[kInputs], const rows<double> &x) {
    const std::size_t count = x.count, length = x.n;
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    lane_plan p{};
    p.in_lanes = count - count % lanes;
    p.shared = inputs[kLower].stride == 0 && inputs[kDiag].stride == 0 &&
               inputs[kUpper].stride == 0;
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
    bool interleaved = !p.shared && side_by_side(x.stride, x.step);
    bool aliased = aliasing(x.step);
    for (const rows<const double> &r : inputs) {
        interleaved = interleaved && side_by_side(r.stride, r.step);
        aliased = aliased && aliasing(r.step);
    }
    const bool streaming = count > kStreamBytes / (kInputs + 1) / sizeof(double) / length;
    const std::size_t registers = p.in_lanes / lanes;
    const bool whole_rows = interleaved && (aliased || streaming);
    p.row_groups = whole_rows && registers > static_cast<std::size_t>(kGroups) &&
                           registers <= static_cast<std::size_t>(kRowGroups)
                       ? static_cast<int>(registers)
                       : 0;
    p.block = whole_rows && registers > static_cast<std::size_t>(kRowGroups)
                  ? across_block(p.in_lanes, length)
                  : 0;
    // w and x of every lane of a chunk (or block) of systems (with shared
    // diagonals x only, and the pivots once), the library's solutions of
    // its systems that saw a NaN, and the elements of one system gathered
    // for a library call.
    const std::size_t held = p.block > 0        ? p.block / lanes  // registers
                             : p.row_groups > 0 ? static_cast<std::size_t>(p.row_groups)
                                                : static_cast<std::size_t>(kGroups);
    p.sweep = p.in_lanes > 0 ? length * held * (p.shared ? 1 : 2) : 0;
    p.pivots = p.in_lanes > 0 && p.shared ? (3 * length + lanes - 1) / lanes : 0;
    p.redo = p.in_lanes > 0 ? length * held : 0;
    p.gathered = contiguous ? 0 : (5 * length + lanes - 1) / lanes;
    return p;
}

// Systems side by side in whole rows or blocks: w goes to the scratch row
// after row while the inputs' rows are read, both a fixed distance apart
// from row to row. A load whose address matches a pending store's in the
// low 12 bits (the place within a 4 KiB page) can be taken for a load of
// what that store writes and held back, and the scratch, like large
// arrays, tends to start a few bytes into its page: w's stores then meet
// the next register's loads of every input. So the sweep's part of the
// scratch starts half a page from where the first input starts in its
// page (the scratch has a page more for it). Measured on the development
// machine (AMD EPYC) against the scratch as it comes, in alternating runs:
// 64 systems of 16,384 rows in 0.87 to 0.95 of the time with four lanes;
// the other interleaved shapes within the noise of a busy machine.
V *half_a_page_from(V *at, const double *input) {
    const auto page = static_cast<std::uintptr_t>(kAliasBytes);
    const std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(input) + page / 2) % page;
    const std::uintptr_t have = reinterpret_cast<std::uintptr_t>(at) % page;
    return at + (want + page - have) % page / sizeof(V);
}

chunk chunk_of(const rows<const double> (&inputs)[kInputs], const rows<double> &x) {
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
    c.n = static_cast<int32_t>(x.n);
    return c;
}

// The chunk from system `first` on.
chunk part_of(const chunk &c, std::size_t first) {
    const auto k = static_cast<std::ptrdiff_t>(first);
    chunk part = c;
    for (int a = 0; a < kInputs; ++a) part.in[a] = c.in[a] + k * c.stride[a];
    part.x = c.x + k * c.x_stride;
    return part;
}

// Registers of lanes per chunk for the chunks' layout.
int groups_of(const chunk &c) {
    const int32_t n = c.n;
    int most_groups = kGroups;
    for (int a = 0; a < kInputs; ++a) {
        if (c.how[a] == access::blocks && n > kStreamRows / kGroups) {
            most_groups = n >= kStreamRows / 2 ? 2 : kStreamRows / n;
        }
    }
    if (stored_in_rows(c)) {
        most_groups = transpose_in_sweeps(c) ? kLongSystems / kLanes : kStagedGroups;
    }
    return most_groups;
}

// Systems [0, in_lanes) in chunks of registers: those solved before the
// first chunk in which `seen` saw a non-finite input element, or in_lanes.
template <class Look>
std::size_t solve_chunks(const chunk &c, std::size_t in_lanes, V *at, const double *pivot_rows,
                         redo_space space, solve_tridiagonal_fn one, Look &seen) {
    const std::size_t lanes = static_cast<std::size_t>(kLanes);
    const int most_groups = groups_of(c);
    for (std::size_t k = 0; k < in_lanes;) {
        const std::size_t left = (in_lanes - k) / lanes;
        const int groups = left < static_cast<std::size_t>(most_groups) ? static_cast<int>(left)
                                                                        : most_groups;
        const std::size_t first = k;
        chunk part = part_of(c, first);
        k += static_cast<std::size_t>(groups) * lanes;
        const std::size_t after = (in_lanes - k) / lanes;
        part.next_groups = after < static_cast<std::size_t>(groups) ? static_cast<int>(after)
                                                                    : groups;
        if (!solve_groups<kGroups>(part, groups, at, pivot_rows, space, one, seen)) return first;
    }
    return in_lanes;
}

// Systems [from, count) left over, one library call each; with elements
// that are not contiguous through a gathered copy (the solution too).
template <class Look>
std::size_t solve_left_over(const chunk &c, std::size_t from, std::size_t count,
                            redo_space space, solve_tridiagonal_fn one, Look &seen) {
    const int32_t n = c.n;
    double *solution = space.gathered + 4 * static_cast<std::size_t>(c.n);
    for (std::size_t k = from; k < count; ++k) {
        const auto j = static_cast<std::ptrdiff_t>(k);
        see_system(c, j, seen);
        if (!seen.finite()) return k;
        if (c.x_step == 1) {
            solve_one(c, j, c.x + j * c.x_stride, space.gathered, one);
        } else {
            solve_one(c, j, solution, space.gathered, one);
            double *to = c.x + j * c.x_stride;
            for (int32_t i = 0; i < n; ++i) to[i * c.x_step] = solution[i];
        }
    }
    return count;
}

// solve_tridiagonal_lanes and solve_tridiagonal_lanes_finite: the systems
// solved before the first chunk in which `seen` saw a non-finite input
// element, or every system.
template <class Look>
std::size_t solve_lanes(rows<const double> lower, rows<const double> diag,
                        rows<const double> upper, rows<const double> rhs, rows<double> x,
                        solve_tridiagonal_fn one, Look &seen) {
    const std::size_t count = x.count, length = x.n;
    if (x.n == 0 || count == 0) return count;
    const rows<const double> inputs[kInputs] = {lower, diag, upper, rhs};
    const lane_plan p = plan_lanes(inputs, x);
    const bool shifted = p.block > 0 || p.row_groups > 0;
    const std::size_t page_registers = shifted ? kAliasBytes / sizeof(V) : 0;
    const lane_scratch scratch(p.sweep + p.pivots + p.redo + p.gathered + page_registers);
    V *at = shifted ? half_a_page_from(scratch.get(), lower.data) : scratch.get();
    const redo_space space{reinterpret_cast<double *>(at + p.sweep + p.pivots),
                           reinterpret_cast<double *>(at + p.sweep + p.pivots + p.redo)};
    const chunk c = chunk_of(inputs, x);

    double *pivot_rows = nullptr;
    if (p.in_lanes > 0 && p.shared) {
        pivot_rows = reinterpret_cast<double *>(at + p.sweep);
        shared_pivots(c, pivot_rows, seen);
        if (!seen.finite()) return 0;
    }
    for (std::size_t k = 0; p.block > 0 && k < p.in_lanes; k += p.block) {
        const std::size_t systems = p.in_lanes - k < p.block ? p.in_lanes - k : p.block;
        V *xs = at + length * (p.block / static_cast<std::size_t>(kLanes));
        if (!solve_across(part_of(c, k), systems, at, xs, space, one, seen)) return k;
    }
    if (p.row_groups > 0 && !solve_whole_rows<kRowGroups>(c, p.row_groups, at, space, one, seen)) {
        return 0;
    }
    if (!shifted) {
        const std::size_t solved = solve_chunks(c, p.in_lanes, at, pivot_rows, space, one, seen);
        if (solved < p.in_lanes) return solved;
    }
    return solve_left_over(c, p.in_lanes, count, space, one, seen);
}

void solve_unchecked(rows<const double> lower, rows<const double> diag, rows<const double> upper,
                     rows<const double> rhs, rows<double> x, solve_tridiagonal_fn one) {
    no_look none;
    solve_lanes(lower, diag, upper, rhs, x, one, none);
}

std::size_t solve_checked(rows<const double> lower, rows<const double> diag,
                          rows<const double> upper, rows<const double> rhs, rows<double> x,
                          solve_tridiagonal_fn one) {
    look seen;
    return solve_lanes(lower, diag, upper, rhs, x, one, seen);
}

// ------------------------------------------------------------ entry points
// (The tiles' entry points call the sweeps as the copies always have, so
// that the compiler makes the same code of them.)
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

void factor_rows(rows<const double> lower, rows<const double> diag, rows<const double> upper,
                 rows<double> m, rows<double> w) {
    if (m.n == 0) return;
    for (std::size_t k = 0; k < m.count; ++k) {
        divide_pivots(lower.row(k), 1, diag.row(k), 1, upper.row(k), 1, m.n, m.row(k), w.row(k));
    }
}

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

}  // namespace

namespace NUMKERN_COPY {

extern const lane_table lanes = {
    .solve = &solve_unchecked,
    .solve_finite = &solve_checked,
    .lane_count = kLanes,
    .factor_rows = &factor_rows,
    .solve_factored_rows = &solve_factored_rows,
    .forward_tile = &forward_factored_tile,
    .back_tile = &back_factored_tile,
    .forward_packed = &forward_factored_packed,
    .back_packed = &back_factored_packed,
};

}  // namespace NUMKERN_COPY
}  // namespace numkern
