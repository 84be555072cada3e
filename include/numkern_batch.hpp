// numkern_batch.hpp: batches of tridiagonal systems, and the three
// kernels split across worker threads, over the checked layer of
// numkern.hpp.
//
// Every result has exactly the bits of one call of the C function over the
// whole input, whatever the number of workers: each element of each kernel
// depends only on its own inputs, and the two places where a split could
// change what is computed are handled here. calculate_g computes element 0
// of a call from s, so a piece that starts at element j > 0 gets element j
// from a two-element call of the library over elements j-1 and j; and
// delay_line's pieces address exactly the elements of the whole call (its
// 32-bit wrapping row base included), or the call runs on one thread.
// The threads are numkern_pool.hpp's.
#ifndef NUMKERN_BATCH_HPP
#define NUMKERN_BATCH_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numkern.hpp"
#include "numkern_pool.hpp"
#include "numkern_rows.hpp"

namespace numkern {

// How many threads one call may use (the calling thread included).
struct workers {
    int count = 1;
};

// One row per kernel, in units of its plan's work(): elements of every
// system for solve_tridiagonal, lines for delay_line, elements of g.
struct tuning {
    std::size_t min_piece;    // smallest piece worth a thread of its own
    std::size_t release_gil;  // from this much work, other Python threads may run
};
inline constexpr tuning solve_tuning{4096, 4096}, delay_tuning{8192, 16384}, g_tuning{32768, 32768};

// A non-finite solution from finite inputs: a zero pivot, or a matrix that
// elimination without pivoting cannot handle. argument() is "system <k>".
class singular_error : public std::domain_error, public error_info {
public:
    singular_error(std::size_t system, std::size_t row, std::string detail)
        : std::domain_error(""),
          error_info("solve_tridiagonal", "system " + std::to_string(system), std::move(detail)),
          system_(system), row_(row), what_(message()) {}
    std::size_t system() const noexcept { return system_; }
    std::size_t row() const noexcept { return row_; }
    const char *what() const noexcept override { return what_.c_str(); }

private:
    std::size_t system_, row_;
    std::string what_;
};

namespace detail {

inline bool all_finite(const double *p, std::size_t n) {
    // NaN and the infinities are the doubles whose exponent bits are all
    // set. Integer tests on the upper 32 bits, with no early exit, so the
    // loop vectorises even with SSE2 (which has no 64-bit compare).
    uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t bits;
        std::memcpy(&bits, p + i, sizeof bits);
        const auto high = static_cast<uint32_t>(bits >> 32);
        bad |= static_cast<uint32_t>((high & 0x7ff00000u) == 0x7ff00000u);
    }
    return bad == 0;
}

// The first of systems [first, last) whose row holds a non-finite value,
// or `last`. A shared row (stride 0) is one row, looked at with system 0.
template <class T>
bool all_finite(const rows<T> &r, std::size_t k) {
    if (r.step == 1) return all_finite(r.row(k), r.n);
    bool finite = true;
    for (std::size_t i = 0; i < r.n; ++i) finite = finite && std::isfinite(r.at(k, i));
    return finite;
}

template <class T>
std::size_t first_non_finite(const rows<T> &r, std::size_t first, std::size_t last) {
    if (r.stride == 0) {
        return first == 0 && last > 0 && !all_finite(r, 0) ? 0 : last;
    }
    for (std::size_t k = first; k < last; ++k) {
        if (!all_finite(r, k)) return k;
    }
    return last;
}

[[noreturn]] inline void non_finite_input(const char *name, const rows<const double> &r,
                                          std::size_t k) {
    std::size_t i = 0;
    while (std::isfinite(r.at(k, i))) ++i;
    const std::string where =
        r.count > 1 && r.stride != 0 ? "system " + std::to_string(k) + ", element " : "element ";
    throw non_finite_error("solve_tridiagonal", name,
                           "holds a non-finite value (" + where + std::to_string(i) +
                               "); pass check_finite=false to let it propagate");
}

// The first row whose elimination goes non-finite: its pivot is zero, or
// the values it produces overflow. Only names the row in an error message;
// the solution always comes from the library.
// System k of the four stacks.
inline std::size_t first_failing_row(const rows<const double> &lower,
                                     const rows<const double> &diag,
                                     const rows<const double> &upper,
                                     const rows<const double> &rhs, std::size_t k,
                                     std::size_t n) {
    double r = 1.0 / diag.at(k, 0);
    double w = upper.at(k, 0) * r;
    double x = r * rhs.at(k, 0);
    if (diag.at(k, 0) == 0.0 || !std::isfinite(w) || !std::isfinite(x)) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double l = lower.at(k, i);
        const double p = diag.at(k, i) - w * l;
        const double m = 1.0 / p;
        w = upper.at(k, i) * m;
        x = (rhs.at(k, i) - x * l) * m;
        if (p == 0.0 || !std::isfinite(w) || !std::isfinite(x)) return i;
    }
    return n;  // finite elimination: the back substitution overflowed
}

