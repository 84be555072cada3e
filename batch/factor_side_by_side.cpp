// The factored solve of stacks whose systems lie side by side: see
// solve_factored_side_by_side in numkern_factor.hpp.
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "factor_lanes.h"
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

}  // namespace

void solve_factored_side_by_side(const double *lower, const double *m, const double *w,
                                 const double *rhs, double *x, side_by_side s,
                                 batch_options options) {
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
    if (size == 0) return;
    const std::size_t count = s.blocks * s.width;
    const auto step = static_cast<std::ptrdiff_t>(s.step == 0 ? s.width : s.step);
    const bool check = options.check_finite;
    const std::size_t wanted = detail::piece_count(options.workers.count, size,
                                                   solve_tuning.min_piece);
    const bool packed = wanted > 1 && s.n * kPackedColumns * sizeof(double) <= kPackedMost;
    std::size_t tile = s.width;
    if (packed) {
        tile = std::min(kPackedColumns, s.width);
    } else if (wanted > s.blocks) {
        // Tiles of a whole number of vectors, the last one shorter.
        const std::size_t tiles =
            std::min((s.width + kTile - 1) / kTile, (wanted + s.blocks - 1) / s.blocks);
        tile = ((s.width + tiles - 1) / tiles + 7) / 8 * 8;
    }
    const std::size_t tiles = (s.width + tile - 1) / tile;
    const std::size_t items = s.blocks * tiles;
    const std::size_t pieces = std::min(wanted, items);
    std::vector<failure> failed(pieces, failure{count, 0, false});
    // With checks, the first system (flat number) of each piece whose rhs
    // holds a non-finite value, and that element; the piece solves nothing
    // from there on. Tiles of a piece hold increasing systems, so its
    // first such tile holds its first such system. Non-finite values are
    // kept by both sweeps: a non-finite rhs, or a forward sweep gone
    // non-finite, makes the last row's forward value non-finite, and any
    // of those a solution's row 0. So a tile's rhs, forward values and
    // solutions are looked at whole only when those rows show something;
    // but an rhs that x overwrites (in place, in x itself) is looked at
    // right before the tile is solved.
    std::vector<std::pair<std::size_t, std::size_t>> bad_input(pieces, {count, 0});
    const std::size_t packed_size = packed ? s.n * tile : 0;
    const auto scratch = std::make_unique_for_overwrite<double[]>(pieces * packed_size);
    const bool look_first = check && !packed && x == rhs;
    detail::run_pieces(pieces, options.workers.count, [&](std::size_t p) {
        const std::size_t end = detail::piece_start(p + 1, pieces, items);
        double *const sp = scratch.get() + p * packed_size;
        for (std::size_t item = detail::piece_start(p, pieces, items); item < end; ++item) {
            const std::size_t blk = item / tiles, t0 = item % tiles * tile;
            const std::size_t at = blk * s.n * static_cast<std::size_t>(step) + t0;
            const std::size_t tw = std::min(tile, s.width - t0);
            const double *b = rhs + at;
            double *xt = x + at;
            if (look_first) {
                const auto [t, row] = first_bad_column(b, s.n, step, tw);
                if (t < tw) {
                    bad_input[p] = {blk * s.width + t0 + t, row};
                    return;
                }
            }
            // The forward values: in the scratch, rows tw apart, or in x.
            const double *fv = packed ? sp : xt;
            const std::ptrdiff_t fs = packed ? static_cast<std::ptrdiff_t>(tw) : step;
            if (packed) {
                detail::forward_factored_packed(lower, m, b, sp, s.n, step, tw);
            } else {
                detail::forward_factored_tile(lower, m, b, xt, s.n,
                                              static_cast<std::size_t>(step), tw);
            }
            std::pair<std::size_t, std::size_t> ahead{tw, 0};
            if (check && !detail::all_finite(fv + static_cast<std::ptrdiff_t>(s.n - 1) * fs, tw)) {
                if (!look_first) {
                    const auto [t, row] = first_bad_column(b, s.n, step, tw);
                    if (t < tw) {
                        bad_input[p] = {blk * s.width + t0 + t, row};
                        return;
                    }
                }
                ahead = first_bad_column(fv, s.n, fs, tw);
            }
            if (packed) {
                detail::back_factored_packed(w, sp, xt, s.n, step, tw);
            } else {
                detail::back_factored_tile(w, xt, s.n, static_cast<std::size_t>(step), tw);
            }
            if (!check || failed[p].system < count || detail::all_finite(xt, tw)) continue;
            const auto [t, row] = first_bad_column(xt, s.n, step, tw);
            if (t == tw) continue;
            // A system that failed in the forward sweep is non-finite after
            // the back substitution too; the first of either kind counts.
            const bool forward = ahead.first <= t;
            failed[p] = {blk * s.width + t0 + (forward ? ahead.first : t),
                         forward ? ahead.second : row, forward};
        }
    });
    // A non-finite rhs first, as a look at every input before the solve
    // would name it; then the first system that failed.
    for (const auto &[k, i] : bad_input) {
        if (k < count) detail::non_finite_input("rhs", count > 1, k, i, s.n);
    }
    failure first{count, 0, false};
    for (const failure &e : failed) {
        if (e.system < first.system) first = e;
    }
    if (first.system == count) return;
    const std::string why =
        first.forward ? "is singular to elimination without pivoting at row " +
                            std::to_string(first.row) + " (a zero pivot, or values that overflow)"
                      : "overflows in the back substitution at row " + std::to_string(first.row);
    throw singular_error(first.system, first.row, why + "; the solution is not finite");
}

}  // namespace numkern
