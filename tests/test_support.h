// Shared helpers for the C++ tests: bit-level comparison with hexfloat
// messages and a small deterministic generator.
#ifndef NUMKERN_TEST_SUPPORT_H
#define NUMKERN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace nktest {

inline uint64_t bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double from_bits(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

inline std::string hex(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", v,
                  static_cast<unsigned long long>(bits(v)));
    return text;
}

// Equal bits, or both NaN: NaN payloads are not part of the promise (which
// NaN an operation on two NaNs returns differs between architectures).
inline bool same(double expected, double actual) {
    if (std::isnan(expected) || std::isnan(actual)) {
        return std::isnan(expected) && std::isnan(actual);
    }
    return bits(expected) == bits(actual);
}

inline ::testing::AssertionResult SameBits(const char *, const char *,
                                           double expected, double actual) {
    if (same(expected, actual)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected " << hex(expected) << "\n  actual " << hex(actual);
}

// Element-wise comparison of two arrays; reports up to five mismatches.
inline ::testing::AssertionResult SameArrays(const char *, const char *,
                                             const std::vector<double> &expected,
                                             const std::vector<double> &actual) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure()
               << "length " << actual.size() << ", expected " << expected.size();
    }
    int shown = 0;
    std::size_t wrong = 0;
    auto failure = ::testing::AssertionFailure();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!same(expected[i], actual[i])) {
            ++wrong;
            if (shown++ < 5) {
                failure << "[" << i << "] expected " << hex(expected[i])
                        << ", actual " << hex(actual[i]) << "\n";
            }
        }
    }
    if (wrong == 0) {
        return ::testing::AssertionSuccess();
    }
    return failure << wrong << " of " << expected.size() << " elements differ";
}

#define EXPECT_SAME_BITS(expected, actual) \
    EXPECT_PRED_FORMAT2(::nktest::SameBits, expected, actual)
#define EXPECT_SAME_ARRAYS(expected, actual) \
    EXPECT_PRED_FORMAT2(::nktest::SameArrays, expected, actual)

// Fixed-seed splitmix64; the seed is part of each test so failures replay.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
    // Full 53-bit mantissa in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // Full precision in (-4, 4).
    double wide() { return (unit() * 2.0 - 1.0) * 4.0; }
    // Any bit pattern: subnormals, infinities and NaNs included.
    double raw() { return from_bits(next()); }
    std::vector<double> wide(std::size_t n) {
        std::vector<double> v(n);
        for (double &x : v) x = wide();
        return v;
    }

private:
    uint64_t state_;
};

// A sentinel that no kernel computes by accident.
inline double sentinel() { return from_bits(0x7ff4deadbeef0001ull); }

}  // namespace nktest

#endif
