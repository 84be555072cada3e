// The two sweeps of a factored solve over systems that lie side by side, as
// the side-by-side solve of numkern_factor.hpp runs them tile by tile: the
// lane code of factor_lanes.cpp, called from factor_side_by_side.cpp, which
// checks the values between the sweeps. Internal to numkern::batch.
#ifndef NUMKERN_FACTOR_LANES_H
#define NUMKERN_FACTOR_LANES_H

#include <cstddef>

namespace numkern::detail {

// Systems [0, tw) of one tile, element i of system t at x[i * width + t]
// (and of b); l, m and w: the shared factor's rows of n. The forward sweep
// reads b and writes x (which may be b), the back substitution updates x
// in place: together the operations of solve_factored_rows on each system.
void forward_factored_tile(const double *l, const double *m, const double *b, double *x,
                           std::size_t n, std::size_t width, std::size_t tw);
void back_factored_tile(const double *w, double *x, std::size_t n, std::size_t width,
                        std::size_t tw);

// The same for a tile that shares its rows with other workers' tiles,
// through s, n rows of tw doubles one after the other, which stay in cache
// between the sweeps: the forward sweep reads b (rows `step` doubles
// apart) and writes only s; the back substitution reads s and writes x
// (which may be b), each element once.
void forward_factored_packed(const double *l, const double *m, const double *b, double *s,
                             std::size_t n, std::ptrdiff_t step, std::size_t tw);
void back_factored_packed(const double *w, const double *s, double *x, std::size_t n,
                          std::ptrdiff_t step, std::size_t tw);

}  // namespace numkern::detail

#endif
