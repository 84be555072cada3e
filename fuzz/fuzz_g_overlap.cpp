// calculate_g with g and the seven inputs at any offsets into one shared
// buffer, so g may overlap any input in any way: the result must equal,
// bit for bit, the reference model run on a copy of the same buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "numkern.h"
#include "reference_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const auto n = static_cast<int32_t>(1 + in.below(160));
    const std::size_t room = static_cast<std::size_t>(n) * 3;
    std::vector<double> kernel_mem = in.reals(room + static_cast<std::size_t>(n));
    std::vector<double> model_mem = kernel_mem;
    std::size_t offset[8];
    for (std::size_t &o : offset) o = in.below(static_cast<uint32_t>(room + 1));
    const double s = in.real();

    const double *k_in[7], *m_in[7];
    for (int j = 0; j < 7; ++j) {
        k_in[j] = kernel_mem.data() + offset[j];
        m_in[j] = model_mem.data() + offset[j];
    }
    calculate_g(k_in[0], k_in[1], k_in[2], k_in[3], k_in[4], k_in[5], k_in[6],
                kernel_mem.data() + offset[7], n, s);
    reference::calculate_g(m_in[0], m_in[1], m_in[2], m_in[3], m_in[4], m_in[5], m_in[6],
                           model_mem.data() + offset[7], n, s);
    for (std::size_t i = 0; i < kernel_mem.size(); ++i) {
        if (!fuzz::same(model_mem[i], kernel_mem[i])) std::abort();
    }
    return 0;
}
