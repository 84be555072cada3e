// numkern_factor.hpp: a tridiagonal matrix factored once and solved against
// many right-hand sides.
//
// A time-stepped host often solves the same matrix at every step. The
// elimination's pivots, their reciprocals and the eliminated super-diagonal
// depend on the matrix alone, so numkern::tridiagonal_factor computes them
// once, exactly as solve_tridiagonal does:
//
//   m[0] = 1.0 / diag[0],                         w[0] = upper[0] * m[0]
//   m[i] = 1.0 / (diag[i] - w[i-1] * lower[i]),   w[i] = upper[i] * m[i]
//
// and a solve is then two chains per system with no division:
//
//   x[0] = m[0] * rhs[0]
//   x[i] = (rhs[i] - x[i-1] * lower[i]) * m[i]    i = 1 .. n-1
//   x[i] = x[i] - x[i+1] * w[i]                   i = n-2 .. 0
//
// the operations of solve_tridiagonal in its order, each rounded on its own.
// So every solution has exactly the bits of one solve_tridiagonal call on
// the same diagonals and right-hand side.
//
// Host code, compiled into the static library numkern::batch with the
// library's exactness settings (no fused multiply-add, no fast-math); this
// header only declares it. It is not part of libnumkern.so. The sweeps run
// in vector lanes, in the copy for this processor's widest vectors where
// numkern::batch holds two (x86-64: SSE2 and AVX2, numkern_lanes.hpp);
// the bits are the same in either.
#ifndef NUMKERN_FACTOR_HPP
#define NUMKERN_FACTOR_HPP

#include <cstddef>
#include <span>
#include <vector>

#include "numkern_batch.hpp"
#include "numkern_rows.hpp"

namespace numkern {

// ------------------------------------------------------------ the sweeps
// Both validate nothing; reentrant, no state, no threads. Each input's
// own count and n are not read. solve_factored_rows allocates a scratch of
// at most 16 * n doubles when the stack shares one factor (and may throw
// std::bad_alloc before anything is written); nothing else allocates.

// Factors m.count systems of m.n rows: rows k of lower, diag and upper (any
// of them shared with stride 0) give rows k of m and w.
//   [in]  lower, diag, upper   m.count rows of m.n doubles, never written
//   [out] m, w                 m.count rows of m.n doubles (w's count is m's)
void factor_tridiagonal_rows(rows<const double> lower, rows<const double> diag,
                             rows<const double> upper, rows<double> m, rows<double> w);

// Solves x.count factored systems: system k has rows k of lower, m and w
// (stride 0 for one factor shared by every system) and right-hand side row
// k of rhs; its solution goes to row k of x, which may be rhs itself (same
// data and stride).
void solve_factored_rows(rows<const double> lower, rows<const double> m, rows<const double> w,
                         rows<const double> rhs, rows<double> x);

// ------------------------------------------------------- checked calls
// The factor's two steps over storage the caller owns (the Python layer
// keeps the factor in numpy arrays). Every stack has diag.count (x.count)
// rows, stride 0 for a row shared by every system.

// Factors into m and w (each diag.count rows of diag.n, or one row when
// lower, diag and upper all have stride 0), with the checks of
// tridiagonal_factor's constructor. Every stack has step 1 here.
void factor_tridiagonal(rows<const double> lower, rows<const double> diag,
                        rows<const double> upper, rows<double> m, rows<double> w,
                        bool check_finite = true);

// Solves with a factor's lower, m and w, with the checks and the splitting
// over workers of tridiagonal_factor::solve. Stacks of any stride and step
// (numkern_rows.hpp); systems side by side (stride 1, rhs and x of the
// same step) sharing one factor are solved by solve_factored_side_by_side,
// with its checks: a non-finite rhs is then found by the worker that
// solves it, and x may have been written in part when it is refused.
// Otherwise the whole rhs is looked at before anything is written.
void solve_factored(rows<const double> lower, rows<const double> m, rows<const double> w,
                    rows<const double> rhs, rows<double> x, batch_options options = {});

// Systems side by side, as the columns of a C-order grid: `blocks` blocks
// of `width` systems each, element i of system t of block b at
// (b * n + i) * step + t of rhs and of x (which may be rhs itself: in
// place), step being `width` unless set (at least width: the columns of a
// wider grid). One factor (rows of n, stride not read) shared by every
// system. The flat number of system t of block b is b * width + t; errors
// name it. One worker sweeps whole rows, in x itself; several split the
// systems in tiles of 32 columns, whose forward values wait in a scratch
// of 32 * n doubles per worker that stays in cache (allocated before
// anything is written: std::bad_alloc); systems of more than 4,096 rows
// go in x itself there too, tiles of at least 64 columns. The bits are
// those of solve_factored on each system. With check_finite each worker
// looks at its tiles as it solves them; on a non-finite rhs the error
// names the first such system and element, as a look at the whole rhs
// first would, and other tiles may have been solved (x written in part,
// an in-place rhs too).
struct side_by_side {
    std::size_t blocks = 0, n = 0, width = 0;
    std::size_t step = 0;  // doubles from one row to the next; 0: width
};
void solve_factored_side_by_side(const double *lower, const double *m, const double *w,
                                 const double *rhs, double *x, side_by_side shape,
                                 batch_options options = {});

// ------------------------------------------------------------ the factor
// A stack of factored systems that owns copies of what the solves read:
// lower (one row when the stack shares it) and m and w (one row when the
// stack shares all three diagonals). Immutable once made; solves may run
// on several threads at once.
class tridiagonal_factor {
public:
    tridiagonal_factor() = default;

