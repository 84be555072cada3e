// Factor once, solve many: see numkern_factor.hpp.
//
// A factored solve is latency-bound: each row waits for the multiply, the
// subtract and the multiply of the row before (and the back substitution for
// a multiply and a subtract). Systems of a stack are independent, so they
// are solved in groups whose chains advance together, one row of every
// system of the group at a time: the processor overlaps the waits of one
// system with the work of the others.
#include "exact_fp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "factor_tiles.h"
#include "lanes.h"
#include "numkern_factor.hpp"

namespace numkern {
namespace {

// Systems whose chains advance together: enough independent chains to keep
// the multipliers busy through one row's latency, few enough streams for
// the hardware prefetchers.
constexpr int kGroup = 8;

// Systems [first, first + G) of a stack: G chains advanced row by row.
template <int G>
void solve_group(const rows<const double> &lower, const rows<const double> &m,
                 const rows<const double> &w, const rows<const double> &rhs,
                 const rows<double> &x, std::size_t first) {
    const std::size_t n = x.n;
    const double *lo[G], *mm[G], *ww[G], *b[G];
    double *out[G];
    double xp[G];
    for (int g = 0; g < G; ++g) {
        const std::size_t k = first + static_cast<std::size_t>(g);
        lo[g] = lower.row(k);
        mm[g] = m.row(k);
        ww[g] = w.row(k);
        b[g] = rhs.row(k);
        out[g] = x.row(k);
    }
    // rhs[i] is read before x[i] is written, so x may be rhs.
    for (int g = 0; g < G; ++g) out[g][0] = xp[g] = mm[g][0] * b[g][0];
    for (std::size_t i = 1; i < n; ++i) {
        for (int g = 0; g < G; ++g) out[g][i] = xp[g] = (b[g][i] - xp[g] * lo[g][i]) * mm[g][i];
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        for (int g = 0; g < G; ++g) out[g][i] = xp[g] = out[g][i] - xp[g] * ww[g][i];
    }
}

// Refuses a non-finite value in r, naming the first system that has one
// and the element, as the batched solve names them.
void refuse_non_finite(const char *name, const rows<const double> &r) {
    const std::size_t k = detail::first_non_finite(r, 0, r.count);
    if (k < r.count) detail::non_finite_input(name, r, k);
}

// One system with its elements `step` apart (any layout): the sweeps of
// solve_group, element by element.
void solve_strided(const rows<const double> &lower, const rows<const double> &m,
                   const rows<const double> &w, const rows<const double> &rhs,
                   const rows<double> &x, std::size_t k) {
    const std::size_t n = x.n;
    double xp = m.at(k, 0) * rhs.at(k, 0);
    x.at(k, 0) = xp;
    for (std::size_t i = 1; i < n; ++i) {
        xp = (rhs.at(k, i) - xp * lower.at(k, i)) * m.at(k, i);
        x.at(k, i) = xp;
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        xp = x.at(k, i) - xp * w.at(k, i);
        x.at(k, i) = xp;
    }
}

}  // namespace

void factor_tridiagonal_rows(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<double> m, rows<double> w) {
    const std::size_t n = m.n;
    if (n == 0) return;
    for (std::size_t k = 0; k < m.count; ++k) {
        const double *l = lower.row(k), *d = diag.row(k), *u = upper.row(k);
        double *mk = m.row(k), *wk = w.row(k);
        const double r = 1.0 / d[0];
        double w_prev = u[0] * r;
        mk[0] = r;
        wk[0] = w_prev;
        for (std::size_t i = 1; i < n; ++i) {
            const double mi = 1.0 / (d[i] - w_prev * l[i]);
            w_prev = u[i] * mi;
            mk[i] = mi;
            wk[i] = w_prev;
        }
    }
}

namespace {


// A stack that shares one factor, its systems in the lanes of vectors:
// kLanes systems per register, G registers whose chains advance together
// (enough to cover the latency of a row's multiply, subtract and multiply).
// Each system's rows are read a window at a time and turned into lanes
// with load_block; the forward values wait in a scratch of n rows of G
// registers, read back in place by the back substitution, whose values go
// back to rows with store_block. The same operations on the same values
// as one system at a time, lane by lane.
//
// Sixteen systems a group: measured side by side, 32 ran no faster with
// four lanes and slower with two, whose registers they outnumber.
constexpr int kLaneGroup = 16 / numkern_detail::kLanes;
// Rows of each system read (and written) at once: a whole cache line of
// each, so that a line is fetched once even when the systems' rows lie a
// power of two apart and their lines compete for the same cache sets.
constexpr std::size_t kWindow = 8;

using numkern_detail::kLanes;

// Systems [first, first + G * kLanes) of x through the scratch t (n * G
// registers).
template <int G>
void solve_lanes_shared(const double *l, const double *m, const double *w,
                        const rows<const double> &rhs, const rows<double> &x, std::size_t first,
                        lane_t *t) {
    using numkern_detail::gather;
    using numkern_detail::load_block;
    using numkern_detail::scatter;
    using numkern_detail::splat;
    using numkern_detail::store_block;
    const std::size_t n = x.n;
    const double *b[G];
    double *out[G];
    for (int g = 0; g < G; ++g) {
        b[g] = rhs.row(first + static_cast<std::size_t>(g) * kQuad);
        out[g] = x.row(first + static_cast<std::size_t>(g) * kQuad);
    }
    lane_t xp[G] = {}, v[kWindow][G];  // xp: the previous row of each register
    // Forward: windows of kWindow rows, read kLanes rows at a time (the
    // last rows of all one by one). rhs is read whole before x is
    // written, so x may be rhs.
    for (std::size_t i0 = 0; i0 < n; i0 += kWindow) {
        const std::size_t here = std::min(kWindow, n - i0), blocks = here - here % kQuad;
        for (int g = 0; g < G; ++g) {
            for (std::size_t r = 0; r < blocks; r += kQuad) {
                load_block(b[g] + i0 + r, rhs.stride, &v[r][g], G);
            }
            for (std::size_t r = blocks; r < here; ++r) v[r][g] = gather(b[g] + i0 + r, rhs.stride);
        }
        for (std::size_t r = 0; r < here; ++r) {
            const std::size_t i = i0 + r;
            const lane_t mi = splat(m[i]);
            lane_t *ti = t + i * G;
            if (i == 0) {
                for (int g = 0; g < G; ++g) ti[g] = xp[g] = mi * v[r][g];
            } else {
                const lane_t li = splat(l[i]);
                for (int g = 0; g < G; ++g) ti[g] = xp[g] = (v[r][g] - xp[g] * li) * mi;
            }
        }
    }
    // Back substitution over the same windows from the last; row n-1
    // keeps its forward value.
    for (std::size_t i0 = (n - 1) / kWindow * kWindow;; i0 -= kWindow) {
        const std::size_t here = std::min(kWindow, n - i0), blocks = here - here % kQuad;
        for (std::size_t r = here; r-- > 0;) {
            const std::size_t i = i0 + r;
            const lane_t *ti = t + i * G;
            if (i == n - 1) {
                for (int g = 0; g < G; ++g) v[r][g] = xp[g] = ti[g];
            } else {
                const lane_t wi = splat(w[i]);
                for (int g = 0; g < G; ++g) v[r][g] = xp[g] = ti[g] - xp[g] * wi;
            }
        }
        for (int g = 0; g < G; ++g) {
            for (std::size_t r = 0; r < blocks; r += kQuad) {
                store_block(out[g] + i0 + r, x.stride, &v[r][g], G);
            }
            for (std::size_t r = blocks; r < here; ++r) scatter(out[g] + i0 + r, x.stride, v[r][g]);
        }
        if (i0 == 0) break;
    }
}

}  // namespace

void solve_factored_rows(rows<const double> lower, rows<const double> m, rows<const double> w,
                         rows<const double> rhs, rows<double> x) {
    if (x.n == 0 || x.count == 0) return;
    const bool shared_factor = lower.stride == 0 && m.stride == 0 && w.stride == 0 &&
                               lower.step == 1 && m.step == 1 && w.step == 1;
    if (rhs.step != 1 || x.step != 1 || lower.step != 1 || m.step != 1 || w.step != 1) {
        // Systems side by side (element i of system k at k + i * step): one
        // shared factor sweeps them together in vectors, where they lie.
        if (shared_factor && rhs.stride == 1 && x.stride == 1 && rhs.step == x.step &&
            x.step > 0 && static_cast<std::size_t>(x.step) >= x.count) {
            const auto width = static_cast<std::size_t>(x.step);
            forward_tile(lower.data, m.data, rhs.data, x.data, x.n, width, x.count);
            back_tile(w.data, x.data, x.n, width, x.count);
            return;
        }
        for (std::size_t k = 0; k < x.count; ++k) solve_strided(lower, m, w, rhs, x, k);
        return;
    }
    std::size_t k = 0;
    if (lower.stride == 0 && m.stride == 0 && w.stride == 0 && x.count >= kLanes) {
        constexpr std::size_t wide = kLaneGroup * kLanes;
        std::vector<lane_t> scratch((x.count >= wide ? kLaneGroup : 1) * x.n);
        for (; k + wide <= x.count; k += wide) {
            solve_lanes_shared<kLaneGroup>(lower.data, m.data, w.data, rhs, x, k, scratch.data());
        }
        for (; k + kLanes <= x.count; k += kLanes) {
            solve_lanes_shared<1>(lower.data, m.data, w.data, rhs, x, k, scratch.data());
        }
    }
    for (; k + kGroup <= x.count; k += kGroup) solve_group<kGroup>(lower, m, w, rhs, x, k);
    if (x.count - k >= 4) {
        solve_group<4>(lower, m, w, rhs, x, k);
        k += 4;
    }
    for (; k < x.count; ++k) solve_group<1>(lower, m, w, rhs, x, k);
}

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
    factor_tridiagonal_rows(lower, diag, upper, m, w);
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
        detail::invalid(f, "x", "overlaps rhs without being the same array; solve in place "
                                "with x = rhs or use separate arrays");
    }
    if (x.count == 0 || n == 0) return;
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
        solve_factored_rows(lower.part(begin, end - begin), m.part(begin, end - begin),
                            w.part(begin, end - begin), rhs.part(begin, end - begin),
                            x.part(begin, end - begin));
        // The back substitution carries a non-finite value down to row 0,
        // as in the library's solve: element 0 of each solution tells.
        if (check) first_bad[i] = detail::first_non_finite_solution(x, begin, end);
        if (first_bad[i] == end) first_bad[i] = count;
    });
    const std::size_t bad = *std::min_element(first_bad.begin(), first_bad.end());
    if (bad == count) return;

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

