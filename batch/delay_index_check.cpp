// The index check of a checked delay_line call over workers: see
// numkern_delay_index_check.hpp.
#include "numkern_delay_index_check.hpp"

#include <algorithm>
#include <cstring>

#include "numkern.hpp"

namespace numkern::detail {
namespace {

// L indices a step, in the compiler's vector type rather than left to its
// vectoriser, which at -O2 (GCC 12) vectorises nothing this shape. (A
// vector type whose size depends on L is declared in a class template.)
#if defined(__GNUC__) || defined(__clang__)
template <int L>
struct index_vector {
    typedef uint32_t type __attribute__((vector_size(L * sizeof(uint32_t))));
};
#endif

template <int L>
[[gnu::always_inline]] inline uint32_t index_bits_lanes(const int32_t *const (&from)[4],
                                                        int32_t *const (&to)[4],
                                                        const int32_t *const (&read)[4],
                                                        std::size_t line0, std::size_t count,
                                                        uint32_t stride, uint32_t last_inside) {
    uint32_t bits = 0;
    const uint32_t base0 = static_cast<uint32_t>(line0) * stride;  // line * stride modulo 2^32
    std::size_t whole = 0;
#if defined(__GNUC__) || defined(__clang__)
    using lanes = typename index_vector<L>::type;
    lanes first = {}, last = {}, acc = {};
    for (int j = 0; j < L; ++j) {
        first[j] = base0 + static_cast<uint32_t>(j) * stride;
        last[j] = last_inside;
    }
    const uint32_t step = static_cast<uint32_t>(L) * stride;
    whole = count - count % L;
    for (int k = 0; k < 4; ++k) {
        lanes base = first;
        if (const int32_t *f = from[k]) {
            int32_t *t = to[k];
            for (std::size_t j = 0; j < whole; j += L) {
                lanes pos;
                std::memcpy(&pos, f + j, sizeof pos);
                std::memcpy(t + j, &pos, sizeof pos);
                const lanes u = base + pos;
                acc |= u | (last - u);
                base += step;
            }
        } else {
            const int32_t *r = read[k];
            for (std::size_t j = 0; j < whole; j += L) {
                lanes pos;
                std::memcpy(&pos, r + j, sizeof pos);
                const lanes u = base + pos;
                acc |= u | (last - u);
                base += step;
            }
        }
    }
    for (int j = 0; j < L; ++j) bits |= acc[j];
#endif
    for (int k = 0; k < 4; ++k) {
        uint32_t base = base0 + static_cast<uint32_t>(whole) * stride;
        for (std::size_t j = whole; j < count; ++j, base += stride) {
            const int32_t pos = from[k] ? from[k][j] : read[k][j];
            if (from[k]) to[k][j] = pos;
            const uint32_t u = base + static_cast<uint32_t>(pos);
            bits |= u | (last_inside - u);
        }
    }
    return bits;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The widest width this CPU runs at full clock: AVX-512 only where the CPU
// also has VBMI2 (every one since Intel's Ice Lake and AMD's Zen 4), since
// the first ones with AVX-512 lower their clock for a while after 512-bit
// instructions, which the kernel's read right after would pay.
index_bits_fn *widest_index_bits() {
    // Right even when asked from a constructor that runs before the
    // run-time support fills in its answers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vbmi2")) {
        return &index_bits_avx512;
    }
    return __builtin_cpu_supports("avx2") ? &index_bits_avx2 : &index_bits;
}
#else
index_bits_fn *widest_index_bits() { return &index_bits; }
#endif

}  // namespace

uint32_t index_bits(const int32_t *const (&from)[4], int32_t *const (&to)[4],
                    const int32_t *const (&read)[4], std::size_t line0, std::size_t count,
                    uint32_t stride, uint32_t last_inside) {
    return index_bits_lanes<4>(from, to, read, line0, count, stride, last_inside);
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
[[gnu::target("avx2")]] uint32_t index_bits_avx2(const int32_t *const (&from)[4],
                                                 int32_t *const (&to)[4],
                                                 const int32_t *const (&read)[4],
                                                 std::size_t line0, std::size_t count,
                                                 uint32_t stride, uint32_t last_inside) {
    return index_bits_lanes<8>(from, to, read, line0, count, stride, last_inside);
}

[[gnu::target("avx512f")]] uint32_t index_bits_avx512(const int32_t *const (&from)[4],
                                                      int32_t *const (&to)[4],
                                                      const int32_t *const (&read)[4],
                                                      std::size_t line0, std::size_t count,
                                                      uint32_t stride, uint32_t last_inside) {
    return index_bits_lanes<16>(from, to, read, line0, count, stride, last_inside);
}
#endif

void check_index_block(std::size_t buffer_size, const int32_t *const (&from)[4],
                       int32_t *const (&to)[4], const int32_t *const (&read)[4],
                       std::size_t line0, std::size_t count, int32_t stride) {
    static index_bits_fn *const bits_of = widest_index_bits();
    // An empty buffer makes last_inside 2^32 - 1: every index is then found
    // outside, the first named.
    const auto limit = static_cast<uint32_t>(std::min<uint64_t>(buffer_size, uint64_t{1} << 31));
    const uint32_t bits =
        bits_of(from, to, read, line0, count, static_cast<uint32_t>(stride), limit - 1);
    if ((bits >> 31) != 0) throw_first_outside(buffer_size, read, stride, line0, count);
}

}  // namespace numkern::detail
