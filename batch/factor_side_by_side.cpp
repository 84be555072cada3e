// The factored solve of stacks whose systems lie side by side: see
// solve_factored_side_by_side in numkern_factor.hpp.
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lane_table.h"
#include "numkern_factor.hpp"

namespace numkern {
namespace {

// One worker sweeps whole rows of its systems, in x itself: each row of
// rhs and of x is one contiguous run, which the hardware prefetchers
// follow, and the back substitution finds the forward values where it
// writes the solutions. Several workers share the grid's rows, so each
// worker's share of a row is a shorter run; they take tiles of
// kPackedColumns columns whose forward values go to a packed scratch (n
// rows of the tile's width, one after the other) that stays in the
// second-level cache for the back substitution, which writes each
// solution once. The tile's own rows of x would not stay there: rows a
// power of two apart map to the same few cache sets, a tile's share of
// them no bigger than its share of the row. Measured side by side
// (1,024 x 1,024, 8 workers): about 0.4 of the time of each worker
// sweeping its columns in x. Past kPackedMost of scratch per tile the
// workers sweep their columns in x, tiles of at least kTile columns.
constexpr std::size_t kPackedColumns = 32;
constexpr std::size_t kPackedMost = std::size_t{1} << 20;
constexpr std::size_t kTile = 64;

// The first column of a tile that holds a non-finite value, and its first
// such row; {tw, 0} if none.
std::pair<std::size_t, std::size_t> first_bad_column(const double *x, std::size_t n,
                                                     std::ptrdiff_t step, std::size_t tw) {
    std::size_t column = tw, row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double *xi = x + static_cast<std::ptrdiff_t>(i) * step;
        if (detail::all_finite(xi, tw)) continue;
        for (std::size_t t = 0; t < column; ++t) {
            if (!std::isfinite(xi[t])) {
                column = t;  // rows above held nothing non-finite in columns < t
                row = i;
                break;
            }
        }
    }
    return {column, row};
}

// A failed system of a side-by-side solve: its flat number, the row, and
// whether the forward sweep (else the back substitution) went non-finite.
struct failure {
    std::size_t system, row;
    bool forward;
};

// How a side-by-side solve takes its systems: tiles of `tile` columns (the
// last one shorter), items = blocks * tiles of them over `pieces` workers,
// the forward values in x itself or packed in a scratch per piece.
struct tiling {
    std::size_t tile, tiles, items, pieces;
    bool packed;
};

tiling tiles_for(const side_by_side &s, std::size_t wanted) {
    tiling t{};
    t.packed = wanted > 1 && s.n * kPackedColumns * sizeof(double) <= kPackedMost;
    t.tile = s.width;
    if (t.packed) {
        t.tile = std::min(kPackedColumns, s.width);
    } else if (wanted > s.blocks) {
        // Tiles of a whole number of vectors, the last one shorter.
        const std::size_t tiles =
            std::min((s.width + kTile - 1) / kTile, (wanted + s.blocks - 1) / s.blocks);
        t.tile = ((s.width + tiles - 1) / tiles + 7) / 8 * 8;
    }
    t.tiles = (s.width + t.tile - 1) / t.tile;
    t.items = s.blocks * t.tiles;
    t.pieces = std::min(wanted, t.items);
    return t;
}

// What one piece found: with checks, the first system (flat number) whose
// rhs holds a non-finite value, and that element (the piece solves nothing
// from there on; tiles of a piece hold increasing systems, so its first
// such tile holds its first such system), and the first failed system.
struct piece_report {
    std::pair<std::size_t, std::size_t> bad_input;
    failure failed;
};

// The tiles [first, end) of one piece. Non-finite values are kept by both
// sweeps: a non-finite rhs, or a forward sweep gone non-finite, makes the
// last row's forward value non-finite, and any of those a solution's row
// 0. So a tile's rhs, forward values and solutions are looked at whole
// only when those rows show something; but an rhs that x overwrites (in
// place, in x itself) is looked at right before the tile is solved.
struct side_by_side_solve {
    const double *lower, *m, *w, *rhs;
    double *x;
    side_by_side s;
    tiling t;
    std::ptrdiff_t step;
    bool check, look_first;
    const lane_table &lanes;