[[noreturn]] inline void singular_system(const rows<const double> &lower,
                                         const rows<const double> &diag,
                                         const rows<const double> &upper,
                                         const rows<const double> &rhs, const rows<double> &x,
                                         std::size_t k) {
    std::size_t row = first_failing_row(lower, diag, upper, rhs, k, x.n);
    std::string why;
    if (row < x.n) {
        why = "is singular to elimination without pivoting at row " + std::to_string(row) +
              " (a zero pivot, or values that overflow)";
    } else {
        row = 0;
        while (std::isfinite(x.at(k, row))) ++row;
        why = "overflows in the back substitution at row " + std::to_string(row);
    }
    throw singular_error(k, row, why + "; the solution is not finite");
}

inline void check_workers(int count) {
    if (count < 1) {
        invalid("workers", "count",
                std::to_string(count) + " is not a number of threads (at least 1)");
    }
}

}  // namespace detail

// ---------------------------------------------------------------- plans
// A plan is a checked call, ready to run: every check is made when the plan
// is made, and run() calls the library with none, as often as the host
// likes, on the arrays it was made for (whose values may change between
// runs, but for delay_line's indices, which must still name elements inside
// the buffer). The one-shot functions below make a plan and run it once.

// solve_tridiagonal over a batch of systems.
struct solve_plan {
    rows<const double> lower, diag, upper, rhs;
    rows<double> x;
    std::size_t pieces = 1;
    int threads = 1;
    solve_rows_fn solver = &solve_rows_one_by_one;
    solve_tridiagonal_fn fn = nullptr;

    void run() const {
        if (x.n == 0 || x.count == 0) return;
        detail::run_pieces(pieces, threads, [this](std::size_t i) {
            const std::size_t first = detail::piece_start(i, pieces, x.count);
            const std::size_t size = detail::piece_start(i + 1, pieces, x.count) - first;
            solver(lower.part(first, size), diag.part(first, size), upper.part(first, size),
                   rhs.part(first, size), x.part(first, size), fn);
        });
    }
    // Elements the call works through, for a host deciding whether the call
    // is long enough to hand its lock to other threads.
    std::size_t work() const { return x.count * x.n; }

    // run(), looking at each block of solutions while it is still in
    // cache. Returns the first system whose solution is not finite, or
    // x.count.
    std::size_t run_and_find_non_finite() const {
        if (x.n == 0 || x.count == 0) return x.count;
        std::vector<std::size_t> first_bad(pieces, x.count);
        detail::run_pieces(pieces, threads, [&](std::size_t i) {
            const std::size_t begin = detail::piece_start(i, pieces, x.count);
            const std::size_t end = detail::piece_start(i + 1, pieces, x.count);
            constexpr std::size_t block = 64;
            for (std::size_t at = begin; at < end; at += block) {
                const std::size_t size = std::min(block, end - at);
                solver(lower.part(at, size), diag.part(at, size), upper.part(at, size),
                       rhs.part(at, size), x.part(at, size), fn);
                if (first_bad[i] == x.count) {
                    const std::size_t k = detail::first_non_finite(x, at, at + size);
                    if (k < at + size) first_bad[i] = k;
                }
            }
        });
        return *std::min_element(first_bad.begin(), first_bad.end());
    }
};

