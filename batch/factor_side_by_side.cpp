// The factored solve of stacks whose systems lie side by side: see
// solve_factored_side_by_side in numkern_factor.hpp.
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "factor_lanes.h"
#include "numkern_factor.hpp"

namespace numkern {
namespace {

// A side-by-side solve sweeps whole rows of its systems: rows of a grid
// lie a power of two apart often enough that narrower tiles, whose rows
// map to the same cache sets, run slower than streaming the whole grid
// twice. Workers take tiles of whole blocks, or of at least kTile columns.
constexpr std::size_t kTile = 64;


// The first column of a tile that holds a non-finite value, and its first
// such row; {tw, 0} if none.
std::pair<std::size_t, std::size_t> first_bad_column(const double *x, std::size_t n,
                                                     std::size_t width, std::size_t tw) {
    std::size_t column = tw, row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double *xi = x + i * width;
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
    const std::size_t size = s.blocks * s.n * s.width;
    if (x != rhs && size > 0 && rhs < x + size && x < rhs + size) {
        detail::invalid(f, "x", "overlaps rhs without being the same array; solve in place "
                                "with x = rhs or use separate arrays");
    }
    if (size == 0) return;
    const std::size_t count = s.blocks * s.width;
    const bool check = options.check_finite;
    const std::size_t wanted = detail::piece_count(options.workers.count, size,
                                                   solve_tuning.min_piece);
    std::size_t tiles = 1;
    if (wanted > s.blocks) {
        tiles = std::min((s.width + kTile - 1) / kTile, (wanted + s.blocks - 1) / s.blocks);
    }
    // Tiles of a whole number of vectors, the last one shorter.
    std::size_t tile = (s.width + tiles - 1) / tiles;
    tile = (tile + 7) / 8 * 8;
    tiles = (s.width + tile - 1) / tile;
    const std::size_t items = s.blocks * tiles;
    const std::size_t pieces = std::min(wanted, items);
    std::vector<failure> failed(pieces, failure{count, 0, false});
    // With checks, the first system (flat number) of each piece whose rhs
    // holds a non-finite value, and that element: each piece looks at its
    // tiles' rhs right before solving them, and solves nothing from there
    // on. Tiles of a piece hold increasing systems, so its first such tile
    // holds its first such system.
    std::vector<std::pair<std::size_t, std::size_t>> bad_input(pieces, {count, 0});
    detail::run_pieces(pieces, options.workers.count, [&](std::size_t p) {
        const std::size_t end = detail::piece_start(p + 1, pieces, items);
        for (std::size_t item = detail::piece_start(p, pieces, items); item < end; ++item) {
            const std::size_t blk = item / tiles, t0 = item % tiles * tile;
            const std::size_t at = blk * s.n * s.width + t0;
            const std::size_t tw = std::min(tile, s.width - t0);
            if (check) {
                const auto [t, row] = first_bad_column(rhs + at, s.n, s.width, tw);
                if (t < tw) {
                    bad_input[p] = {blk * s.width + t0 + t, row};
                    return;
                }
            }
            double *xt = x + at;
            detail::forward_factored_tile(lower, m, rhs + at, xt, s.n, s.width, tw);
            // With checks, each sweep is looked at while the tile is in
            // cache: the forward values name the row where a system failed.
            std::pair<std::size_t, std::size_t> ahead{tw, 0};
            if (check && failed[p].system == count) ahead = first_bad_column(xt, s.n, s.width, tw);
            detail::back_factored_tile(w, xt, s.n, s.width, tw);
            if (!check || failed[p].system < count) continue;
            const auto [t, row] = first_bad_column(xt, s.n, s.width, tw);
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
