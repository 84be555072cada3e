// The 2-D heat equation by Peaceman-Rachford ADI with one factor: the C++
// twin of adi_heat.py (read its docstring for the scheme).
//
// u[j * n + i] is the value at x = (i + 1) h, y = (j + 1) h. Each step
// solves the grid's rows, then its columns, with the constant matrix
// (-r, 1 + 2r, -r), factored once. Checked bit for bit against the same
// steps solved one system at a time with the library, and against the
// exact decay of a product of sine modes. Exit status 1 if a check fails.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "numkern.h"
#include "numkern_factor.hpp"

namespace {

// (I + r d2) u along y (`along_y`) or x, zero beyond the boundary:
// (1 - 2r) u + r (u[-] + u[+]), the grouping of adi_heat.py.
std::vector<double> explicit_half(const std::vector<double> &u, std::size_t n, double r,
                                  bool along_y) {
    std::vector<double> out(n * n);
    const std::size_t step = along_y ? n : 1;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = j * n + i, k = along_y ? j : i;
            double s;
            if (k == 0) {
                s = u[at + step];
            } else if (k == n - 1) {
                s = u[at - step];
            } else {
                s = u[at - step] + u[at + step];
            }
            out[at] = (1.0 - 2.0 * r) * u[at] + r * s;
        }
    }
    return out;
}

}  // namespace

int main() {
    const std::size_t n = 63, steps = 40;
    const double h = 1.0 / static_cast<double>(n + 1), dt = 2e-3, r = dt / (2.0 * h * h);
    const int p = 1, q = 2;
    std::vector<double> lower(n, -r), diag(n, 1.0 + 2.0 * r), upper(n, -r);
    lower[0] = upper[n - 1] = 0.0;
    const numkern::tridiagonal_factor factor(lower, diag, upper);

    std::vector<double> u0(n * n);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(i + 1) * h, y = static_cast<double>(j + 1) * h;
            u0[j * n + i] = std::sin(q * std::numbers::pi * y) * std::sin(p * std::numbers::pi * x);
        }
    }
    std::vector<double> u = u0, slow = u0, column(n), solved(n);
    const tridiagonal_matrix t{lower.data(), diag.data(), upper.data()};
    const auto s = static_cast<std::ptrdiff_t>(n);
    for (std::size_t k = 0; k < steps; ++k) {
        // Rows: n systems sharing the factor, in place.
        std::vector<double> half = explicit_half(u, n, r, true);
        factor.solve(numkern::rows<const double>{half.data(), n, n, s},
                     numkern::rows<double>{half.data(), n, n, s});
        // Columns: side by side where they lie, in place.
        u = explicit_half(half, n, r, false);
        numkern::solve_factored_side_by_side(factor.lower().data, factor.m().data,
                                             factor.w().data, u.data(), u.data(), {1, n, n});

        std::vector<double> slow_half = explicit_half(slow, n, r, true);
        for (std::size_t j = 0; j < n; ++j) {
            ::solve_tridiagonal(&t, &slow_half[j * n], &slow_half[j * n], static_cast<int32_t>(n));
        }
        slow = explicit_half(slow_half, n, r, false);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) column[j] = slow[j * n + i];
            ::solve_tridiagonal(&t, column.data(), solved.data(), static_cast<int32_t>(n));
            for (std::size_t j = 0; j < n; ++j) slow[j * n + i] = solved[j];
        }
    }
    const bool same = std::memcmp(u.data(), slow.data(), u.size() * sizeof(double)) == 0;
    std::printf("factored steps against one system at a time: %s\n",
                same ? "same bits" : "DIFFER");

    auto a = [&](int mode) {
        const double sine = std::sin(mode * std::numbers::pi * h / 2.0);
        return 4.0 * sine * sine;
    };
    const double g = (1.0 - r * a(q)) * (1.0 - r * a(p)) / ((1.0 + r * a(p)) * (1.0 + r * a(q)));
    const double decay = std::pow(g, static_cast<double>(steps));
    double error = 0.0;
    for (std::size_t k = 0; k < u.size(); ++k) error = std::fmax(error, std::fabs(u[k] - decay * u0[k]));
    std::printf("against the discrete decay g^K of the sine modes: max error %.2e\n", error);
    return same && error < 1e-13 ? 0 : 1;
}
