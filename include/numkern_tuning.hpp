// numkern_tuning.hpp: how many threads a call may use, and how a call is
// cut into pieces for them: one tuning row per kernel, with how it was
// measured. The measurements themselves are in docs/performance.rst.
#ifndef NUMKERN_TUNING_HPP
#define NUMKERN_TUNING_HPP

#include <algorithm>
#include <cstddef>

namespace numkern {

// How many threads one call may use (the calling thread included).
struct workers {
    int count = 1;
};

// One row per kernel, in units of its plan's work(). Measured with
// numkern_bench_workers --pin and bench/python_hosts.py (see
// docs/performance.rst); re-measure when the CPU family changes.
struct tuning {
    std::size_t min_piece;       // smallest piece worth a thread: 4 to 5 us of work
    std::size_t release_gil;     // from this much work other Python threads may run
    std::size_t item_bytes = 0;  // bytes a unit streams, to cut finer; 0: a piece a thread
};
// solve_tridiagonal, elements of every system: about 1.2 ns each in lanes.
inline constexpr tuning solve_tuning{4096, 4096};
// delay_line, lines: about 1 ns each; finer pieces gained nothing at 1M.
inline constexpr tuning delay_tuning{4096, 16384};
// calculate_g, elements of g: about 0.55 ns each; at 4M elements four
// pieces a thread ran 1.0-1.2x faster than one, at 1M slower.
inline constexpr tuning g_tuning{8192, 32768, 8 * sizeof(double)};

namespace detail {

// A thread's share of a call above this many bytes comes from memory
// whatever the caches, and is cut into pieces of half of it or more.
inline constexpr std::size_t streamed_share = std::size_t{16} << 20;

// Pieces for a call of `items` items on up to `threads` threads, none
// smaller than `at_least` items: one when a split would give less. A call
// whose shares stream from memory (given item_bytes) gets up to four pieces
// a thread, taken by whichever is free first, as one share may take three
// times as long as another; smaller calls keep one piece a thread, on the
// same thread each call, whose caches keep its data.
inline std::size_t piece_count(int threads, std::size_t items, std::size_t at_least,
                               std::size_t item_bytes = 0) {
    if (threads <= 1 || items < 2 * at_least) return 1;
    const auto t = static_cast<std::size_t>(threads);
    const std::size_t pieces = std::min(t, items / at_least);
    if (pieces < t || item_bytes == 0 || items / t <= streamed_share / item_bytes) return pieces;
    const std::size_t per_piece = std::max(at_least, streamed_share / 2 / item_bytes);
    return std::clamp(items / per_piece, t, 4 * t);
}

// Piece i's items are [piece_start(i), piece_start(i + 1)): sizes differ by
// one at most, the longer pieces first.
inline std::size_t piece_start(std::size_t i, std::size_t pieces, std::size_t items) {
    return items / pieces * i + std::min(i, items % pieces);
}

}  // namespace detail

}  // namespace numkern

#endif  // NUMKERN_TUNING_HPP