// Checks a batch of x.count independent systems T_k x_k = rhs_k, system k's
// diagonals being the rows k of lower, diag and upper. Every stack has
// x.count rows of x.n elements (stride 0 for a row shared by every system),
// element i of row k at data[k * stride + i * step]. x may be rhs itself
// (same data, stride and step), and may overlap nothing else; its
// elements may not overlap each other.
inline solve_plan plan_solve_tridiagonal(rows<const double> lower, rows<const double> diag,
                                         rows<const double> upper, rows<const double> rhs,
                                         rows<double> x, workers w = {},
                                         solve_rows_fn solver = &solve_rows_one_by_one,
                                         solve_tridiagonal_fn fn = &::solve_tridiagonal) {
    constexpr const char *f = "solve_tridiagonal";
    const std::size_t n = x.n;
    const rows<const double> *inputs[4] = {&lower, &diag, &upper, &rhs};
    const char *names[4] = {"lower", "diag", "upper", "rhs"};
    for (int k = 0; k < 4; ++k) {
        detail::same_length(f, names[k], inputs[k]->n, "x", n);
        if (inputs[k]->count != x.count) {
            detail::invalid(f, names[k],
                            "has " + std::to_string(inputs[k]->count) + " systems, x has " +
                                std::to_string(x.count));
        }
    }
    detail::count(f, "x", n);
    detail::check_workers(w.count);
    if (x.step == 1 && x.count > 1 &&
        static_cast<std::size_t>(x.stride < 0 ? -x.stride : x.stride) < n) {
        detail::invalid(f, "x", "has rows that overlap each other (row stride " +
                                    std::to_string(x.stride) + " for rows of " +
                                    std::to_string(n) + ")");
    }
    if (x.step != 1 && !detail::distinct_elements(x)) {
        detail::invalid(f, "x", "has elements that overlap each other (row stride " +
                                    std::to_string(x.stride) + ", element step " +
                                    std::to_string(x.step) + ", " + std::to_string(x.count) +
                                    " rows of " + std::to_string(n) + ")");
    }
    for (int k = 0; k < 3; ++k) {
        if (detail::overlap(x, *inputs[k])) {
            detail::invalid(f, "x", std::string("overlaps ") + names[k] +
                                        "; the kernel would read values it has already "
                                        "overwritten");
        }
    }
    const bool in_place = x.data == rhs.data && (x.stride == rhs.stride || x.count <= 1) &&
                          (x.step == rhs.step || n <= 1);
    if (!in_place && detail::overlap(x, rhs)) {
        detail::invalid(f, "x", "overlaps rhs without being the same array; solve in place "
                                "with x = rhs or use separate arrays");
    }
    solve_plan plan{lower, diag, upper, rhs, x};
    plan.fn = detail::function(f, fn);
    plan.solver = solver != nullptr ? solver : &solve_rows_one_by_one;
    plan.threads = w.count;
    if (detail::piece_count(w.count, x.count * n, solve_tuning.min_piece) > 1) {
        plan.pieces = std::min<std::size_t>(static_cast<std::size_t>(w.count), x.count);
    }
    return plan;
}

// Refuses non-finite inputs (numkern::non_finite_error), naming the first
// argument that has one, and in it the first system.
inline void require_finite_inputs(const solve_plan &p) {
    if (p.x.n == 0 || p.x.count == 0) return;
    const rows<const double> *inputs[4] = {&p.lower, &p.diag, &p.upper, &p.rhs};
    const char *names[4] = {"lower", "diag", "upper", "rhs"};
    std::vector<std::size_t> first_bad(4 * p.pieces, p.x.count);
    detail::run_pieces(p.pieces, p.threads, [&](std::size_t i) {
        const std::size_t begin = detail::piece_start(i, p.pieces, p.x.count);
        const std::size_t end = detail::piece_start(i + 1, p.pieces, p.x.count);
        for (int k = 0; k < 4; ++k) {
            const std::size_t bad = detail::first_non_finite(*inputs[k], begin, end);
            if (bad < end) first_bad[4 * i + static_cast<std::size_t>(k)] = bad;
        }
    });
    for (std::size_t k = 0; k < 4; ++k) {
        std::size_t bad = p.x.count;
        for (std::size_t i = 0; i < p.pieces; ++i) bad = std::min(bad, first_bad[4 * i + k]);
        if (bad < p.x.count) detail::non_finite_input(names[k], *inputs[k], bad);
    }
}

// Runs the plan, then refuses a non-finite solution (numkern::singular_error),
// naming the first system that has one and the row where its elimination
// failed.
inline void run_requiring_finite_solution(const solve_plan &p) {
    const std::size_t bad = p.run_and_find_non_finite();
    if (bad < p.x.count) detail::singular_system(p.lower, p.diag, p.upper, p.rhs, p.x, bad);
}

