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
#include <memory>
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
//
// A piece handed to another thread costs a few microseconds more than
// running it here (waking a helper, its caches filling with the piece's
// data), and more on a loaded machine. The smallest piece is about 8 to 10
// microseconds of one thread's work: measured side by side, two pieces of
// half that size were already 1.2-1.6x faster than one call, most of the
// time. One thread takes about 10 ns per element of a solve, 3.6 ns per
// delay line and 1.1 ns per element of g (whose helpers, with seven inputs
// to fetch, need the longest pieces).
struct tuning {
    std::size_t min_piece;    // smallest piece worth a thread of its own
    std::size_t release_gil;  // from this much work, other Python threads may run
};
inline constexpr tuning solve_tuning{1024, 4096}, delay_tuning{2048, 16384}, g_tuning{8192, 32768};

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

// A stack no address space could hold (a stride up to PTRDIFF_MIN) is
// refused before anything computes an address from it.
template <class T>
void require_fits_in_memory(const char *function, const char *name, const rows<T> &r) {
    if (!fits_in_memory(r)) {
        out_of_range(function, name,
                     "has a row stride of " + std::to_string(r.stride) + " for " +
                         std::to_string(r.count) +
                         " systems, more memory than an address space holds");
    }
}

// The four input stacks of a solve over x: each as long as x's systems and
// as many, within the 32-bit limit and an address space.
inline void check_solve_stacks(const char *function, const rows<const double> *const (&inputs)[4],
                               const char *const (&names)[4], const rows<double> &x) {
    for (int k = 0; k < 4; ++k) {
        same_length(function, names[k], inputs[k]->n, "x", x.n);
        if (inputs[k]->count != x.count) {
            invalid(function, names[k],
                    "has " + std::to_string(inputs[k]->count) + " systems, x has " +
                        std::to_string(x.count));
        }
    }
    count(function, "x", x.n);
    for (int k = 0; k < 4; ++k) require_fits_in_memory(function, names[k], *inputs[k]);
    require_fits_in_memory(function, "x", x);
}

// Whether two elements of the stack are one: a solve writes each once.
template <class T>
bool elements_overlap(const rows<T> &r) {
    if (r.step == 1) return r.count > 1 && magnitude(r.stride) < r.n;
    return !distinct_elements(r);
}

// Refuses an output stack whose elements overlap each other.
inline void check_distinct_output(const char *function, const char *name, const rows<double> &x) {
    if (!elements_overlap(x)) return;
    if (x.step == 1) {
        invalid(function, name, "has rows that overlap each other (row stride " +
                                    std::to_string(x.stride) + " for rows of " +
                                    std::to_string(x.n) + ")");
    }
    invalid(function, name, "has elements that overlap each other (row stride " +
                                std::to_string(x.stride) + ", element step " +
                                std::to_string(x.step) + ", " + std::to_string(x.count) +
                                " rows of " + std::to_string(x.n) + ")");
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
    const char *const names[4] = {"lower", "diag", "upper", "rhs"};
    detail::check_solve_stacks(f, inputs, names, x);
    detail::check_workers(w.count);
    detail::check_distinct_output(f, "x", x);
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
    // Pieces of whole systems, of about min_piece elements or more.
    plan.pieces = std::max<std::size_t>(
        1, std::min(detail::piece_count(w.count, x.count * n, solve_tuning.min_piece), x.count));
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
            // at first * stride (see detail::delay_splits for why that is exact).
            fn(buffer + static_cast<std::ptrdiff_t>(first) * stride, pos[0] + first,
               pos[1] + first, pos[2] + first, pos[3] + first, frac + first, out + first,
               stride, size);
        });
    }
    std::size_t work() const { return n; }
};

namespace detail {

// Whether a call of n lines may be split at any line j into calls whose
// buffer starts at j * stride: when stride >= 0 and every row base
// i * stride lies below 2^31. The whole call's index i * stride + pos then
// lies inside the buffer only if its exact sum does, in [0, 2^31) (a sum
// beyond that wraps to a negative index). A piece that starts at line j
// computes (i - j) * stride + pos in 32 bits, which is that sum less
// j * stride, also in [0, 2^31): it does not wrap, and with the piece's
// buffer starting at j * stride it reads exactly the whole call's element.
inline bool delay_splits(int32_t stride, std::size_t n) {
    return stride >= 0 &&
           static_cast<int64_t>(n - 1) * stride <= std::numeric_limits<int32_t>::max();
}

// Every check of a delay_line call but the index check, and its pieces for
// up to w.count threads as if no index wrapped.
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

// Where a checked call's indices come from. Array k is the plan's own
// (read where it is) unless from[k] is set: then it is the caller's, which
// another thread may write meanwhile, and its values are copied into memory
// of the call's own before they are checked, the kernel reading the copy.
// to[k] is a private copy of all lines, the plan's array k, for a call that
// does not split; a call that splits copies block by block instead, into
// memory that stays in cache.
struct index_source {
    const int32_t *from[4] = {};
    int32_t *to[4] = {};
};

// The indices of lines [line0, line0 + count), k's read from read[k] or,
// where from[k] is set, from there and copied into to[k] on the way (each
// index read once). The kernel's index u, read as unsigned, lies inside
// exactly when it is below limit, that is when neither u nor
// (limit - 1) - u has its top bit set (limit being at most 2^31); returns
// the or of those two over every index.
[[gnu::always_inline]] inline uint32_t index_bits(const int32_t *const (&from)[4],
                                                  int32_t *const (&to)[4],
                                                  const int32_t *const (&read)[4],
                                                  std::size_t line0, std::size_t count,
                                                  uint32_t stride, uint32_t last_inside) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        uint32_t base = static_cast<uint32_t>(line0) * stride;  // line * stride modulo 2^32
        if (const int32_t *f = from[k]) {
            int32_t *t = to[k];
            for (std::size_t j = 0; j < count; ++j, base += stride) {
                const int32_t pos = f[j];
                t[j] = pos;
                const uint32_t u = base + static_cast<uint32_t>(pos);
                bits |= u | (last_inside - u);
            }
        } else {
            const int32_t *r = read[k];
            for (std::size_t j = 0; j < count; ++j, base += stride) {
                const uint32_t u = base + static_cast<uint32_t>(r[j]);
                bits |= u | (last_inside - u);
            }
        }
    }
    return bits;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The same compiled for AVX2, twice the lanes, for the CPUs that have it:
