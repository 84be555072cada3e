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

// Systems of a part just solved whose x is all the NaN of a failed scratch
// (numkern.hpp): std::bad_alloc, or solved once more. Rows whose elements
// are not contiguous are looked at, and solved again, through at() and the
// one-by-one solver's copies.
inline void recheck_scratches(const rows<const double> &lower, const rows<const double> &diag,
                              const rows<const double> &upper, const rows<const double> &rhs,
                              const rows<double> &x, solve_tridiagonal_fn fn) {
    const bool contiguous = lower.step == 1 && diag.step == 1 && upper.step == 1 &&
                            rhs.step == 1 && x.step == 1;
    for (std::size_t k = 0; k < x.count; ++k) {
        if (contiguous) {
            if (!maybe_failed_scratch(x.row(k), x.n)) continue;
            const tridiagonal_matrix m{lower.row(k), diag.row(k), upper.row(k)};
            recheck_scratch(m, rhs.row(k), x.row(k), static_cast<int32_t>(x.n), fn);
            continue;
        }
        bool failed = x.n > 0;
        for (std::size_t i = 0; failed && i < x.n; ++i) {
            uint64_t bits;
            std::memcpy(&bits, &x.at(k, i), sizeof bits);
            failed = bits == failed_scratch_bits;
        }
        if (!failed) continue;
        probe_scratch(x.n);
        if (rhs.row(k) != x.row(k)) {
            solve_rows_one_by_one(lower.part(k, 1), diag.part(k, 1), upper.part(k, 1),
                                  rhs.part(k, 1), x.part(k, 1), fn);
        }
    }
}

inline bool is_non_finite(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (static_cast<uint32_t>(bits >> 32) & 0x7ff00000u) == 0x7ff00000u;
}

inline bool all_finite(const double *p, std::size_t n) {
    // NaN and the infinities are the doubles whose exponent bits are all
    // set. Integer tests on the upper 32 bits, with no early exit, so the
    // loop vectorises even with SSE2 (which has no 64-bit compare).
    uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad |= static_cast<uint32_t>(is_non_finite(p[i]));
    return bad == 0;
}

template <class T>
bool all_finite(const rows<T> &r, std::size_t k) {
    if (r.step == 1) return all_finite(r.row(k), r.n);
    uint32_t bad = 0;
    for (std::size_t i = 0; i < r.n; ++i) bad |= static_cast<uint32_t>(is_non_finite(r.at(k, i)));
    return bad == 0;
}

// The first of systems [first, last) whose row holds a non-finite value,
// or `last`. A shared row (stride 0) is one row, looked at with system 0.
template <class T>
std::size_t first_non_finite(const rows<T> &r, std::size_t first, std::size_t last) {
    if (r.stride == 0) {
        return first == 0 && last > 0 && !all_finite(r, 0) ? 0 : last;
    }
    if (first >= last) return last;
    // Short rows cost a loop each: rows one after the other are looked at
    // as one run, interleaved ones a run per element, and only a block that
    // holds a non-finite value row by row.
    const std::size_t size = last - first;
    if (r.step == 1 && r.stride == static_cast<std::ptrdiff_t>(r.n)) {
        if (all_finite(r.row(first), size * r.n)) return last;
    } else if (r.stride == 1) {
        bool finite = true;
        for (std::size_t i = 0; i < r.n; ++i) finite &= all_finite(&r.at(first, i), size);
        if (finite) return last;
    }
    for (std::size_t k = first; k < last; ++k) {
        if (!all_finite(r, k)) return k;
    }
    return last;
}

// The first of systems [first, last) whose solution is not finite, or
// `last`. The back substitution computes x[i] = x[i] - x[i+1] * w[i] from
// row n-2 down to row 0, and a non-finite x[i+1] makes x[i] non-finite
// (inf * 0 is NaN, and inf - inf too): a solution is finite exactly when
// its x[0] is, so only element 0 of each row is looked at.
inline std::size_t first_non_finite_solution(const rows<double> &x, std::size_t first,
                                             std::size_t last) {
    if (first >= last) return last;
    if (x.stride == 1 && all_finite(x.row(first), last - first)) return last;
    for (std::size_t k = first; k < last; ++k) {
        if (is_non_finite(*x.row(k))) return k;
    }
    return last;
}

