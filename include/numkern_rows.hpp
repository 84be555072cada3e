// numkern_rows.hpp: a stack of rows in strided form, as the batched solve
// reads its systems and writes their solutions, and the type of a solver
// over such stacks. Shared by the plans of numkern_batch.hpp and the lanes
// solver of numkern::batch, which need nothing else of each other.
#ifndef NUMKERN_ROWS_HPP
#define NUMKERN_ROWS_HPP

#include <cstddef>
#include <cstdint>
#include <utility>

#include "numkern.hpp"

namespace numkern {

// A stack of `count` rows of n doubles: row k starts at data + k * stride
// (in elements). A stride of 0 gives every system the same row, as a
// diagonal shared by the whole batch.
template <class T>
struct rows {
    T *data = nullptr;
    std::size_t count = 0;
    std::size_t n = 0;
    std::ptrdiff_t stride = 0;

    T *row(std::size_t k) const { return data + static_cast<std::ptrdiff_t>(k) * stride; }
    // The same stack from system `first`, `how_many` systems long.
    rows part(std::size_t first, std::size_t how_many) const {
        return {row(first), how_many, n, stride};
    }
};

// Solves systems [0, x.count) of a batch; the default solves them one
// library call at a time. A faster solver for whole batches (several
// systems per vector register) can take its place, giving the same bits.
using solve_rows_fn = void (*)(rows<const double> lower, rows<const double> diag,
                               rows<const double> upper, rows<const double> rhs, rows<double> x,
                               solve_tridiagonal_fn one);

inline void solve_rows_one_by_one(rows<const double> lower, rows<const double> diag,
                                  rows<const double> upper, rows<const double> rhs,
                                  rows<double> x, solve_tridiagonal_fn one) {
    const auto n = static_cast<int32_t>(x.n);
    for (std::size_t k = 0; k < x.count; ++k) {
        const tridiagonal_matrix m{lower.row(k), diag.row(k), upper.row(k)};
        one(&m, rhs.row(k), x.row(k), n);
    }
}

namespace detail {

// |s| without overflow, PTRDIFF_MIN included.
inline std::size_t magnitude(std::ptrdiff_t s) {
    return s < 0 ? std::size_t{0} - static_cast<std::size_t>(s) : static_cast<std::size_t>(s);
}

// The stack's rows lie within one address space: (count - 1) * |stride| + n
// elements do not overflow a ptrdiff_t's bytes. A stride beyond that (up to
// PTRDIFF_MIN) describes no memory, and row(k) could not be computed.
template <class T>
bool fits_in_memory(const rows<T> &r) {
    if (r.count <= 1 || r.stride == 0) return true;
    constexpr std::size_t most = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
    const std::size_t step = magnitude(r.stride);
    return r.n <= most && step <= (most - r.n) / (r.count - 1);
}

// The bytes a stack of rows touches, as [first, last). Computed in
// unsigned arithmetic: a stride no memory could hold gives a wrapped
// extent, never an overflow.
template <class T>
std::pair<std::uintptr_t, std::uintptr_t> extent(const rows<T> &r) {
    const auto at = reinterpret_cast<std::uintptr_t>(r.data);
    if (r.count == 0 || r.n == 0) return {at, at};
    const std::uintptr_t span = (r.count - 1) * magnitude(r.stride) * sizeof(T);
    const auto lo = r.stride < 0 ? at - span : at;
    const auto hi = (r.stride < 0 ? at : at + span) + r.n * sizeof(T);
    return {lo, hi};
}

template <class T, class U>
bool overlap(const rows<T> &p, const rows<U> &q) {
    const auto [p0, p1] = extent(p);
    const auto [q0, q1] = extent(q);
    return p0 < q1 && q0 < p1 && p0 != p1 && q0 != q1;
}

}  // namespace detail

}  // namespace numkern

#endif  // NUMKERN_ROWS_HPP