// integer operations only, so the result is the same.
[[gnu::target("avx2")]] inline uint32_t index_bits_avx2(const int32_t *const (&from)[4],
                                                        int32_t *const (&to)[4],
                                                        const int32_t *const (&read)[4],
                                                        std::size_t line0, std::size_t count,
                                                        uint32_t stride, uint32_t last_inside) {
    return index_bits(from, to, read, line0, count, stride, last_inside);
}
#endif

// Lines [line0, line0 + count) of a call, read by the kernel from read[k]
// (each pointing at the block's first line), copied there from from[k]
// where that is set: every element they name lies inside the buffer, else
// the first outside, in line and stencil order, is thrown.
inline void copy_and_check_block(const delay_plan &p, std::size_t buffer_size,
                                 const int32_t *const (&from)[4], int32_t *const (&to)[4],
                                 const int32_t *const (&read)[4], std::size_t line0,
                                 std::size_t count) {
    const auto limit = static_cast<uint32_t>(std::min<uint64_t>(buffer_size, uint64_t{1} << 31));
    if (limit == 0) {
        outside_buffer(0, line0, read[0][0], element_index(line0, p.stride, read[0][0]),
                       buffer_size);
    }
    const auto s = static_cast<uint32_t>(p.stride);
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const uint32_t bits = avx2 ? index_bits_avx2(from, to, read, line0, count, s, limit - 1)
                               : index_bits(from, to, read, line0, count, s, limit - 1);
#else
    const uint32_t bits = index_bits(from, to, read, line0, count, s, limit - 1);
#endif
    if ((bits >> 31) == 0) return;
    for (std::size_t j = 0; j < count; ++j) {
        for (int k = 0; k < 4; ++k) {
            const int32_t pos = read[k][j];
            const int32_t at = element_index(line0 + j, p.stride, pos);
            if (at < 0 || static_cast<uint64_t>(at) >= buffer_size) {
                outside_buffer(k, line0 + j, pos, at, buffer_size);
            }
        }
    }
}

// Copies (as src says), checks and reads lines [first, last) of the plan:
// in blocks when the call splits, each read by the kernel right after its
// check, while its indices are in cache; else as one block. Throws at the
// first bad index.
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
        copy_and_check_block(p, buffer_size, from, to, read, at, size);
        p.fn(p.buffer + static_cast<std::ptrdiff_t>(at) * p.stride, read[0], read[1], read[2],
             read[3], p.frac + at, p.out + at, p.stride, static_cast<int32_t>(size));
    }
}

// A checked delay_line call in one pass over its lines, split over the
// plan's pieces: each piece copies, checks and reads its lines block by
// block. The bad index reported is the lowest line's (in stencil order),
// whatever the pieces; lines of other blocks may have been read into out
// by then.
inline void check_and_run(const delay_plan &p, std::size_t buffer_size,
                          const index_source &src = {}) {
    if (p.n == 0) return;
    const bool split = delay_splits(p.stride, p.n);
    std::vector<std::exception_ptr> errors(p.pieces);
    run_pieces(p.pieces, p.threads, [&](std::size_t i) {
        try {
            check_and_read_lines(p, buffer_size, src, piece_start(i, p.pieces, p.n),
                                 piece_start(i + 1, p.pieces, p.n), split);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);  // the lowest piece's: the first bad line
    }
}

}  // namespace detail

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
    delay_plan plan = detail::plan_delay_shapes(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out,
                                                stride, w, fn);
    if (plan.n == 0) return plan;
    const std::span<const int32_t> positions[4] = {pos_m1, pos_0, pos_p1, pos_p2};
    std::vector<std::exception_ptr> errors(plan.pieces);
    detail::run_pieces(plan.pieces, w.count, [&](std::size_t i) {
        const std::size_t first = detail::piece_start(i, plan.pieces, plan.n);
        const std::size_t last = detail::piece_start(i + 1, plan.pieces, plan.n);
        try {
            detail::check_delay_indices(buffer.size(), positions, plan.stride, first, last);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);  // the first bad line, as one call reports it
    }
    return plan;
}

// delay_line over up to w.count threads, each reading a contiguous range of
// lines, with the checks and the bits of numkern::delay_line. Each range is
// checked and read in one pass; when an index is refused, out may already
// hold the results of other lines.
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