// The element of row k that is not finite, looking once more; r.n if none
// is any longer (another thread may write the caller's arrays during the
// call, so a second look is never trusted to find it).
template <class T>
std::size_t non_finite_element(const rows<T> &r, std::size_t k) {
    for (std::size_t i = 0; i < r.n; ++i) {
        if (is_non_finite(r.at(k, i))) return i;
    }
    return r.n;
}

// Input `name` holds a non-finite value in system k, at `element` (n when
// a second look no longer found it). `per_system`: the message names the
// system (a stack of more than one system whose rows are not all one
// shared row); the exception carries k in any case.
[[noreturn]] inline void non_finite_input(const char *name, bool per_system, std::size_t k,
                                          std::size_t element, std::size_t n) {
    const std::string system = per_system ? "system " + std::to_string(k) + ", " : "";
    const std::string where = element < n
                                  ? system + "element " + std::to_string(element)
                                  : system + "an element another thread has since changed";
    throw non_finite_error("solve_tridiagonal", name,
                           "holds a non-finite value (" + where +
                               "); pass check_finite=false to let it propagate",
                           k, element < n ? element : non_finite_error::npos);
}

[[noreturn]] inline void non_finite_input(const char *name, const rows<const double> &r,
                                          std::size_t k) {
    // The first pass saw a non-finite value in system k; look for it again
    // only inside the row: another thread may have put it back meanwhile.
    non_finite_input(name, r.count > 1 && r.stride != 0, k, non_finite_element(r, k), r.n);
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

// System k of the stacks has a non-finite solution: throws, naming it
// `reported_as` (its place in a larger batch).
[[noreturn]] inline void singular_system(const rows<const double> &lower,
                                         const rows<const double> &diag,
                                         const rows<const double> &upper,
                                         const rows<const double> &rhs, const rows<double> &x,
                                         std::size_t k, std::size_t reported_as) {
    std::size_t row = first_failing_row(lower, diag, upper, rhs, k, x.n);
    std::string why;
    if (row < x.n) {
        why = "is singular to elimination without pivoting at row " + std::to_string(row) +
              " (a zero pivot, or values that overflow)";
    } else {
        // The first pass saw a non-finite solution; look for it again only
        // inside the row, as another thread may have rewritten it since.
        row = 0;
        while (row < x.n && std::isfinite(x.at(k, row))) ++row;
        if (row < x.n) {
            why = "overflows in the back substitution at row " + std::to_string(row);
        } else {
            row = 0;
            why = "overflows in the back substitution (the row is not known: another thread "
                  "has since rewritten the solution)";
        }
    }
    throw singular_error(reported_as, row, why + "; the solution is not finite");
}

[[noreturn]] inline void singular_system(const rows<const double> &lower,
                                         const rows<const double> &diag,
                                         const rows<const double> &upper,
                                         const rows<const double> &rhs, const rows<double> &x,
                                         std::size_t k) {
    singular_system(lower, diag, upper, rhs, x, k, k);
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

struct finite_report;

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
            solve_part(first, size);
        });
    }
    // The solver on systems [first, first + size); a system that the
    // library could not solve for want of memory raises std::bad_alloc.
    void solve_part(std::size_t first, std::size_t size) const {
        const auto l = lower.part(first, size), d = diag.part(first, size),
                   u = upper.part(first, size), r = rhs.part(first, size);
        const auto out = x.part(first, size);
        solver(l, d, u, r, out, fn);
        detail::recheck_scratches(l, d, u, r, out, fn);
    }
    // Elements the call works through, for a host deciding whether the call
    // is long enough to hand its lock to other threads.
    std::size_t work() const { return x.count * x.n; }

    // run() with the finite checks, fused into the passes over the data:
    // each worker takes its piece a block of systems at a time, looks at
    // the block's inputs right before solving it and at its solutions right
    // after, while they are in cache. A piece that finds a non-finite input
    // solves nothing more, but goes on looking at its inputs, so that the
    // report names the same argument, system and element as looking at
    // everything first would, whatever the workers. With `solve` false it
    // only looks at the inputs (a later part of a batch whose earlier part
    // already found one). Writes x only for blocks of finite inputs.
    finite_report run_checked(bool solve = true) const;
};

// What a checked run saw: for each input (lower, diag, upper, rhs), the
// first system whose row holds a non-finite value and that value's element
// (n when a second look no longer found it), or count; and the first system
// whose solution is not finite, or count.
struct finite_report {
    std::size_t input_system[4];
    std::size_t input_element[4];
    std::size_t solution_system;

