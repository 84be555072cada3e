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

// A stack of `count` rows of n doubles: element i of row k is at
// data + k * stride + i * step (in elements, either of any sign). A stride
// of 0 gives every system the same row, as a diagonal shared by the whole
// batch; step 1 is a row contiguous in memory, and stride 1 with step
// `count` the interleaved layout of a C-order (n, count) array.
template <class T>
struct rows {
    T *data = nullptr;
    std::size_t count = 0;
    std::size_t n = 0;
    std::ptrdiff_t stride = 0;
    std::ptrdiff_t step = 1;

    T *row(std::size_t k) const { return data + static_cast<std::ptrdiff_t>(k) * stride; }
    T *at(std::size_t k, std::size_t i) const {
        return row(k) + static_cast<std::ptrdiff_t>(i) * step;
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

inline void solve_rows_one_by_one(rows<const double> lower, rows<const double> diag,
                                  rows<const double> upper, rows<const double> rhs,
                                  rows<double> x, solve_tridiagonal_fn one) {
    const auto n = static_cast<int32_t>(x.n);
    const bool contiguous = x.n <= 1 || (lower.step == 1 && diag.step == 1 && upper.step == 1 &&
                                         rhs.step == 1 && x.step == 1);
    if (contiguous) {
        for (std::size_t k = 0; k < x.count; ++k) {
            const tridiagonal_matrix m{lower.row(k), diag.row(k), upper.row(k)};
            one(&m, rhs.row(k), x.row(k), n);
        }
        return;
    }
    // The library reads contiguous rows: each system is gathered into a
    // scratch, solved there and its solution scattered back. Copies move
    // bits unchanged, so the solution is the same.
    if (x.count == 0) return;
    std::vector<double> scratch(5 * x.n);
    double *in[4] = {scratch.data(), scratch.data() + x.n, scratch.data() + 2 * x.n,
                     scratch.data() + 3 * x.n};
    double *out = scratch.data() + 4 * x.n;
    const rows<const double> *from[4] = {&lower, &diag, &upper, &rhs};
    for (std::size_t k = 0; k < x.count; ++k) {
        for (int a = 0; a < 4; ++a) {
            for (std::size_t i = 0; i < x.n; ++i) in[a][i] = *from[a]->at(k, i);
        }
        const tridiagonal_matrix m{in[0], in[1], in[2]};
        one(&m, in[3], out, n);
        for (std::size_t i = 0; i < x.n; ++i) *x.at(k, i) = out[i];
    }
}

namespace detail {

// The bytes a stack of rows touches, as [first, last).
template <class T>
std::pair<std::uintptr_t, std::uintptr_t> extent(const rows<T> &r) {
    const auto at = reinterpret_cast<std::uintptr_t>(r.data);
    if (r.count == 0 || r.n == 0) return {at, at};
    std::uintptr_t lo = at, hi = at;
    const std::ptrdiff_t spans[2] = {static_cast<std::ptrdiff_t>(r.count - 1) * r.stride,
                                     static_cast<std::ptrdiff_t>(r.n - 1) * r.step};
    for (const std::ptrdiff_t span : spans) {
        if (span < 0) lo -= static_cast<std::uintptr_t>(-span) * sizeof(T);
        else hi += static_cast<std::uintptr_t>(span) * sizeof(T);
    }
    return {lo, hi + sizeof(T)};
}

// Whether the elements of a stack are all at distinct addresses: rows
// that lie one after the other, or interleaved element by element. Other
// layouts may be distinct too, but no array gives them.
template <class T>
bool rows_are_distinct(const rows<T> &r) {
    const auto mag = [](std::ptrdiff_t v) { return static_cast<std::size_t>(v < 0 ? -v : v); };
    if (r.count == 0 || r.n == 0 || (r.count == 1 && r.n == 1)) return true;
    if (r.count <= 1) return r.step != 0;
    if (r.n <= 1) return r.stride != 0;
    return (r.step != 0 && mag(r.stride) >= (r.n - 1) * mag(r.step) + 1) ||
           (r.stride != 0 && mag(r.step) >= (r.count - 1) * mag(r.stride) + 1);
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
