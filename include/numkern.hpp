// numkern.hpp: checked C++20 layer over the numkern C functions.
//
// Header-only, so the shared library still exports only its three C
// functions. Each function here checks every length, the 32-bit limits of
// the C interface, the aliasing the kernel allows and, for delay_line,
// every element it will read; it throws std::invalid_argument or
// std::out_of_range with a message naming the argument, and otherwise calls
// the C function once. Empty inputs return without calling it.
//
// The last parameter of each function is the C function to call. It
// defaults to the linked symbol; a host that loads libnumkern.so with
// dlopen passes the pointer it got from dlsym instead (and then needs no
// link-time dependency on the library).
#ifndef NUMKERN_HPP
#define NUMKERN_HPP

#if defined(_MSVC_LANG)
#define NUMKERN_CPLUSPLUS _MSVC_LANG
#else
#define NUMKERN_CPLUSPLUS __cplusplus
#endif
#if NUMKERN_CPLUSPLUS < 202002L
#error "numkern.hpp needs C++20 (std::span); compile with -std=c++20 or link numkern::numkern, which asks for it"
#endif

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "numkern.h"

namespace numkern {

// The types of the three C functions, for hosts that hold pointers to them
// (from dlsym, or from another copy of the library).
using solve_tridiagonal_fn = decltype(&::solve_tridiagonal);
using delay_line_fn = decltype(&::delay_line);
using calculate_g_fn = decltype(&::calculate_g);

namespace detail {

[[noreturn]] inline void invalid(const char *function, const std::string &what) {
    throw std::invalid_argument(std::string("numkern::") + function + ": " + what);
}

[[noreturn]] inline void out_of_range(const char *function, const std::string &what) {
    throw std::out_of_range(std::string("numkern::") + function + ": " + what);
}

inline int32_t count(const char *function, const char *name, std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        out_of_range(function, std::string(name) + " has " + std::to_string(n) +
                                   " elements, more than the 32-bit limit 2147483647");
    }
    return static_cast<int32_t>(n);
}

inline void same_length(const char *function, const char *name, std::size_t size,
                        const char *first, std::size_t n) {
    if (size != n) {
        invalid(function, std::string(name) + " has length " + std::to_string(size) + ", " +
                              first + " has " + std::to_string(n));
    }
}

template <class T, class U>
bool overlap(std::span<T> p, std::span<U> q) {
    const auto p0 = reinterpret_cast<std::uintptr_t>(p.data());
    const auto q0 = reinterpret_cast<std::uintptr_t>(q.data());
    return p0 < q0 + q.size_bytes() && q0 < p0 + p.size_bytes();
}

template <class T>
void no_overlap(const char *function, const char *out, std::span<double> o, const char *name,
                std::span<T> in) {
    if (!o.empty() && !in.empty() && overlap(o, in)) {
        invalid(function, std::string(out) + " overlaps " + name +
                              "; the kernel would read values it has already overwritten");
    }
}

// The kernel's element index: 32-bit row base plus row-relative index,
// wrapping modulo 2^32.
inline int64_t element_index(int64_t line, int32_t stride, int32_t pos) {
    const auto base = static_cast<uint32_t>(static_cast<uint64_t>(line) *
                                            static_cast<uint32_t>(stride));
    return static_cast<int32_t>(base + static_cast<uint32_t>(pos));
}

}  // namespace detail

// Solves T x = rhs for the tridiagonal T with the given diagonals, each of
// n = diag.size() elements. x may be rhs itself (same data, in place) but
// may not overlap the diagonals or overlap rhs in any other way.
inline void solve_tridiagonal(std::span<const double> lower, std::span<const double> diag,
                              std::span<const double> upper, std::span<const double> rhs,
                              std::span<double> x,
                              solve_tridiagonal_fn fn = &::solve_tridiagonal) {
    constexpr const char *f = "solve_tridiagonal";
    const std::size_t n = diag.size();
    detail::same_length(f, "lower", lower.size(), "diag", n);
    detail::same_length(f, "upper", upper.size(), "diag", n);
    detail::same_length(f, "rhs", rhs.size(), "diag", n);
    detail::same_length(f, "x", x.size(), "diag", n);
    const int32_t count = detail::count(f, "diag", n);
    detail::no_overlap(f, "x", x, "lower", lower);
    detail::no_overlap(f, "x", x, "diag", diag);
    detail::no_overlap(f, "x", x, "upper", upper);
    if (x.data() != rhs.data()) detail::no_overlap(f, "x", x, "rhs", rhs);
    if (n == 0) return;
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    fn(&m, rhs.data(), x.data(), count);
}

