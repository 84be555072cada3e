// numkern_batch.hpp: many independent tridiagonal systems solved at once,
// several systems in the lanes of one vector register.
//
// One solve_tridiagonal call is a single dependency chain: each row waits
// for the division of the row before. Systems of a batch are independent,
// so this solver runs the same chain for several of them in the lanes of
// one register (two per 128-bit register in the portable build, on x86-64
// and aarch64 alike, four per AVX register in a NUMKERN_NATIVE build), and
// keeps several registers of systems in flight so that the divisions of
// one overlap the waits of the others.
//
// Every lane does exactly the operations of solve_tridiagonal, in its
// order, each rounded on its own: r = 1.0 / diag[0], w[0] = upper[0] * r,
// x[0] = r * rhs[0]; for i = 1 .. n-1, m = 1.0 / (diag[i] - w[i-1] * lower[i]),
// w[i] = upper[i] * m, x[i] = (rhs[i] - x[i-1] * lower[i]) * m; then
// x[i] = x[i] - x[i+1] * w[i] for i = n-2 .. 0. No fused multiply-add, no
// reciprocal approximation. So each system's solution has the bits of one
// solve_tridiagonal call on that system, whatever the batch size, the lane
// count or the build; a system whose elimination meets a NaN is solved
// again by one call, so that its NaNs too have the library's payloads and
// signs.
//
// Host code, compiled into the static library numkern::batch with the
// library's exactness settings; it is not part of libnumkern.so, which
// still exports only its three C functions.
#ifndef NUMKERN_BATCH_HPP
#define NUMKERN_BATCH_HPP

#include <cstddef>
#include <cstdint>

#include "numkern.h"
#include "numkern.hpp"

namespace numkern {

// A stack of systems' rows: element i of system k is
// data[k * stride + i * step], both in elements and of any sign. stride 0
// means every system shares the same row (a shared diagonal); step 0 (for
// an input) a row whose elements are all one value. Systems stored one
// after the other have step 1; the interleaved layout, element i of system
// k at [i, k] of an (n, systems) array, has stride 1 and step = systems.
struct const_rows {
    const double *data;
    std::ptrdiff_t stride;
    std::ptrdiff_t step = 1;
};
struct mut_rows {
    double *data;
    std::ptrdiff_t stride;
    std::ptrdiff_t step = 1;
};

// Solves `count` independent systems of n rows each: system k has the
// diagonals lower, diag, upper and the right-hand side rhs at k * stride of
// each stack, and its solution goes to x at k * x.stride.
//
//   [in]  lower, diag, upper, rhs  count stacks of n doubles (or one, with
//                                  stride 0); never written
//   [out] x                        count rows of n doubles; may be rhs
//                                  itself (same data and stride): in place
//   [in]  count                    number of systems
//   [in]  n                        rows per system
//   [in]  one                      the library's solve_tridiagonal (or a
//                                  pointer to it from dlsym)
//
// Each solution has exactly the bits of one call of `one` on that system,
// NaN payloads and signs included. Systems whose stacks have stride 1
// (the interleaved layout) are read and written by the lanes straight
// from memory; any other layout goes through a small stage, in square
// blocks transposed in registers where the step is 1. Systems left over
// when count is not a multiple of the lane count are solved by calling
// `one` per system, and so is every system whose elimination met a NaN
// (when two NaNs meet in one operation, which of them comes out depends
// on an operand order that the compiler chooses in each build); elements
// that are not contiguous are copied for those calls.
// A diagonal with stride 0 is read once per row for all systems; when all
// three are shared, the pivots (1.0 / p and w of every row) are computed
// once for the whole batch, the same operations on the same values and so
// the same bits, and the lanes carry only x.
//
// Validates nothing: the caller has checked the lengths and that x
// overlaps no input except as the in-place rhs (same data, stride and
// step). n < 1 or count 0: returns at once, nothing read or written.
// Allocates one scratch per call with operator new (w and x of 8
// registers of lanes per row and room for 8 registers of solutions:
// 96 * n doubles in the native build, 48 * n portable, a third less with
// shared diagonals, and 5 * n more when a step is not 1) and may throw
// std::bad_alloc, before anything is written. Reentrant, keeps no state,
// starts no threads.
void solve_tridiagonal_lanes(const_rows lower, const_rows diag, const_rows upper,
                             const_rows rhs, mut_rows x, std::size_t count, int32_t n,
                             solve_tridiagonal_fn one);

// Systems per vector register in this build (2 portable, 4 native).
int solve_tridiagonal_lane_count();

}  // namespace numkern

#endif  // NUMKERN_BATCH_HPP
