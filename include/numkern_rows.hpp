// numkern_rows.hpp: a stack of rows in strided form, as the batched solve
// reads its systems and writes their solutions, and the type of a solver
// over such stacks. Shared by the plans of numkern_batch.hpp and the lanes
// solver of numkern::batch, which need nothing else of each other.
#ifndef NUMKERN_ROWS_HPP
#define NUMKERN_ROWS_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "numkern.hpp"

namespace numkern {

// A stack of `count` rows of n doubles: element i of row k is
// data[k * stride + i * step] (in elements, either of any sign). A stride
// of 0 gives every system the same row, as a diagonal shared by the whole
// batch; a step of 0 (for an input) a row of one value. Rows stored one
// after the other have step 1; the interleaved layout, element i of system
// k at [i, k] of a C-order (n, count) array, as a sweep across columns
// reads it, has stride 1 and step count.
template <class T>
struct rows {
    T *data = nullptr;
    std::size_t count = 0;
    std::size_t n = 0;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t step = 1;

    T *row(std::size_t k) const { return data + static_cast<std::ptrdiff_t>(k) * stride; }
    T &at(std::size_t k, std::size_t i) const {
        return row(k)[static_cast<std::ptrdiff_t>(i) * step];
    }
    // The same stack from system `first`, `how_many` systems long.
    rows part(std::size_t first, std::size_t how_many) const {
        return {row(first), how_many, n, stride, step};
    }
};

// Solves systems [0, x.count) of a batch; the default solves them one
// library call at a time. A faster solver for whole batches (several
// systems per vector register) can take its place, giving the same bits.
using solve_rows_fn = void (*)(rows<const double> lower, rows<const double> diag,
                               rows<const double> upper, rows<const double> rhs, rows<double> x,
                               solve_tridiagonal_fn one);

// A solver that also looks at every input element as it first reads it:
// it returns how many systems it solved, x.count when every element was
// finite, else k < x.count: systems [0, k) are solved, some system from k
// on holds a non-finite input, and none of systems [k, x.count) is solved
// (their rows of x may have been written, but an in-place rhs keeps its
// values).
using solve_rows_finite_fn = std::size_t (*)(rows<const double> lower, rows<const double> diag,
                                             rows<const double> upper, rows<const double> rhs,
                                             rows<double> x, solve_tridiagonal_fn one);

inline void solve_rows_one_by_one(rows<const double> lower, rows<const double> diag,
                                  rows<const double> upper, rows<const double> rhs,
                                  rows<double> x, solve_tridiagonal_fn one) {
    const auto n = static_cast<int32_t>(x.n);
    if (lower.step == 1 && diag.step == 1 && upper.step == 1 && rhs.step == 1 && x.step == 1) {
        for (std::size_t k = 0; k < x.count; ++k) {
            const tridiagonal_matrix m{lower.row(k), diag.row(k), upper.row(k)};
            one(&m, rhs.row(k), x.row(k), n);
        }
        return;
    }
    // The library takes contiguous rows: each system's rows are copied to
    // a scratch and its solution copied back.
    if (x.count == 0 || x.n == 0) return;
    std::vector<double> scratch(5 * x.n);
    double *l = scratch.data(), *d = l + x.n, *u = d + x.n, *b = u + x.n, *out = b + x.n;
    for (std::size_t k = 0; k < x.count; ++k) {
        for (std::size_t i = 0; i < x.n; ++i) {
            l[i] = lower.at(k, i), d[i] = diag.at(k, i), u[i] = upper.at(k, i);
            b[i] = rhs.at(k, i);
        }
        const tridiagonal_matrix m{l, d, u};
        one(&m, b, out, n);
        for (std::size_t i = 0; i < x.n; ++i) x.at(k, i) = out[i];
    }
}

namespace detail {

// |s| without overflow, PTRDIFF_MIN included.
inline std::size_t magnitude(std::ptrdiff_t s) {
    return s < 0 ? std::size_t{0} - static_cast<std::size_t>(s) : static_cast<std::size_t>(s);
}

// The stack lies within one address space: (count - 1) * |stride| +
// (n - 1) * |step| + 1 elements do not overflow a ptrdiff_t's bytes. A step
// beyond that (up to PTRDIFF_MIN) describes no memory, and at(k, i) could
// not be computed.
template <class T>
bool fits_in_memory(const rows<T> &r) {
    if (r.count == 0 || r.n == 0) return true;
    constexpr std::size_t most = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
    std::size_t used = 1;
    const std::size_t across = r.count > 1 ? magnitude(r.stride) : 0;
    const std::size_t along = r.n > 1 ? magnitude(r.step) : 0;
    if (across != 0) {
        if (across > (most - used) / (r.count - 1)) return false;
        used += across * (r.count - 1);
    }
    return along == 0 || along <= (most - used) / (r.n - 1);
}

// The bytes a stack of rows touches, as [first, last). Computed in
// unsigned arithmetic: a stride no memory could hold gives a wrapped
// extent, never an overflow.
template <class T>
std::pair<std::uintptr_t, std::uintptr_t> extent(const rows<T> &r) {
    const auto at = reinterpret_cast<std::uintptr_t>(r.data);
    if (r.count == 0 || r.n == 0) return {at, at};
    const auto size = sizeof(T);
    const std::uintptr_t across = (r.count - 1) * magnitude(r.stride) * size;
    const std::uintptr_t along = (r.n - 1) * magnitude(r.step) * size;
    const std::uintptr_t lo = at - (r.stride < 0 ? across : 0) - (r.step < 0 ? along : 0);
    const std::uintptr_t hi = at + (r.stride > 0 ? across : 0) + (r.step > 0 ? along : 0) + size;
    return {lo, hi};
}

// Whether no two elements of the stack are the same element: one of the
// two steps spans the whole extent of the other (a sufficient test, which
// every layout of rows side by side or one after the other passes).
template <class T>
bool distinct_elements(const rows<T> &r) {
    if (r.count == 0 || r.n == 0 || (r.count == 1 && r.n == 1)) return true;
    const auto size = [](std::ptrdiff_t v) { return v < 0 ? -v : v; };
    const auto count = static_cast<std::ptrdiff_t>(r.count), n = static_cast<std::ptrdiff_t>(r.n);
    if (r.count <= 1) return r.step != 0;
    if (r.n <= 1) return r.stride != 0;
    return (r.step != 0 && size(r.stride) >= n * size(r.step)) ||
           (r.stride != 0 && size(r.step) >= count * size(r.stride));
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