// Reads n = frac.size() delay lines; row i of buffer starts at i * stride.
// Throws std::out_of_range if stride does not fit in 32 bits or if any
// element the kernel would read lies outside buffer. out may not overlap
// any input.
inline void delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                       std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                       std::span<const int32_t> pos_p2, std::span<const double> frac,
                       std::span<double> out, int64_t stride,
                       delay_line_fn fn = &::delay_line) {
    constexpr const char *f = "delay_line";
    const std::size_t n = frac.size();
    const std::span<const int32_t> positions[4] = {pos_m1, pos_0, pos_p1, pos_p2};
    const char *names[4] = {"pos_m1", "pos_0", "pos_p1", "pos_p2"};
    for (int k = 0; k < 4; ++k) detail::same_length(f, names[k], positions[k].size(), "frac", n);
    detail::same_length(f, "out", out.size(), "frac", n);
    const int32_t count = detail::count(f, "frac", n);
    if (stride < std::numeric_limits<int32_t>::min() ||
        stride > std::numeric_limits<int32_t>::max()) {
        detail::out_of_range(f, "stride " + std::to_string(stride) + " does not fit in 32 bits");
    }
    const auto stride32 = static_cast<int32_t>(stride);
    detail::no_overlap(f, "out", out, "buffer", buffer);
    detail::no_overlap(f, "out", out, "frac", frac);
    for (int k = 0; k < 4; ++k) detail::no_overlap(f, "out", out, names[k], positions[k]);
    if (n == 0) return;
    const auto size = static_cast<int64_t>(buffer.size());
    for (std::size_t line = 0; line < n; ++line) {
        for (int k = 0; k < 4; ++k) {
            const int32_t pos = positions[k][line];
            const int64_t at = detail::element_index(static_cast<int64_t>(line), stride32, pos);
            if (at < 0 || at >= size) {
                detail::out_of_range(f, std::string(names[k]) + "[" + std::to_string(line) +
                                            "] = " + std::to_string(pos) + " reads element " +
                                            std::to_string(at) + " of the buffer for line " +
                                            std::to_string(line) + ", outside its " +
                                            std::to_string(size) + " elements");
            }
        }
    }
    fn(buffer.data(), pos_m1.data(), pos_0.data(), pos_p1.data(), pos_p2.data(), frac.data(),
       out.data(), stride32, count);
}

// g[0] = s * a[0]; g[i] = ((e*f) + b) * (h*h) + ((c*d) * a) for i >= 1, with
// n = a.size(). g may overlap any input: elements are then computed one at
// a time in increasing order, each from the inputs as they stand.
inline void calculate_g(std::span<const double> a, std::span<const double> b,
                        std::span<const double> c, std::span<const double> d,
                        std::span<const double> e, std::span<const double> f,
                        std::span<const double> h, std::span<double> g, double s,
                        calculate_g_fn fn = &::calculate_g) {
    constexpr const char *name = "calculate_g";
    const std::size_t n = a.size();
    const std::span<const double> rest[6] = {b, c, d, e, f, h};
    const char *names[6] = {"b", "c", "d", "e", "f", "h"};
    for (int k = 0; k < 6; ++k) detail::same_length(name, names[k], rest[k].size(), "a", n);
    detail::same_length(name, "g", g.size(), "a", n);
    const int32_t count = detail::count(name, "a", n);
    if (n == 0) return;
    fn(a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), h.data(), g.data(), count, s);
}

}  // namespace numkern

#endif  // NUMKERN_HPP
