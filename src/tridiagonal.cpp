// Tridiagonal solve by elimination without pivoting (Thomas algorithm).
#include "exact_fp.h"

#include <cstddef>
#include <cstdlib>
#include <limits>

#include "numkern.h"

extern "C" void solve_tridiagonal(const tridiagonal_matrix *matrix,
                                  const double *rhs, double *x, int32_t n) {
    if (n < 1) {
        return;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    double *w = static_cast<double *>(std::malloc(count * sizeof(double)));
    if (w == nullptr) {
        // No scratch, no solution: hand back NaN rather than stale values
        // that could pass for one.
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = std::numeric_limits<double>::quiet_NaN();
        }
        return;
    }

    const double *lower = matrix->lower;
    const double *diag = matrix->diag;
    const double *upper = matrix->upper;

    // The previous row's w and x stay in registers: the forward sweep is one
    // long dependency chain and a store/reload would lengthen it. rhs[i] is
    // always read before x[i] is written, so x may be rhs.
    const double r = 1.0 / diag[0];
    double w_prev = upper[0] * r;
    double x_prev = r * rhs[0];
    w[0] = w_prev;
    x[0] = x_prev;
    for (int32_t i = 1; i < n; ++i) {
        const double l = lower[i];
        const double m = 1.0 / (diag[i] - w_prev * l);
        w_prev = upper[i] * m;
        x_prev = (rhs[i] - x_prev * l) * m;
        w[i] = w_prev;
        x[i] = x_prev;
    }

    double x_next = x_prev;
    for (int32_t i = n - 2; i >= 0; --i) {
        x_next = x[i] - x_next * w[i];
        x[i] = x_next;
    }

    std::free(w);
}
