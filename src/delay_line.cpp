// Four-point third-order Lagrange read of many delay lines.
#include "exact_fp.h"

#include <cstddef>
#include <cstdint>

#include "numkern.h"

namespace {

// The double nearest 0.1666667. Not 1/6: results are defined with this value.
constexpr double kSixth = 0.1666667;

// Row base plus row-relative index in 32-bit two's-complement arithmetic.
// Unsigned addition wraps by definition; the conversion back to int32_t is
// modular on every compiler this library supports.
inline std::ptrdiff_t element_index(uint32_t base, int32_t pos) {
    return static_cast<int32_t>(base + static_cast<uint32_t>(pos));
}

}  // namespace

extern "C" void delay_line(const double *buffer, const int32_t *pos_m1,
                           const int32_t *pos_0, const int32_t *pos_p1,
                           const int32_t *pos_p2, const double *frac,
                           double *out, int32_t stride, int32_t n) {
    uint32_t base = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double ym1 = buffer[element_index(base, pos_m1[i])];
        const double y0 = buffer[element_index(base, pos_0[i])];
        const double y1 = buffer[element_index(base, pos_p1[i])];
        const double y2 = buffer[element_index(base, pos_p2[i])];
        const double t = frac[i];

        const double delta = y1 - y0;
        const double k = (t - 1.0) * kSixth;
        const double u = (y2 - ym1) - delta * 3.0;
        double v = ((ym1 + ym1) - y0 * 3.0) + y2;
        v = v + u * t;
        out[i] = ((v * k) + delta) * t + y0;

        base += static_cast<uint32_t>(stride);
    }
}
