// numkern_lanes.hpp: many independent tridiagonal systems solved at once,
// several systems in the lanes of one vector register.
//
// One solve_tridiagonal call is a single dependency chain: each row waits
// for the division of the row before. Systems of a batch are independent,
// so this solver runs the same chain for several of them in the lanes of
// one register (two per 128-bit register, four per 256-bit AVX register),
// and keeps several registers of systems in flight so that the divisions
// of one overlap the waits of the others. On x86-64 (built with GCC or
// Clang) numkern::batch holds the solver twice, for SSE2 and for AVX2
// without FMA, and each call runs the AVX2 copy where the processor has
// AVX2; a NUMKERN_NATIVE build has one copy, four lanes where it targets
// AVX, and aarch64 one copy of two lanes.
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
#ifndef NUMKERN_LANES_HPP
#define NUMKERN_LANES_HPP

#include <cstdint>

#include "numkern.h"
#include "numkern_rows.hpp"

namespace numkern {

// Solves x.count independent systems of x.n rows each: system k has the
// rows k of lower, diag and upper as its diagonals and row k of rhs as its
// right-hand side, and its solution goes to row k of x. Element i of row k
// of a stack is data[k * stride + i * step] (numkern_rows.hpp), any stride
// and step.
//
//   [in]  lower, diag, upper, rhs  x.count rows of x.n doubles (or one,
//                                  with stride 0); never written; their own
//                                  count and n are not read
//   [out] x                        x.count rows of x.n doubles; may be rhs
//                                  itself (same data, stride and step): in
//                                  place
//   [in]  one                      the library's solve_tridiagonal (or a
//                                  pointer to it from dlsym)
//
// Each solution has exactly the bits of one call of `one` on that system,
// NaN payloads and signs included. Stacks whose systems lie side by side
// (stride 1: the interleaved layout, element i of system k at [i, k] of an
// (n, systems) array) are read and written by the lanes straight from
// memory (when every input and x is so laid out and their rows lie a
// multiple of 4 KiB apart, or the inputs and x pass 16 MiB, in whole rows
// or blocks of many systems taken row by row, so that each row is read as
// one contiguous run); any other layout goes
// through a small stage, in square blocks transposed in registers where
// the step is 1 (systems stored one after the other; when every input and
// x is so stored and the systems have 1,024 rows or more, the sweeps
// transpose those blocks straight between memory and registers, four
// systems at a time). Systems left over
// when x.count is not a multiple of the lane count are solved by calling
// `one` per system, and so is every system whose elimination met a NaN:
// when two NaNs meet in one operation, which of them comes out depends on
// an operand order that the compiler chooses for each build of the
// library. Elements that are not contiguous are copied for those calls.
// A diagonal with stride 0 is read once per row for all systems; when all
// three are shared, the pivots (1.0 / p and w of every row) are computed
// once for the whole batch, the same operations on the same values and so
// the same bits, and the lanes carry only x.
//
// Validates nothing: the caller has checked the lengths, that x's elements
// are distinct and overlap no input except as the in-place rhs, and x.n is
// at most 2^31 - 1, the library's largest n. x.n or x.count 0: returns at
// once, nothing read or written. Allocates one scratch per call with
// operator new (w and x of 8 registers of lanes per row and room for the
// solutions of 8 registers: 96 * n doubles with four lanes, 48 * n with
// two, a third less with shared diagonals, and 5 * n more when a
// step is not 1; twice that for whole interleaved rows of 9 to 16
// registers; in blocks row by row, 3 * n doubles per system of a block:
// about 1.5 MiB, more for long systems, as a block takes at least 1,024
// systems or whole rows, at most 48 MiB) and may throw std::bad_alloc,
// before anything is written.
// Reentrant, keeps no state, starts no threads.
void solve_tridiagonal_lanes(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<const double> rhs, rows<double> x,
                             solve_tridiagonal_fn one);

// solve_tridiagonal_lanes that also looks at every element of the four
// inputs as the lanes first read it (two integer operations a register on
// values already in registers, instead of a pass of its own over the
// data): returns x.count when every element was finite and every system is
// solved; else the first system of the chunk or block of systems in which
// it saw one: the systems before it are solved, none from it on is,
// their rows of x may hold other values, and an in-place rhs keeps its
// values. The solutions have the same bits as solve_tridiagonal_lanes's.
std::size_t solve_tridiagonal_lanes_finite(rows<const double> lower, rows<const double> diag,
                                           rows<const double> upper, rows<const double> rhs,
                                           rows<double> x, solve_tridiagonal_fn one);

// The same solvers as a batch plan's solvers (batch_options::solver and
// batch_options::finite_solver in numkern_batch.hpp).
inline constexpr solve_rows_fn solve_rows_in_lanes = &solve_tridiagonal_lanes;
inline constexpr solve_rows_finite_fn solve_rows_in_lanes_finite = &solve_tridiagonal_lanes_finite;

// Systems per vector register in the copy of the solver that this
// processor runs: 4 with AVX2 (or in a NUMKERN_NATIVE build for AVX), else
// 2. The bits of every solution are the same whatever it is.
int solve_tridiagonal_lane_count();

}  // namespace numkern

#endif  // NUMKERN_LANES_HPP
