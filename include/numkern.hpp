// numkern.hpp: the checked single calls of the numkern C functions, and the
// error types of every C++ layer above them. Header-only: the library still
// exports only its three C functions.
//
// Each call checks every length, the 32-bit limits of the C interface, the
// aliasing the kernel allows and, for delay_line, every element it will
// read; it throws one of the errors below, naming the argument at fault,
// or calls the C function once (not at all for empty inputs). Its last
// parameter is the C function to call: the linked symbol by default, or
// the pointer a host that dlopen()s the library got from dlsym.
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

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "numkern.h"

namespace numkern {

// The types of the three C functions, for hosts that hold pointers to them.
using solve_tridiagonal_fn = decltype(&::solve_tridiagonal);
using delay_line_fn = decltype(&::delay_line);
using calculate_g_fn = decltype(&::calculate_g);

// What every error carries besides what() ("numkern::<function>: <argument>
// <detail>"), so that a host layer can name the argument its own way.
class error_info {
public:
    error_info(const char *function, std::string argument, std::string detail)
        : function_(function), argument_(std::move(argument)), detail_(std::move(detail)) {}
    const char *function() const noexcept { return function_; }
    const std::string &argument() const noexcept { return argument_; }
    const std::string &detail() const noexcept { return detail_; }

protected:
    std::string message() const {
        return std::string("numkern::") + function_ + ": " + argument_ + " " + detail_;
    }

private:
    const char *function_;
    std::string argument_;
    std::string detail_;
};

namespace detail {

// One of the standard exceptions, carrying error_info.
template <class Standard>
class error : public Standard, public error_info {
public:
    error(const char *function, std::string argument, std::string detail)
        : Standard(""), error_info(function, std::move(argument), std::move(detail)),
          what_(message()) {}
    const char *what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

}  // namespace detail

// A length that differs, an output that overlaps an input, no function.
class argument_error : public detail::error<std::invalid_argument> {
public:
    using detail::error<std::invalid_argument>::error;
};

// A non-finite input where the call was asked to refuse them. system() is
// the flat index of the first system in a batch whose row holds it (0 for
// a row shared by every system; npos when not given), element() the
// position in the row.
class non_finite_error : public argument_error {
public:
    using argument_error::argument_error;
    non_finite_error(const char *function, std::string argument, std::string detail,
                     std::size_t system, std::size_t element)
        : argument_error(function, std::move(argument), std::move(detail)), system_(system),
          element_(element) {}
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t system() const noexcept { return system_; }
    std::size_t element() const noexcept { return element_; }

private:
    std::size_t system_ = npos, element_ = npos;
};

// A length or stride beyond the 32-bit limits of the C interface.
class limit_error : public detail::error<std::out_of_range> {
public:
    using detail::error<std::out_of_range>::error;
};

// An element that delay_line would read outside its buffer.
class index_error : public detail::error<std::out_of_range> {
public:
    using detail::error<std::out_of_range>::error;
};

// A non-finite solution from finite inputs: a zero pivot, or a matrix that
// elimination without pivoting cannot handle. argument() is "system <k>".
class singular_error : public detail::error<std::domain_error> {
public:
    singular_error(std::size_t system, std::size_t row, std::string detail)
        : error("solve_tridiagonal", "system " + std::to_string(system), std::move(detail)),
          system_(system), row_(row) {}
    std::size_t system() const noexcept { return system_; }
    std::size_t row() const noexcept { return row_; }

private:
    std::size_t system_, row_;
};

namespace detail {

[[noreturn]] inline void invalid(const char *function, const std::string &argument,
                                 const std::string &what) {
    throw argument_error(function, argument, what);
}

[[noreturn]] inline void out_of_range(const char *function, const std::string &argument,
                                      const std::string &what) {
    throw limit_error(function, argument, what);
}

template <class Fn>
Fn function(const char *function, Fn fn) {
    if (fn == nullptr) {
        invalid(function, "fn", "is a null function pointer (was the symbol found?)");
    }
    return fn;
}

inline int32_t count(const char *function, const char *name, std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        out_of_range(function, name,
                     "has " + std::to_string(n) +
                         " elements, more than the 32-bit limit 2147483647");
    }
    return static_cast<int32_t>(n);
}

inline void same_length(const char *function, const char *name, std::size_t size,
                        const char *first, std::size_t n) {
    if (size != n) {
        invalid(function, name,
                "has length " + std::to_string(size) + ", " + first + " has " + std::to_string(n));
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
        invalid(function, out,
                std::string("overlaps ") + name +
                    "; the kernel would read values it has already overwritten");
    }
}

template <std::integral S>
int32_t stride32(const char *function, S stride) {
    if (!std::in_range<int32_t>(stride)) {
        out_of_range(function, "stride", std::to_string(stride) + " does not fit in 32 bits");
    }
    return static_cast<int32_t>(stride);
}

// The kernel's element index: 32-bit row base plus row-relative index,
// wrapping modulo 2^32.
inline int32_t element_index(std::size_t line, int32_t stride, int32_t pos) {
    const auto base = static_cast<uint32_t>(static_cast<uint64_t>(line) *
                                            static_cast<uint32_t>(stride));
    return static_cast<int32_t>(base + static_cast<uint32_t>(pos));
}

constexpr const char *delay_names[4] = {"pos_m1", "pos_0", "pos_p1", "pos_p2"};

// Every check of delay_line but the index check: lengths, the 32-bit
// limits and the aliasing. Returns the stride as the kernel takes it.
template <std::integral S>
int32_t check_delay_shapes(std::span<const double> buffer,
                           const std::span<const int32_t> (&positions)[4],
                           std::span<const double> frac, std::span<double> out, S stride) {
    constexpr const char *f = "delay_line";
    const std::size_t n = frac.size();
    for (int k = 0; k < 4; ++k) same_length(f, delay_names[k], positions[k].size(), "frac", n);
    same_length(f, "out", out.size(), "frac", n);
    count(f, "frac", n);
    const int32_t s = stride32(f, stride);
    no_overlap(f, "out", out, "buffer", buffer);
    no_overlap(f, "out", out, "frac", frac);
    for (int k = 0; k < 4; ++k) no_overlap(f, "out", out, delay_names[k], positions[k]);
    return s;
}

[[noreturn]] inline void outside_buffer(int k, std::size_t line, int32_t pos, int64_t at,
                                        std::size_t size) {
    throw index_error("delay_line", std::string(delay_names[k]) + "[" + std::to_string(line) + "]",
                      "= " + std::to_string(pos) + " reads element " + std::to_string(at) +
                          " of the buffer for line " + std::to_string(line) + ", outside its " +
                          std::to_string(size) + " elements");
}

// Throws at the first element lines [line0, line0 + count) read outside the
// buffer, in line and stencil order (read[k]: array k's index of line0);
// returns if none does (another thread changed them).
inline void throw_first_outside(std::size_t size, const int32_t *const (&read)[4],
                                int32_t stride, std::size_t line0, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        for (int k = 0; k < 4; ++k) {
            const int32_t pos = read[k][j];
            const int32_t at = element_index(line0 + j, stride, pos);
            if (at < 0 || static_cast<uint64_t>(at) >= size) {
                outside_buffer(k, line0 + j, pos, at, size);
            }
        }
    }
}

// Every element the kernel reads lies inside the buffer. Read as unsigned,
// the kernel's index lies inside exactly when it is below min(size, 2^31):
// one pass without branches (which vectorises) finds that, and only a call
// that reads outside goes through the lines again to name the first.
inline void check_delay_indices(std::size_t size, const int32_t *const (&pos)[4], int32_t stride,
                                std::size_t n) {
    const auto s = static_cast<uint32_t>(stride);
    const auto limit = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{1} << 31));
    uint32_t outside = 0, base = 0;  // line * stride modulo 2^32
    for (std::size_t line = 0; line < n; ++line, base += s) {
        for (int k = 0; k < 4; ++k) {
            outside |= static_cast<uint32_t>(base + static_cast<uint32_t>(pos[k][line]) >= limit);
        }
    }
    if (outside != 0) throw_first_outside(size, pos, stride, 0, n);
}

