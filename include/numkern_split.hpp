// numkern_split.hpp: delay_line and calculate_g split across worker
// threads (numkern_pool.hpp), with the checks of numkern.hpp and the bits of
// one call over the whole input, whatever the number of workers. Its
// delay_line calls check their indices in numkern::batch (see
// numkern_delay_index_check.hpp): a program that makes them links it.
#ifndef NUMKERN_SPLIT_HPP
#define NUMKERN_SPLIT_HPP

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "numkern.hpp"
#include "numkern_checks.hpp"
#include "numkern_delay_index_check.hpp"
#include "numkern_pool.hpp"
#include "numkern_tuning.hpp"

namespace numkern {

// delay_line over contiguous ranges of lines.
struct delay_plan {
    const double *buffer = nullptr;
    const int32_t *pos[4] = {};
    const double *frac = nullptr;
    double *out = nullptr;
    int32_t stride = 0;
    std::size_t n = 0;
    std::size_t pieces = 1;
    int threads = 1;
    delay_line_fn fn = nullptr;

    void run() const {
        if (n == 0) return;
        detail::run_pieces(pieces, threads, [this](std::size_t i) {
            const std::size_t first = detail::piece_start(i, pieces, n);
            const auto size = static_cast<int32_t>(detail::piece_start(i + 1, pieces, n) - first);
            // The piece's call starts its row base at 0, and its buffer at
            // first * stride (exact: see detail::delay_splits).
            fn(buffer + static_cast<std::ptrdiff_t>(first) * stride, pos[0] + first,
               pos[1] + first, pos[2] + first, pos[3] + first, frac + first, out + first,
               stride, size);
        });
    }
    std::size_t work() const { return n; }
};

namespace detail {

// Whether a call of n lines may be split at any line j into calls whose
// buffer starts at j * stride: when stride >= 0 and every row base lies
// below 2^31. An index inside the buffer is then an exact sum in [0, 2^31),
// and the piece's (i - j) * stride + pos is that sum less j * stride: no
// wrap, the same element.
inline bool delay_splits(int32_t stride, std::size_t n) {
    return stride >= 0 &&
           static_cast<int64_t>(n - 1) * stride <= std::numeric_limits<int32_t>::max();
}

// Every check of a delay_line call but the index check, and its pieces.
template <std::integral S>
delay_plan plan_delay_shapes(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                             std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                             std::span<const int32_t> pos_p2, std::span<const double> frac,
                             std::span<double> out, S stride, workers w, delay_line_fn fn) {
    const std::span<const int32_t> positions[4] = {pos_m1, pos_0, pos_p1, pos_p2};
    delay_plan plan;
    plan.stride = check_delay_shapes(buffer, positions, frac, out, stride);
    check_workers(w.count);
    plan.fn = function("delay_line", fn);
    plan.buffer = buffer.data();
    for (int k = 0; k < 4; ++k) plan.pos[k] = positions[k].data();
    plan.frac = frac.data();
    plan.out = out.data();
    plan.n = frac.size();
    plan.threads = w.count;
    if (plan.n > 0 && delay_splits(plan.stride, plan.n)) {
        plan.pieces = piece_count(w.count, plan.n, delay_tuning.min_piece);
    }
    return plan;
}

// Lines a checked call copies, checks and reads in one go, so that its
// indices are still in cache when the kernel reads them.
inline constexpr std::size_t delay_block = 4096;

// Where a checked call's indices come from: the plan's own arrays, except
// where from[k] is set (the caller's, which another thread may write). Its
// values are then copied before they are checked and the kernel reads the
// copy: to[k] (every line; the plan's array k) for a call that does not
// split, else memory of the call's own, block by block, that stays in cache.
struct index_source {
    const int32_t *from[4] = {};
    int32_t *to[4] = {};
};

// Runs lines(first, last) over the plan's pieces, rethrowing the lowest
// piece's exception: the first bad line, as a single call reports it.
template <class Lines>
void for_each_piece(const delay_plan &p, Lines lines) {
    std::vector<std::exception_ptr> errors(p.pieces);
    run_pieces(p.pieces, p.threads, [&](std::size_t i) {
        try {
            lines(piece_start(i, p.pieces, p.n), piece_start(i + 1, p.pieces, p.n));
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Copies (as src says), checks and reads lines [first, last): in blocks
// when the call splits, each read right after its check while its indices
// are in cache; else as one block. Throws at the first bad index.
inline void check_and_read_lines(const delay_plan &p, std::size_t buffer_size,
                                 const index_source &src, std::size_t first, std::size_t last,
                                 bool split) {
    const std::size_t block = split ? std::min(delay_block, last - first) : last - first;
    const bool copies = src.from[0] || src.from[1] || src.from[2] || src.from[3];
    std::unique_ptr<int32_t[]> own;
    if (split && copies) own = std::make_unique_for_overwrite<int32_t[]>(4 * block);
    for (std::size_t at = first; at < last; at += block) {
        const std::size_t size = std::min(block, last - at);
        const int32_t *from[4] = {};
        int32_t *to[4] = {};
        const int32_t *read[4];
        for (int k = 0; k < 4; ++k) {
            read[k] = p.pos[k] + at;  // the plan's own array
            if (src.from[k] == nullptr) continue;
            from[k] = src.from[k] + at;
            to[k] = own ? own.get() + static_cast<std::size_t>(k) * block : src.to[k] + at;
            read[k] = to[k];
        }
        check_index_block(buffer_size, from, to, read, at, size, p.stride);
        p.fn(p.buffer + static_cast<std::ptrdiff_t>(at) * p.stride, read[0], read[1], read[2],
             read[3], p.frac + at, p.out + at, p.stride, static_cast<int32_t>(size));
    }
}

// A checked delay_line call in one pass, each piece copying, checking and
// reading its lines block by block. The bad index reported is the lowest
// line's, whatever the pieces; other blocks may have been read by then.
inline void check_and_run(const delay_plan &p, std::size_t buffer_size,
                          const index_source &src = {}) {
    if (p.n == 0) return;
    const bool split = delay_splits(p.stride, p.n);
    for_each_piece(p, [&](std::size_t first, std::size_t last) {
        check_and_read_lines(p, buffer_size, src, first, last, split);
    });
}

}  // namespace detail

// Checks a delay_line call, as numkern::delay_line does, for up to w.count
// threads. The indices are checked now and read by every run: a host whose
// index arrays another thread may rewrite plans over a private copy.
template <std::integral S>
delay_plan plan_delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                           std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                           std::span<const int32_t> pos_p2, std::span<const double> frac,
                           std::span<double> out, S stride, workers w = {},
                           delay_line_fn fn = &::delay_line) {
    delay_plan plan = detail::plan_delay_shapes(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out,
                                                stride, w, fn);
    if (plan.n == 0) return plan;
    detail::for_each_piece(plan, [&](std::size_t first, std::size_t last) {
        const int32_t *read[4] = {plan.pos[0] + first, plan.pos[1] + first, plan.pos[2] + first,
                                  plan.pos[3] + first};
        detail::check_index_block(buffer.size(), {}, {}, read, first, last - first, plan.stride);
    });
    return plan;
}

// delay_line over up to w.count threads, with the checks and the bits of
// numkern::delay_line; when an index is refused, out may already hold the
// results of other lines.
template <std::integral S>
void delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                std::span<const int32_t> pos_p2, std::span<const double> frac,
                std::span<double> out, S stride, workers w, delay_line_fn fn = &::delay_line) {
    const delay_plan plan = detail::plan_delay_shapes(buffer, pos_m1, pos_0, pos_p1, pos_p2,
                                                      frac, out, stride, w, fn);
    detail::check_and_run(plan, buffer.size());
}

// calculate_g over contiguous ranges of elements.
struct g_plan {
    const double *in[7] = {};
    double *g = nullptr;
    std::size_t n = 0;
    std::size_t pieces = 1;
    int threads = 1;
    calculate_g_fn fn = nullptr;

    void run(double s) const {
        if (n == 0) return;
        detail::run_pieces(pieces, threads, [this, s](std::size_t i) {
            const std::size_t first = detail::piece_start(i, pieces, n);
            const auto size = static_cast<int32_t>(detail::piece_start(i + 1, pieces, n) - first);
            call(first, g + first, size, s);
            if (first > 0) {
                // Its call computed element `first` from s: the ordinary one
                // comes from a call that starts one earlier.
                double pair[2];
                call(first - 1, pair, 2, s);
                g[first] = pair[1];
            }
        });
    }
    std::size_t work() const { return n; }

private:
    void call(std::size_t at, double *to, int32_t size, double s) const {
        fn(in[0] + at, in[1] + at, in[2] + at, in[3] + at, in[4] + at, in[5] + at, in[6] + at,
           to, size, s);
    }
};

// Checks a calculate_g call, as numkern::calculate_g does, for up to w.count
// threads; one when g overlaps an input (elements computed in order).
inline g_plan plan_calculate_g(std::span<const double> a, std::span<const double> b,
                               std::span<const double> c, std::span<const double> d,
                               std::span<const double> e, std::span<const double> f,
                               std::span<const double> h, std::span<double> g, workers w = {},
                               calculate_g_fn fn = &::calculate_g) {
    g_plan plan;
    plan.n = static_cast<std::size_t>(detail::check_g_shapes(a, {b, c, d, e, f, h}, g));
    detail::check_workers(w.count);
    plan.fn = detail::function("calculate_g", fn);
    const std::span<const double> inputs[7] = {a, b, c, d, e, f, h};
    plan.pieces = detail::piece_count(w.count, plan.n, g_tuning.min_piece, g_tuning.item_bytes);
    for (int k = 0; k < 7; ++k) {
        plan.in[k] = inputs[k].data();
        if (detail::overlap(g, inputs[k])) plan.pieces = 1;
    }
    plan.g = g.data();
    plan.threads = w.count;
    return plan;
}

// calculate_g over up to w.count threads, with the checks and the bits of
// numkern::calculate_g.
inline void calculate_g(std::span<const double> a, std::span<const double> b,
                        std::span<const double> c, std::span<const double> d,
                        std::span<const double> e, std::span<const double> f,
                        std::span<const double> h, std::span<double> g, double s, workers w,
                        calculate_g_fn fn = &::calculate_g) {
    plan_calculate_g(a, b, c, d, e, f, h, g, w, fn).run(s);
}

}  // namespace numkern

#endif  // NUMKERN_SPLIT_HPP
