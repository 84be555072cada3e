// numkern_delay_index_check.hpp: the index check of a checked delay_line
// call over workers (numkern_split.hpp), compiled into numkern::batch
// (delay_index_check.cpp) so that its vector bodies, one per width, are
// built once with the instructions each needs rather than in every host.
// Integer operations only: every width gives the same answer.
#ifndef NUMKERN_DELAY_INDEX_CHECK_HPP
#define NUMKERN_DELAY_INDEX_CHECK_HPP

#include <cstddef>
#include <cstdint>

namespace numkern::detail {

// Lines [line0, line0 + count) of a call whose row i starts at i * stride,
// read by the kernel from read[k] (array k's index of the block's first
// line), copied there from from[k] where that is set (each index read
// once): every element they name lies inside the buffer of buffer_size
// elements, else index_error names the first outside, in line and stencil
// order. The widest vectors this CPU runs at full clock do the check.
void check_index_block(std::size_t buffer_size, const int32_t *const (&from)[4],
                       int32_t *const (&to)[4], const int32_t *const (&read)[4],
                       std::size_t line0, std::size_t count, int32_t stride);

// The check of one width, copying as check_index_block does. The kernel's
// index u, read as unsigned, lies inside exactly when it is at most
// last_inside (below 2^31), that is when neither u nor last_inside - u has
// its top bit set: returns the or of those two over every index. Four
// indices a step (SSE2 on x86-64, the 128-bit vectors of aarch64), and on
// x86-64 eight with AVX2 and sixteen with AVX-512, for the CPUs that have
// them.
using index_bits_fn = uint32_t(const int32_t *const (&from)[4], int32_t *const (&to)[4],
                               const int32_t *const (&read)[4], std::size_t line0,
                               std::size_t count, uint32_t stride, uint32_t last_inside);
index_bits_fn index_bits;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
index_bits_fn index_bits_avx2, index_bits_avx512;
#endif

}  // namespace numkern::detail

#endif  // NUMKERN_DELAY_INDEX_CHECK_HPP
