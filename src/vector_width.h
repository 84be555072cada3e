// The vector width of the two vectorised kernels (calculate_g and
// delay_line) and their vector type, chosen once at build time from the
// instruction set the library is compiled for. There is no run-time
// dispatch: the library keeps no state.
#ifndef NUMKERN_VECTOR_WIDTH_H
#define NUMKERN_VECTOR_WIDTH_H

#if defined(__GNUC__) || defined(__clang__)
#  define NUMKERN_HAVE_VECTORS 1

namespace numkern_detail {

// Doubles per vector: two with SSE2 (and with the 128-bit vectors of
// aarch64), four with AVX. Four also where AVX-512 is available: both
// loops are bound by memory traffic, which 512-bit vectors do not speed up
// on the machines measured (one AMD EPYC splits them in halves). Wider
// vectors would cost calculate_g up to seven peeled elements to align g to
// 64 bytes, and the delay read, whose samples are separate loads at any
// width, only more lane inserts.
#  if defined(__AVX__)
constexpr int kLanes = 4;
#  else
constexpr int kLanes = 2;
#  endif

// kLanes doubles; arithmetic on it is lane-wise IEEE arithmetic, rounded
// exactly as the same operation on one double.
typedef double vec_t __attribute__((vector_size(kLanes * sizeof(double))));

}  // namespace numkern_detail

#else
#  define NUMKERN_HAVE_VECTORS 0
#endif

#endif
