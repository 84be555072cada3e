// numkern_batch.hpp: batches of tridiagonal systems over the checked layer
// of numkern.hpp, split across worker threads, with the plans of the other
// two kernels (numkern_split.hpp) and the checks every plan shares
// (numkern_checks.hpp); including this header gives all of them.
//
// Every solution has exactly the bits of one solve_tridiagonal call on its
// system, whatever the number of workers: pieces are whole systems.
// The threads are numkern_pool.hpp's.
#ifndef NUMKERN_BATCH_HPP
#define NUMKERN_BATCH_HPP

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "numkern.hpp"
#include "numkern_checks.hpp"
#include "numkern_pool.hpp"
#include "numkern_rows.hpp"
#include "numkern_split.hpp"
#include "numkern_tuning.hpp"

namespace numkern {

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
    // For run_checked: a solver that looks at the inputs as it reads them
    // (numkern_lanes.hpp's solve_rows_in_lanes_finite), or none: then the
    // inputs are looked at in a pass of their own before the solve.
    solve_rows_finite_fn finite_solver = nullptr;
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
    // The same through finite_solver: the systems it solved (size when every
    // input element was finite).
    std::size_t solve_part_finite(std::size_t first, std::size_t size) const {
        const auto l = lower.part(first, size), d = diag.part(first, size),
                   u = upper.part(first, size), r = rhs.part(first, size);
        const auto out = x.part(first, size);
        const std::size_t solved = finite_solver(l, d, u, r, out, fn);
        detail::recheck_scratches(l.part(0, solved), d.part(0, solved), u.part(0, solved),
                                  r.part(0, solved), out.part(0, solved), fn);
        return solved;
    }
    // Elements the call works through, for a host deciding whether the call
    // is long enough to hand its lock to other threads.
    std::size_t work() const { return x.count * x.n; }

    // run() with the finite checks, fused into the passes over the data:
    // each worker takes its piece a block of systems at a time and looks at
    // the block's solutions right after solving it, while they are in
    // cache. With a finite_solver the block's inputs are looked at by the
    // solve itself as it reads them, else in a pass right before it. A
    // piece that finds a non-finite input solves nothing more, but goes on
    // looking at its inputs, so that the report names the same argument,
    // system and element as looking at everything first would, whatever
    // the workers. With `solve` false it only looks at the inputs (a later
    // part of a batch whose earlier part already found one). Systems from
    // the first block (with a finite_solver, the first chunk of the lanes)
    // that holds a non-finite input on are not solved: their rows of x may
    // hold other values, but an in-place rhs keeps its values.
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
        // solve. A finite_solver looks as it solves: the whole piece at once.
        const std::size_t block = finite_solver != nullptr && solve
                                      ? end - begin
                                      : std::max<std::size_t>(64, 8192 / x.n);
        auto look_at_solutions = [&](std::size_t first, std::size_t last) {
            if (f.solution_system < x.count) return;
            const std::size_t k = detail::first_non_finite_solution(x, first, last);
            if (k < last) f.solution_system = k;
        };
        for (std::size_t at = begin; at < end; at += block) {
            const std::size_t size = std::min(block, end - at);
            // The systems whose inputs are still to be looked at here: all
            // of the block, or with a finite_solver those from the chunk in
            // which it saw a non-finite value on.
            std::size_t from = at;
            if (solving && finite_solver != nullptr) {
                from = at + solve_part_finite(at, size);
                look_at_solutions(at, from);
                if (from == at + size) continue;
            }
            for (int k = 0; k < 4; ++k) {
                if (f.input_system[k] < x.count) continue;
                const std::size_t bad = detail::first_non_finite(*inputs[k], from, at + size);
                if (bad < at + size) {
                    f.input_system[k] = bad;
                    f.input_element[k] = detail::non_finite_element(*inputs[k], bad);
                    solving = false;
                }
            }
            if (!solving) continue;
            // (With a finite_solver: what it saw is gone, another thread
            // having written the inputs meanwhile; the rest as they are now.)
            solve_part(from, at + size - from);
            look_at_solutions(from, at + size);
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
        detail::invalid(f, "x", detail::overlaps_rhs);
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
    // With check_finite: the solver that looks at the inputs as it reads
    // them (solve_plan::finite_solver), or none.
    solve_rows_finite_fn finite_solver = nullptr;
};

// Solves the batch at once: each row of x gets exactly the bits of one
// solve_tridiagonal call on its system.
inline void solve_tridiagonal_batch(rows<const double> lower, rows<const double> diag,
                                    rows<const double> upper, rows<const double> rhs,
                                    rows<double> x, batch_options options = {},
                                    solve_tridiagonal_fn fn = &::solve_tridiagonal) {
    solve_plan plan = plan_solve_tridiagonal(lower, diag, upper, rhs, x, options.workers,
                                             options.solver, fn);
    plan.finite_solver = options.finite_solver;
    if (options.check_finite) {
        run_requiring_finite(plan);
    } else {
        plan.run();
    }
}

}  // namespace numkern

#endif  // NUMKERN_BATCH_HPP