// The lengths and the 32-bit limit of calculate_g; returns n.
inline int32_t check_g_shapes(std::span<const double> a,
                              const std::span<const double> (&rest)[6], std::span<double> g) {
    constexpr const char *names[6] = {"b", "c", "d", "e", "f", "h"};
    const std::size_t n = a.size();
    for (int k = 0; k < 6; ++k) same_length("calculate_g", names[k], rest[k].size(), "a", n);
    same_length("calculate_g", "g", g.size(), "a", n);
    return count("calculate_g", "a", n);
}

// What the library's solve writes to every element of x when it cannot
// allocate its scratch of n doubles.
inline constexpr uint64_t failed_scratch_bits = 0x7ff8000000000000;

// x holds nothing but that NaN: a failed scratch, or (rarely) a solution
// that is genuinely all NaN. Looks at x[0] alone in the usual case.
inline bool maybe_failed_scratch(const double *x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        if (bits != failed_scratch_bits) return false;
    }
    return n > 0;
}

// Allocates (volatile: kept) and frees the library's scratch for n rows:
// std::bad_alloc if that fails now.
inline void probe_scratch(std::size_t n) {
    void *volatile p = std::malloc(n * sizeof(double));
    if (p == nullptr) throw std::bad_alloc();
    std::free(p);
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
    fn = detail::function(f, fn);
    if (n == 0) return;
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    fn(&m, rhs.data(), x.data(), count);
    // All that NaN: std::bad_alloc if the scratch cannot be had now; else
    // solved once more, unless in place (rhs is overwritten: x stays).
    if (detail::maybe_failed_scratch(x.data(), n)) {
        detail::probe_scratch(n);
        if (rhs.data() != x.data()) fn(&m, rhs.data(), x.data(), count);
    }
}

