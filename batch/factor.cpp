// Factor once, solve many: see numkern_factor.hpp. The checked calls and the
// factor itself; the sweeps they run are the lane code's (lanes_pivots.h).
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "lane_table.h"
#include "numkern_factor.hpp"

namespace numkern {
namespace {

// Refuses a non-finite value in r, naming the first system that has one
// and the element, as the batched solve names them.
void refuse_non_finite(const char *name, const rows<const double> &r) {
    // The scan gives back r.count when it finds nothing, so k serves as both the result and the
    // found flag.
    const std::size_t k = detail::first_non_finite(r, 0, r.count);
    if (k < r.count) detail::non_finite_input(name, r, k);
}

}  // namespace

void factor_tridiagonal(rows<const double> lower, rows<const double> diag,
                        rows<const double> upper, rows<double> m, rows<double> w,
                        bool check_finite) {
    constexpr const char *f = "factor_tridiagonal";
    const std::size_t n = diag.n;
    const rows<const double> *inputs[3] = {&lower, &diag, &upper};
    const char *names[3] = {"lower", "diag", "upper"};
    for (int k = 0; k < 3; ++k) {
        detail::same_length(f, names[k], inputs[k]->n, "diag", n);
        if (inputs[k]->count != diag.count) {
            detail::invalid(f, names[k],
                            "has " + std::to_string(inputs[k]->count) + " systems, diag has " +
                                std::to_string(diag.count));
        }
    }
    detail::count(f, "diag", n);
    for (int k = 0; k < 3; ++k) detail::require_fits_in_memory(f, names[k], *inputs[k]);
    detail::require_fits_in_memory(f, "m", m);
    detail::require_fits_in_memory(f, "w", w);
    const bool shared = lower.stride == 0 && diag.stride == 0 && upper.stride == 0;
    const rows<double> *outputs[2] = {&m, &w};
    const char *out_names[2] = {"m", "w"};
    for (int k = 0; k < 2; ++k) {
        detail::same_length(f, out_names[k], outputs[k]->n, "diag", n);
        const std::size_t c = outputs[k]->count;
        if (c != diag.count && !(c == 1 && (shared || diag.count == 0))) {
            detail::invalid(f, out_names[k],
                            "has " + std::to_string(c) + " systems, diag has " +
                                std::to_string(diag.count));
        }
        for (int i = 0; i < 3; ++i) {
            if (detail::overlap(*outputs[k], *inputs[i])) {
                detail::invalid(f, out_names[k], std::string("overlaps ") + names[i]);
            }
        }
    }
    if (m.count != w.count || detail::overlap(m, w) || detail::elements_overlap(m) ||
        detail::elements_overlap(w)) {
        detail::invalid(f, "w", "must be as many rows as m, apart from m and from each other");
    }
    for (const rows<const double> *r : inputs) {
        if (r->step != 1 && n > 1) detail::invalid(f, "diag", "must have consecutive elements (step 1)");
    }
    if ((m.step != 1 || w.step != 1) && n > 1) {
        detail::invalid(f, "m", "must have consecutive elements (step 1)");
    }
    if (m.count == 0 || n == 0) return;
    if (check_finite) {
        for (int k = 0; k < 3; ++k) refuse_non_finite(names[k], *inputs[k]);
    }
    lanes_in_use().factor_rows(lower, diag, upper, m, w);
    if (!check_finite) return;
    for (std::size_t k = 0; k < m.count; ++k) {
        const double *mk = m.row(k), *wk = w.row(k);
        if (detail::all_finite(mk, n) && detail::all_finite(wk, n)) continue;
        std::size_t row = 0;
        while (std::isfinite(mk[row]) && std::isfinite(wk[row])) ++row;
        throw singular_error(k, row,
                             "is singular to elimination without pivoting at row " +
                                 std::to_string(row) +
                                 " (a zero pivot, or values that overflow); the factor is not "
                                 "finite");
    }
}

void solve_factored(rows<const double> lower, rows<const double> m, rows<const double> w,
                    rows<const double> rhs, rows<double> x, batch_options options) {
    constexpr const char *f = "tridiagonal_factor::solve";
    const std::size_t n = x.n;
    const rows<const double> *inputs[4] = {&lower, &m, &w, &rhs};
    const char *const names[4] = {"lower", "m", "w", "rhs"};
    detail::check_solve_stacks(f, inputs, names, x);
    detail::check_workers(options.workers.count);
    detail::check_distinct_output(f, "x", x);
    for (int k = 0; k < 3; ++k) {
        if (detail::overlap(x, *inputs[k])) {
            detail::invalid(f, "x", std::string("overlaps the factor's ") + names[k]);
        }
    }
    const bool in_place = x.data == rhs.data && (x.stride == rhs.stride || x.count <= 1) &&
                          (x.step == rhs.step || n <= 1);
    if (!in_place && detail::overlap(x, rhs)) {
        detail::invalid(f, "x", detail::overlaps_rhs);
    }
    if (x.count == 0 || n == 0) return;
    // Systems side by side (the columns of a grid) sharing one factor: in
    // tiles of columns, each worker looking at its own (see
    // solve_factored_side_by_side), instead of a look at the whole rhs
    // here and whole rows of the grid per worker.
    const auto shared_row = [](const rows<const double> &r) { return r.stride == 0 && r.step == 1; };
    if (n > 1 && x.count > 1 && shared_row(lower) && shared_row(m) && shared_row(w) &&
        rhs.stride == 1 && x.stride == 1 && rhs.step == x.step && x.step > 0 &&
        static_cast<std::size_t>(x.step) >= x.count) {
        solve_factored_side_by_side(lower.data, m.data, w.data, rhs.data, x.data,
                                    {1, n, x.count, static_cast<std::size_t>(x.step)}, options);
        return;
    }
    if (options.check_finite) refuse_non_finite("rhs", rhs);

    const std::size_t count = x.count;
    std::size_t pieces = 1;
    if (detail::piece_count(options.workers.count, count * n, solve_tuning.min_piece) > 1) {
        pieces = std::min<std::size_t>(static_cast<std::size_t>(options.workers.count), count);
    }
    const bool check = options.check_finite;
    std::vector<std::size_t> first_bad(pieces, count);
    detail::run_pieces(pieces, options.workers.count, [&](std::size_t i) {
        const std::size_t begin = detail::piece_start(i, pieces, count);
        const std::size_t end = detail::piece_start(i + 1, pieces, count);
        lanes_in_use().solve_factored_rows(
            lower.part(begin, end - begin), m.part(begin, end - begin), w.part(begin, end - begin),
            rhs.part(begin, end - begin), x.part(begin, end - begin));
        // The back substitution carries a non-finite value down to row 0,
        // as in the library's solve: element 0 of each solution tells.
        if (check) first_bad[i] = detail::first_non_finite_solution(x, begin, end);
        if (first_bad[i] == end) first_bad[i] = count;
    });
    const std::size_t bad = *std::min_element(first_bad.begin(), first_bad.end());
    if (bad == count) return;

    // The factor's pivots are all finite and non-zero, so the rhs values
    // overflowed; solved in place, the solution has replaced them.
    if (in_place) {
        throw singular_error(bad, 0, std::string(detail::overflow_in_place_text()) +
                                         "; the solution is not finite");
    }
    // Name the row: the first whose forward value is not finite, else the
    // first that the back substitution made non-finite.
    double xp = m.at(bad, 0) * rhs.at(bad, 0);
    std::size_t row = 0;
    while (std::isfinite(xp) && ++row < n) {
        xp = (rhs.at(bad, row) - xp * lower.at(bad, row)) * m.at(bad, row);
    }
    std::string why;
    if (row < n) {
        why = "is singular to elimination without pivoting at row " + std::to_string(row) +
              " (a zero pivot, or values that overflow)";
    } else {
        row = 0;
        while (row < n && std::isfinite(x.at(bad, row))) ++row;
        why = "overflows in the back substitution at row " + std::to_string(row);
    }
    throw singular_error(bad, row, why + "; the solution is not finite");
}


tridiagonal_factor::tridiagonal_factor(std::span<const double> lower,
                                       std::span<const double> diag,
                                       std::span<const double> upper, bool check_finite)
    : tridiagonal_factor(rows<const double>{lower.data(), 1, lower.size(), 0},
                         rows<const double>{diag.data(), 1, diag.size(), 0},
                         rows<const double>{upper.data(), 1, upper.size(), 0}, check_finite) {}

// Keeps its own copy of lower, which the forward sweep of a solve needs; diag and upper are
// already folded into m and w.
tridiagonal_factor::tridiagonal_factor(rows<const double> lower, rows<const double> diag,
                                       rows<const double> upper, bool check_finite) {
    const std::size_t count = diag.count, n = diag.n;
    // lower can be shared when the pivots are not: with one lower row but a different diag per
    // system, one row of lower is stored beside count rows of m and w.
    const bool lower_shared = count <= 1 || lower.stride == 0;
    const bool pivots_shared =
        count <= 1 || (lower.stride == 0 && diag.stride == 0 && upper.stride == 0);
    const std::size_t pivot_rows = count == 0 ? 0 : pivots_shared ? 1 : count;
    std::vector<double> m(pivot_rows * n), w(pivot_rows * n);
    const auto s = static_cast<std::ptrdiff_t>(n);
    // A stack of one system: each diagonal read as one row.
    if (count == 1) lower.stride = diag.stride = upper.stride = 0;
    // Must come before lower is copied: its checks establish that lower has n consecutive elements
    // per row, which copy_n relies on.
    factor_tridiagonal(lower, diag, upper, rows<double>{m.data(), pivot_rows, n, s},
                       rows<double>{w.data(), pivot_rows, n, s}, check_finite);
    const std::size_t lower_rows = count == 0 ? 0 : lower_shared ? 1 : count;
    lower_.resize(lower_rows * n);
    for (std::size_t k = 0; k < lower_rows; ++k) {
        std::copy_n(lower.row(k), n, lower_.data() + k * n);
    }
    m_ = std::move(m);
    w_ = std::move(w);
    count_ = count;
    n_ = n;
    lower_shared_ = lower_shared;
    pivots_shared_ = pivots_shared;
}

// A factor of one system solves any number of right-hand sides; otherwise x needs as many systems
// as the factor.
void tridiagonal_factor::solve(rows<const double> rhs, rows<double> x,
                               batch_options options) const {
    if (x.count != count_ && count_ != 1) {
        detail::invalid("tridiagonal_factor::solve", "x",
                        "has " + std::to_string(x.count) + " systems, the factor has " +
                            std::to_string(count_));
    }
    detail::same_length("tridiagonal_factor::solve", "x", x.n, "the factor", n_);
    // Works on a copy of the view, so the factor is unchanged. Stride 0 makes a lone factor row
    // answer for each system of x, and lets solve_factored recognise it as shared.
    const auto as_stack = [&](rows<const double> r) {
        r.count = x.count;
        if (count_ == 1) r.stride = 0;
        return r;
    };
    solve_factored(as_stack(lower()), as_stack(m()), as_stack(w()), rhs, x, options);
}

void tridiagonal_factor::solve(std::span<const double> rhs, std::span<double> x,
                               batch_options options) const {
    // A span carries a single system, so a factor of several has no matching right-hand sides
    // here.
    if (count_ != 1) {
        detail::invalid("tridiagonal_factor::solve", "x",
                        "is one system, the factor has " + std::to_string(count_));
    }
    solve(rows<const double>{rhs.data(), 1, rhs.size(), 0}, rows<double>{x.data(), 1, x.size(), 0},
          options);
}

}  // namespace numkern
