// Turns a fuzzer's bytes into sizes, indices and values; once the bytes run
// out, every read returns zero, so any input decodes to some call.
#ifndef NUMKERN_FUZZ_INPUT_H
#define NUMKERN_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

class Bytes {
public:
    Bytes(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    template <class T>
    T take() {
        T value{};
        const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
        if (n == 0) return value;
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }
    uint32_t below(uint32_t bound) { return bound ? take<uint32_t>() % bound : 0; }

    // A double: mostly short, exactly representable values, sometimes any
    // bit pattern (subnormals, infinities, NaNs).
    double real() {
        const uint8_t kind = take<uint8_t>();
        if (kind < 200) return static_cast<double>(take<int16_t>()) / 64.0;
        return take<double>();
    }
    std::vector<double> reals(std::size_t n) {
        std::vector<double> v(n);
        for (double &x : v) x = real();
        return v;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
};

// Equal bits, or both NaN (which NaN an operation returns is not promised).
inline bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace fuzz

#endif