tridiagonal_factor::tridiagonal_factor(rows<const double> lower, rows<const double> diag,
                                       rows<const double> upper, bool check_finite) {
    const std::size_t count = diag.count, n = diag.n;
    const bool lower_shared = count <= 1 || lower.stride == 0;
    const bool pivots_shared =
        count <= 1 || (lower.stride == 0 && diag.stride == 0 && upper.stride == 0);
    const std::size_t pivot_rows = count == 0 ? 0 : pivots_shared ? 1 : count;
    std::vector<double> m(pivot_rows * n), w(pivot_rows * n);
    const auto s = static_cast<std::ptrdiff_t>(n);
    // A stack of one system: each diagonal read as one row.
    if (count == 1) lower.stride = diag.stride = upper.stride = 0;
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

void tridiagonal_factor::solve(rows<const double> rhs, rows<double> x,
                               batch_options options) const {
    if (x.count != count_ && count_ != 1) {
        detail::invalid("tridiagonal_factor::solve", "x",
                        "has " + std::to_string(x.count) + " systems, the factor has " +
                            std::to_string(count_));
    }
    detail::same_length("tridiagonal_factor::solve", "x", x.n, "the factor", n_);
    const auto as_stack = [&](rows<const double> r) {
        r.count = x.count;
        if (count_ == 1) r.stride = 0;
        return r;
    };
    solve_factored(as_stack(lower()), as_stack(m()), as_stack(w()), rhs, x, options);
}

void tridiagonal_factor::solve(std::span<const double> rhs, std::span<double> x,
                               batch_options options) const {
    if (count_ != 1) {
        detail::invalid("tridiagonal_factor::solve", "x",
                        "is one system, the factor has " + std::to_string(count_));
    }
    solve(rows<const double>{rhs.data(), 1, rhs.size(), 0}, rows<double>{x.data(), 1, x.size(), 0},
          options);
}

}  // namespace numkern