// Reads n = frac.size() delay lines; row i of buffer starts at i * stride.
// Throws numkern::limit_error if stride does not fit in 32 bits and
// numkern::index_error if any element the kernel would read lies outside
// buffer. out may not overlap any input.
//
// The indices are checked and then read again by the kernel: a host whose
// index arrays another thread may rewrite passes a private copy.
template <std::integral S>
void delay_line(std::span<const double> buffer, std::span<const int32_t> pos_m1,
                std::span<const int32_t> pos_0, std::span<const int32_t> pos_p1,
                std::span<const int32_t> pos_p2, std::span<const double> frac,
                std::span<double> out, S stride, delay_line_fn fn = &::delay_line) {
    const std::span<const int32_t> positions[4] = {pos_m1, pos_0, pos_p1, pos_p2};
    const int32_t s = detail::check_delay_shapes(buffer, positions, frac, out, stride);
    fn = detail::function("delay_line", fn);
    const std::size_t n = frac.size();
    if (n == 0) return;
    const int32_t *pos[4] = {pos_m1.data(), pos_0.data(), pos_p1.data(), pos_p2.data()};
    detail::check_delay_indices(buffer.size(), pos, s, n);
    fn(buffer.data(), pos[0], pos[1], pos[2], pos[3], frac.data(), out.data(), s,
       static_cast<int32_t>(n));
}

// g[0] = s * a[0]; g[i] = ((e*f) + b) * (h*h) + ((c*d) * a) for i >= 1, with
// n = a.size(). g may overlap any input: elements are then computed one at
// a time in increasing order, each from the inputs as they stand.
inline void calculate_g(std::span<const double> a, std::span<const double> b,
                        std::span<const double> c, std::span<const double> d,
                        std::span<const double> e, std::span<const double> f,
                        std::span<const double> h, std::span<double> g, double s,
                        calculate_g_fn fn = &::calculate_g) {
    const int32_t count = detail::check_g_shapes(a, {b, c, d, e, f, h}, g);
    fn = detail::function("calculate_g", fn);
    if (count == 0) return;
    fn(a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), h.data(), g.data(), count, s);
}

}  // namespace numkern

#endif  // NUMKERN_HPP
