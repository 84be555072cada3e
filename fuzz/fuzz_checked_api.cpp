// The checked C++ layer on arbitrary lengths, strides, indices and values:
// every call throws or returns without touching memory it should not (the
// arrays are exactly sized, so ASan sees any stray access), and what
// returns equals the C function's bits.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "fuzz_input.h"
#include "numkern.hpp"

namespace {

// Mostly the common length, sometimes a different one.
std::size_t length(fuzz::Bytes &in, std::size_t n) {
    // About one draw in eight leaves n for a value in 0..47, which may still equal n. Once the
    // bytes run out, below() returns 0, so each later length is 0 rather than n.
    return in.below(8) == 0 ? in.below(48) : n;
}

// Aborts in every build type, unlike assert, so a mismatch always ends the run as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

void solve(fuzz::Bytes &in, std::size_t n) {
    auto lower = in.reals(length(in, n)), diag = in.reals(length(in, n)),
         upper = in.reals(length(in, n)), rhs = in.reals(length(in, n));
    std::vector<double> x(length(in, n));
    const bool in_place = in.below(4) == 0;
    // An in-place solve overwrites rhs, so the direct C call below needs this copy of the
    // right-hand side.
    std::vector<double> original = rhs;
    try {
        numkern::solve_tridiagonal(lower, diag, upper, rhs, in_place ? std::span(rhs) : std::span(x));
    } catch (const std::invalid_argument &) {
        // A refused call leaves no result to compare; any other exception type, such as
        // std::bad_alloc, escapes and ends the run.
        return;
    } catch (const std::out_of_range &) {
        return;
    }
    // Reaching this point means every length passed to the layer equalled diag.size(), so the
    // unchecked C call stays inside its arrays.
    std::vector<double> expected(diag.size());
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    if (!diag.empty()) {
        ::solve_tridiagonal(&m, original.data(), expected.data(), static_cast<int32_t>(diag.size()));
    }
    // In place, x was never passed to the layer and may have another length, so the result is read
    // from rhs.
    const std::vector<double> &got = in_place ? rhs : x;
    for (std::size_t i = 0; i < expected.size(); ++i) check(fuzz::same(expected[i], got[i]));
}

void delay(fuzz::Bytes &in, std::size_t n) {
    auto buffer = in.reals(in.below(64));
    std::vector<std::vector<int32_t>> pos(4);
    for (auto &p : pos) {
        p.resize(length(in, n));
        // A quarter of the indices are arbitrary 32-bit values; the rest lie in 0..15, so many
        // fall inside a buffer of up to 63 elements.
        for (int32_t &v : p) v = in.below(4) == 0 ? in.take<int32_t>() : static_cast<int32_t>(in.below(16));
    }
    auto frac = in.reals(n);
    std::vector<double> out(length(in, n));
    // INT32_MAX and INT32_MIN are the last strides that fit; 1 << 31 is one too large and must
    // throw. The final entry consumes input whichever stride is picked.
    const int64_t strides[] = {0, 1, 4, 8, -4, int64_t{INT32_MAX}, int64_t{INT32_MIN},
                               int64_t{1} << 31, in.take<int32_t>()};
    const int64_t stride = strides[in.below(9)];
    try {
        numkern::delay_line(buffer, pos[0], pos[1], pos[2], pos[3], frac, out, stride);
    } catch (const std::invalid_argument &) {
        return;
    } catch (const std::out_of_range &) {
        return;
    }
    // The stride was range-checked even for zero lines, so narrowing it below loses nothing.
    std::vector<double> expected(frac.size());
    if (!frac.empty()) {
        ::delay_line(buffer.data(), pos[0].data(), pos[1].data(), pos[2].data(), pos[3].data(),
                     frac.data(), expected.data(), static_cast<int32_t>(stride),
                     static_cast<int32_t>(frac.size()));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) check(fuzz::same(expected[i], out[i]));
}

void g(fuzz::Bytes &in, std::size_t n) {
    std::vector<std::vector<double>> v;
    // With evenly spread bytes, all eight lengths stay n in about a third of runs (0.875^8 is
    // roughly 0.34); most others test the length checks.
    for (int k = 0; k < 7; ++k) v.push_back(in.reals(length(in, n)));
    std::vector<double> out(length(in, n));
    const double s = in.real();
    try {
        numkern::calculate_g(v[0], v[1], v[2], v[3], v[4], v[5], v[6], out, s);
    } catch (const std::invalid_argument &) {
        return;
    } catch (const std::out_of_range &) {
        return;
    }
    std::vector<double> expected(v[0].size());
    if (!expected.empty()) {
        ::calculate_g(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(),
                      v[5].data(), v[6].data(), expected.data(),
                      static_cast<int32_t>(expected.size()), s);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) check(fuzz::same(expected[i], out[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const uint8_t kernel = in.take<uint8_t>() % 3;
    const std::size_t n = in.below(40);
    if (kernel == 0) solve(in, n);
    if (kernel == 1) delay(in, n);
    if (kernel == 2) g(in, n);
    return 0;
}