    void piece(std::size_t first, std::size_t end, double *sp, piece_report &r) const {
        for (std::size_t item = first; item < end; ++item) {
            const std::size_t blk = item / t.tiles, t0 = item % t.tiles * t.tile;
            const std::size_t at = blk * s.n * static_cast<std::size_t>(step) + t0;
            const std::size_t tw = std::min(t.tile, s.width - t0);
            const std::size_t system0 = blk * s.width + t0;
            const double *b = rhs + at;
            double *xt = x + at;
            const auto bad_rhs = [&] {
                const auto [k, row] = first_bad_column(b, s.n, step, tw);
                if (k < tw) r.bad_input = {system0 + k, row};
                return k < tw;
            };
            if (look_first && bad_rhs()) return;
            // The forward values: in the scratch, rows tw apart, or in x.
            const double *fv = t.packed ? sp : xt;
            const std::ptrdiff_t fs = t.packed ? static_cast<std::ptrdiff_t>(tw) : step;
            if (t.packed) {
                lanes.forward_packed(lower, m, b, sp, s.n, step, tw);
            } else {
                lanes.forward_tile(lower, m, b, xt, s.n, static_cast<std::size_t>(step), tw);
            }
            std::pair<std::size_t, std::size_t> ahead{tw, 0};
            if (check && !detail::all_finite(fv + static_cast<std::ptrdiff_t>(s.n - 1) * fs, tw)) {
                if (!look_first && bad_rhs()) return;
                ahead = first_bad_column(fv, s.n, fs, tw);
            }
            if (t.packed) {
                lanes.back_packed(w, sp, xt, s.n, step, tw);
            } else {
                lanes.back_tile(w, xt, s.n, static_cast<std::size_t>(step), tw);
            }
            if (!check || r.failed.system < s.blocks * s.width || detail::all_finite(xt, tw)) {
                continue;
            }
            const auto [k, row] = first_bad_column(xt, s.n, step, tw);
            if (k == tw) continue;
            // A system that failed in the forward sweep is non-finite after
            // the back substitution too; the first of either kind counts.
            const bool forward = ahead.first <= k;
            r.failed = {system0 + (forward ? ahead.first : k), forward ? ahead.second : row,
                        forward};
        }
    }
};

// The checks of the arguments that need no look at the values.
void check_side_by_side(const double *rhs, const double *x, const side_by_side &s,
                        const batch_options &options) {
    constexpr const char *f = "tridiagonal_factor::solve";
    detail::count(f, "x", s.n);
    detail::check_workers(options.workers.count);
    if (s.step != 0 && s.step < s.width) {
        detail::invalid(f, "x", "has rows " + std::to_string(s.step) +
                                    " doubles apart, fewer than its " + std::to_string(s.width) +
                                    " systems");
    }
    const std::size_t size = s.blocks * s.n * s.width;
    // Doubles from the first element to one past the last.
    const std::size_t extent =
        size == 0 ? 0 : (s.blocks * s.n - 1) * (s.step == 0 ? s.width : s.step) + s.width;
    if (x != rhs && size > 0 && rhs < x + extent && x < rhs + extent) {
        detail::invalid(f, "x", detail::overlaps_rhs);
    }
}

}  // namespace

void solve_factored_side_by_side(const double *lower, const double *m, const double *w,
                                 const double *rhs, double *x, side_by_side s,
                                 batch_options options) {
    check_side_by_side(rhs, x, s, options);
    const std::size_t size = s.blocks * s.n * s.width;
    if (size == 0) return;
    const std::size_t count = s.blocks * s.width;
    const auto step = static_cast<std::ptrdiff_t>(s.step == 0 ? s.width : s.step);
    const tiling t =
        tiles_for(s, detail::piece_count(options.workers.count, size, solve_tuning.min_piece));
    const bool check = options.check_finite;
    const side_by_side_solve solve{lower, m,    w,     rhs, x, s, t, step, check,
                                   check && !t.packed && x == rhs, lanes_in_use()};
    std::vector<piece_report> found(t.pieces, {{count, 0}, {count, 0, false}});
    const std::size_t packed_size = t.packed ? s.n * t.tile : 0;
    const auto scratch = std::make_unique_for_overwrite<double[]>(t.pieces * packed_size);
    detail::run_pieces(t.pieces, options.workers.count, [&](std::size_t p) {
        solve.piece(detail::piece_start(p, t.pieces, t.items),
                    detail::piece_start(p + 1, t.pieces, t.items),
                    scratch.get() + p * packed_size, found[p]);
    });
    // A non-finite rhs first, as a look at every input before the solve
    // would name it; then the first system that failed.
    for (const piece_report &r : found) {
        const auto [k, i] = r.bad_input;
        if (k < count) detail::non_finite_input("rhs", count > 1, k, i, s.n);
    }
    failure first{count, 0, false};
    for (const piece_report &r : found) {
        if (r.failed.system < first.system) first = r.failed;
    }
    if (first.system == count) return;
    const std::string why =
        first.forward ? "is singular to elimination without pivoting at row " +
                            std::to_string(first.row) + " (a zero pivot, or values that overflow)"
                      : "overflows in the back substitution at row " + std::to_string(first.row);
    throw singular_error(first.system, first.row, why + "; the solution is not finite");
}

}  // namespace numkern
