// The batched solver: see numkern_batch.hpp.
#include "../src/exact_fp.h"

#include "numkern_batch.hpp"

namespace numkern {

void solve_tridiagonal_lanes(const_rows lower, const_rows diag, const_rows upper,
                             const_rows rhs, mut_rows x, std::size_t count, int32_t n,
                             solve_tridiagonal_fn one) {
    if (n < 1) return;
    for (std::size_t k = 0; k < count; ++k) {
        const auto at = static_cast<std::ptrdiff_t>(k);
        const tridiagonal_matrix m{lower.data + at * lower.stride, diag.data + at * diag.stride,
                                   upper.data + at * upper.stride};
        one(&m, rhs.data + at * rhs.stride, x.data + at * x.stride, n);
    }
}

int solve_tridiagonal_lane_count() {
#if defined(__AVX__)
    return 4;
#else
    return 2;
#endif
}

}  // namespace numkern