    // One system of n = diag.size() rows; lower and upper of the same
    // length (lower[0] and upper[n-1] are read but have no effect).
    tridiagonal_factor(std::span<const double> lower, std::span<const double> diag,
                       std::span<const double> upper, bool check_finite = true);

    // diag.count systems of diag.n rows, each diagonal a stack of that many
    // rows (stride 0: one row shared by every system).
    //
    // With check_finite, refuses a non-finite diagonal element
    // (numkern::non_finite_error, naming the diagonal, the system and the
    // element) and a factor that is not finite (numkern::singular_error,
    // naming the system and the row: a zero pivot, or values that
    // overflow). Without, the factor holds whatever IEEE arithmetic made
    // and solves propagate it. Throws numkern::argument_error for stacks of
    // differing counts or lengths, numkern::limit_error for n beyond 32
    // bits (the library's limit, kept so that every factor has a
    // solve_tridiagonal twin), std::bad_alloc.
    tridiagonal_factor(rows<const double> lower, rows<const double> diag,
                       rows<const double> upper, bool check_finite = true);

    std::size_t count() const { return count_; }  // systems in the stack
    std::size_t n() const { return n_; }          // rows of each system

    // What a solve reads: stacks of count() rows, stride 0 where shared.
    rows<const double> lower() const { return stack(lower_, lower_shared_); }
    rows<const double> m() const { return stack(m_, pivots_shared_); }
    rows<const double> w() const { return stack(w_, pivots_shared_); }

    // Solves the stack against rhs into x. x.count is count(), or any
    // number when count() is 1 (one factor shared by every system); rhs
    // has x.count rows (stride 0: one right-hand side for every system).
    // x may be rhs itself (same data and stride), overlaps nothing else,
    // and its rows do not overlap each other. The systems are split over
    // options.workers threads as numkern_batch.hpp splits a batched solve;
    // the bits do not depend on it. options.solver is not used.
    //
    // With options.check_finite, refuses a non-finite rhs
    // (numkern::non_finite_error) and a solution that is not finite
    // (numkern::singular_error, naming the system and the row); x may then
    // hold other systems' solutions (see solve_factored).
    void solve(rows<const double> rhs, rows<double> x, batch_options options = {}) const;

    // One system (count() must be 1): x may be rhs itself.
    void solve(std::span<const double> rhs, std::span<double> x,
               batch_options options = {}) const;

private:
    rows<const double> stack(const std::vector<double> &v, bool shared) const {
        return {v.data(), count_, n_, shared ? 0 : static_cast<std::ptrdiff_t>(n_)};
    }

    std::size_t count_ = 0, n_ = 0;
    bool lower_shared_ = true, pivots_shared_ = true;
    std::vector<double> lower_, m_, w_;
};

}  // namespace numkern

#endif  // NUMKERN_FACTOR_HPP