    explicit finite_report(std::size_t count) : solution_system(count) {
        for (int k = 0; k < 4; ++k) input_system[k] = count, input_element[k] = 0;
    }
    bool inputs_finite(std::size_t count) const {
        for (int k = 0; k < 4; ++k) {
            if (input_system[k] < count) return false;
        }
        return true;
    }
};

inline finite_report solve_plan::run_checked(bool solve) const {
    finite_report total(x.count);
    if (x.n == 0 || x.count == 0) return total;
    const rows<const double> *inputs[4] = {&lower, &diag, &upper, &rhs};
    std::vector<finite_report> found(pieces, finite_report(x.count));
    detail::run_pieces(pieces, threads, [&](std::size_t i) {
        const std::size_t begin = detail::piece_start(i, pieces, x.count);
        const std::size_t end = detail::piece_start(i + 1, pieces, x.count);
        finite_report &f = found[i];
        bool solving = solve;
        // Blocks of about 8,192 elements of each array (64 KiB), at least
        // 64 systems (several registers of lanes): the five arrays of a
        // block stay in the second-level cache between the looks and the
        // solve.
        const std::size_t block = std::max<std::size_t>(64, 8192 / x.n);
        for (std::size_t at = begin; at < end; at += block) {
            const std::size_t size = std::min(block, end - at);
            for (int k = 0; k < 4; ++k) {
                if (f.input_system[k] < x.count) continue;
                const std::size_t bad = detail::first_non_finite(*inputs[k], at, at + size);
                if (bad < at + size) {
                    f.input_system[k] = bad;
                    f.input_element[k] = detail::non_finite_element(*inputs[k], bad);
                    solving = false;
                }
            }
            if (!solving) continue;
            solve_part(at, size);
            if (f.solution_system == x.count) {
                const std::size_t k = detail::first_non_finite_solution(x, at, at + size);
                if (k < at + size) f.solution_system = k;
            }
        }
    });
    // Pieces cover increasing systems: the first piece that saw something
    // saw the first system.
    for (const finite_report &f : found) {
        for (int k = 0; k < 4; ++k) {
            if (total.input_system[k] == x.count && f.input_system[k] < x.count) {
                total.input_system[k] = f.input_system[k];
                total.input_element[k] = f.input_element[k];
            }
        }
        if (total.solution_system == x.count) total.solution_system = f.solution_system;
    }
    return total;
}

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
    for (int k = 0; k < 5; ++k) {
        const bool fits = k < 4 ? detail::fits_in_memory(*inputs[k]) : detail::fits_in_memory(x);
        if (!fits) {
            const std::ptrdiff_t stride = k < 4 ? inputs[k]->stride : x.stride;
            detail::out_of_range(f, k < 4 ? names[k] : "x",
                                 "has a row stride of " + std::to_string(stride) + " for " +
                                     std::to_string(x.count) +
                                     " systems, more memory than an address space holds");
        }
    }
    detail::check_workers(w.count);
    if (x.step == 1 && x.count > 1 && detail::magnitude(x.stride) < n) {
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

// Throws for what a checked run of the plan saw: numkern::non_finite_error
// for the first argument with a non-finite value (in argument order), or
// else numkern::singular_error for the first system whose solution is not
// finite (from finite inputs: a zero pivot, or values that overflow).
inline void throw_if_not_finite(const solve_plan &p, const finite_report &f) {
    const rows<const double> *inputs[4] = {&p.lower, &p.diag, &p.upper, &p.rhs};
    const char *names[4] = {"lower", "diag", "upper", "rhs"};
    for (int k = 0; k < 4; ++k) {
        if (f.input_system[k] < p.x.count) {
            const rows<const double> &r = *inputs[k];
            detail::non_finite_input(names[k], r.count > 1 && r.stride != 0, f.input_system[k],
                                     f.input_element[k], r.n);
        }
    }
    if (f.solution_system < p.x.count) {
        detail::singular_system(p.lower, p.diag, p.upper, p.rhs, p.x, f.solution_system);
    }
}

// Runs the plan refusing non-finite inputs and solutions, as
// throw_if_not_finite. On an input error, nothing is written to a system
// whose block holds a non-finite input, but other systems may have been
// solved already.
inline void run_requiring_finite(const solve_plan &p) { throw_if_not_finite(p, p.run_checked()); }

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
        run_requiring_finite(plan);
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