struct batch_options {
    numkern::workers workers{};
    // Refuse non-finite inputs (numkern::non_finite_error) and non-finite
    // solutions from finite inputs (numkern::singular_error).
    bool check_finite = false;
    solve_rows_fn solver = &solve_rows_one_by_one;
};

// Solves the batch at once: each row of x gets exactly the bits of one
// solve_tridiagonal call on its system.
inline void solve_tridiagonal_batch(rows<const double> lower, rows<const double> diag,
                                    rows<const double> upper, rows<const double> rhs,
                                    rows<double> x, batch_options options = {},
                                    solve_tridiagonal_fn fn = &::solve_tridiagonal) {
    const solve_plan plan = plan_solve_tridiagonal(lower, diag, upper, rhs, x, options.workers,
                                                   options.solver, fn);
    if (options.check_finite) {
        require_finite_inputs(plan);
        run_requiring_finite_solution(plan);
    } else {
        plan.run();
    }
}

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
            // Line i of a piece that starts at line `first` is read by a
            // call whose row base starts at 0, so that call's buffer starts
            // at first * stride (see plan_delay_line for why that is exact).
            fn(buffer + static_cast<std::ptrdiff_t>(first) * stride, pos[0] + first,
               pos[1] + first, pos[2] + first, pos[3] + first, frac + first, out + first,
               stride, size);
        });
    }
    std::size_t work() const { return n; }
};

// Checks a delay_line call, as numkern::delay_line does, for up to w.count
// threads. The indices are checked now and read again by every run: a host
// whose index arrays another thread may rewrite makes the plan over a
// private copy.
template <std::integral S>
delay_plan plan_delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                           std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                           std::span<const int32_t> pos_p2, std::span<const double> frac,
                           std::span<double> out, S stride, workers w = {},
                           delay_line_fn fn = &::delay_line) {
    const std::span<const int32_t> positions[4] = {pos_m1, pos_0, pos_p1, pos_p2};
    delay_plan plan;
    plan.stride = detail::check_delay_shapes(buffer, positions, frac, out, stride);
    detail::check_workers(w.count);
    plan.fn = detail::function("delay_line", fn);
    plan.buffer = buffer.data();
    for (int k = 0; k < 4; ++k) plan.pos[k] = positions[k].data();
    plan.frac = frac.data();
    plan.out = out.data();
    plan.n = frac.size();
    plan.threads = w.count;
    if (plan.n == 0) return plan;
    const int32_t s = plan.stride;
    const std::size_t n = plan.n;
    // A piece that starts at line j computes the index (i - j) * stride + pos
    // in 32 bits. When no index of the whole call wraps (every exact sum
    // i * stride + pos lies in [0, 2^31), with stride >= 0), the piece's
    // indices do not wrap either, and with its buffer starting at j * stride
    // it reads exactly the elements of the whole call. Otherwise one call.
    std::size_t pieces = detail::piece_count(w.count, n, delay_tuning.min_piece);
    const int64_t last_base = static_cast<int64_t>(n - 1) * s;
    if (s < 0 || last_base > std::numeric_limits<int32_t>::max()) pieces = 1;
    // The row bases of a split call do not wrap, so an index that wraps is
    // one whose exact sum leaves [0, 2^31): the check reports that.
    std::vector<std::exception_ptr> errors(pieces);
    std::atomic<bool> wraps{false};
    detail::run_pieces(pieces, w.count, [&](std::size_t i) {
        const std::size_t first = detail::piece_start(i, pieces, n);
        const std::size_t last = detail::piece_start(i + 1, pieces, n);
        try {
            if (!detail::check_delay_indices(buffer.size(), positions, s, first, last)) {
                wraps = true;
            }
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);  // the first bad line, as one call reports it
    }
    plan.pieces = wraps ? 1 : pieces;
    return plan;
}

// delay_line over up to w.count threads, each reading a contiguous range of
// lines, with the checks and the bits of numkern::delay_line.
template <std::integral S>
void delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                std::span<const int32_t> pos_p2, std::span<const double> frac,
                std::span<double> out, S stride, workers w, delay_line_fn fn = &::delay_line) {
    plan_delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride, w, fn).run();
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
                // This piece's call computed its first element from s; the
                // ordinary element comes from a call that starts one earlier.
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
// threads. When g overlaps an input the elements must be computed in order
// from the inputs as they stand: one thread.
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
    plan.pieces = detail::piece_count(w.count, plan.n, g_tuning.min_piece);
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

#endif  // NUMKERN_BATCH_HPP