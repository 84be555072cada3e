// delay_line with arbitrary strides (zero, negative and near the 32-bit
// limits included) and arbitrary in-range elements: each row-relative index
// is chosen so that the 32-bit row base plus it wraps onto a chosen element,
// and the result must equal the reference model on those elements.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "numkern.h"
#include "reference_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const auto n = static_cast<int32_t>(in.below(40));
    const std::size_t length = 1 + in.below(96);
    const std::vector<double> buffer = in.reals(length);
    const int32_t strides[] = {0, 1, 3, 16, -5, INT32_MAX, INT32_MIN, INT32_MAX - 7,
                               in.take<int32_t>()};
    const int32_t stride = strides[in.below(9)];

    std::vector<int32_t> pos[4];
    std::vector<std::size_t> element[4];
    uint32_t base = 0;
    for (int32_t i = 0; i < n; ++i, base += static_cast<uint32_t>(stride)) {
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = in.below(static_cast<uint32_t>(length));
            element[k].push_back(at);
            pos[k].push_back(static_cast<int32_t>(static_cast<uint32_t>(at) - base));
        }
    }
    std::vector<double> frac = in.reals(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
    delay_line(buffer.data(), pos[0].data(), pos[1].data(), pos[2].data(), pos[3].data(),
               frac.data(), out.data(), stride, n);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double expected =
            reference::interpolate(buffer[element[0][i]], buffer[element[1][i]],
                                   buffer[element[2][i]], buffer[element[3][i]], frac[i]);
        if (!fuzz::same(expected, out[i])) std::abort();
    }
    return 0;
}
