// numkern_checks.hpp: the checks every plan of the batch layer shares:
// the stacks of a solve and its output, the finite scans, the row where an
// elimination failed, and the recheck of a failed scratch.
#ifndef NUMKERN_CHECKS_HPP
#define NUMKERN_CHECKS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "numkern.hpp"
#include "numkern_rows.hpp"

namespace numkern::detail {

// Why a solution may not go where it was asked to: it overlaps rhs without
// being rhs itself (a solve in place needs the same data, stride and step).
inline constexpr const char *overlaps_rhs =
    "overlaps rhs without being the same array; solve in place with x = rhs or use separate "
    "arrays";

// Systems of a part just solved whose x is all the NaN of a failed scratch
// (numkern.hpp): std::bad_alloc, or solved once more (unless in place).
inline void recheck_scratches(const rows<const double> &lower, const rows<const double> &diag,
                              const rows<const double> &upper, const rows<const double> &rhs,
                              const rows<double> &x, solve_tridiagonal_fn fn) {
    for (std::size_t k = 0; k < x.count; ++k) {
        bool failed = x.n > 0;
        for (std::size_t i = 0; failed && i < x.n; ++i) {
            uint64_t bits;
            std::memcpy(&bits, &x.at(k, i), sizeof bits);
            failed = bits == failed_scratch_bits;
        }
        if (!failed) continue;
        probe_scratch(x.n);
        if (rhs.row(k) != x.row(k)) {
            solve_rows_one_by_one(lower.part(k, 1), diag.part(k, 1), upper.part(k, 1),
                                  rhs.part(k, 1), x.part(k, 1), fn);
        }
    }
}

inline bool is_non_finite(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (static_cast<uint32_t>(bits >> 32) & 0x7ff00000u) == 0x7ff00000u;
}

// NaN and the infinities are the doubles whose exponent bits are all set.
// Adding one to the exponent field alone carries into the top bit exactly
// for those: the scans OR this over many elements and look at the top bit
// once. Integer operations only, so no host's floating-point settings
// (fast-math, traps, flush-to-zero) change what they find.
inline constexpr uint64_t kExponentBits = 0x7ff0000000000000ull;
inline constexpr uint64_t kExponentOne = 0x0010000000000000ull;
inline uint64_t non_finite_top_bit(uint64_t bits) { return (bits & kExponentBits) + kExponentOne; }

inline bool all_finite(const double *p, std::size_t n) {
    uint64_t bad = 0;
    std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    // Eight elements a step in four vectors of two (one SSE2 register
    // each; wider vectors would go through the stack without AVX), each
    // OR-ed into its own accumulator, and one test at the end: the loop
    // runs at the speed of the loads.
    typedef uint64_t pair __attribute__((vector_size(2 * sizeof(uint64_t))));
    const pair bits = {kExponentBits, kExponentBits}, one = {kExponentOne, kExponentOne};
    pair acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
    for (; i + 8 <= n; i += 8) {
        pair a, b, c, d;
        std::memcpy(&a, p + i, sizeof a);
        std::memcpy(&b, p + i + 2, sizeof b);
        std::memcpy(&c, p + i + 4, sizeof c);
        std::memcpy(&d, p + i + 6, sizeof d);
        acc0 |= (a & bits) + one;
        acc1 |= (b & bits) + one;
        acc2 |= (c & bits) + one;
        acc3 |= (d & bits) + one;
    }
    const pair acc = (acc0 | acc1) | (acc2 | acc3);
    bad = acc[0] | acc[1];
#endif
    for (; i < n; ++i) {
        uint64_t b;
        std::memcpy(&b, p + i, sizeof b);
        bad |= non_finite_top_bit(b);
    }
    return (bad >> 63) == 0;
}

template <class T>
bool all_finite(const rows<T> &r, std::size_t k) {
    if (r.step == 1) return all_finite(r.row(k), r.n);
    uint64_t bad = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
        uint64_t b;
        std::memcpy(&b, &r.at(k, i), sizeof b);
        bad |= non_finite_top_bit(b);
    }
    return (bad >> 63) == 0;
}

// The first of systems [first, last) whose row holds a non-finite value,
// or `last`. A shared row (stride 0) is one row, looked at with system 0.
template <class T>
std::size_t first_non_finite(const rows<T> &r, std::size_t first, std::size_t last) {
    if (r.stride == 0) {
        return first == 0 && last > 0 && !all_finite(r, 0) ? 0 : last;
    }
    if (first >= last) return last;
    // Short rows cost a loop each: rows one after the other are looked at
    // as one run, interleaved ones a run per element, and only a block that
    // holds a non-finite value row by row.
    const std::size_t size = last - first;
    if (r.step == 1 && r.stride == static_cast<std::ptrdiff_t>(r.n)) {
        if (all_finite(r.row(first), size * r.n)) return last;
    } else if (r.stride == 1) {
        bool finite = true;
        for (std::size_t i = 0; i < r.n; ++i) finite &= all_finite(&r.at(first, i), size);
        if (finite) return last;
    }
    for (std::size_t k = first; k < last; ++k) {
        if (!all_finite(r, k)) return k;
    }
    return last;
}

// The first of systems [first, last) whose solution is not finite, or
// `last`. The back substitution computes x[i] = x[i] - x[i+1] * w[i] from
// row n-2 down to row 0, and a non-finite x[i+1] makes x[i] non-finite
// (inf * 0 is NaN, and inf - inf too): a solution is finite exactly when
// its x[0] is, so only element 0 of each row is looked at.
inline std::size_t first_non_finite_solution(const rows<double> &x, std::size_t first,
                                             std::size_t last) {
    if (first >= last) return last;
    if (x.stride == 1 && all_finite(x.row(first), last - first)) return last;
    for (std::size_t k = first; k < last; ++k) {
        if (is_non_finite(*x.row(k))) return k;
    }
    return last;
}

// The element of row k that is not finite, looking once more; r.n if none
// is any longer (another thread may write the caller's arrays during the
// call, so a second look is never trusted to find it).
template <class T>
std::size_t non_finite_element(const rows<T> &r, std::size_t k) {
    for (std::size_t i = 0; i < r.n; ++i) {
        if (is_non_finite(r.at(k, i))) return i;
    }
    return r.n;
}

// Input `name` holds a non-finite value in system k, at `element` (n when
// a second look no longer found it). `per_system`: the message names the
// system (a stack of more than one system whose rows are not all one
// shared row); the exception carries k in any case.
[[noreturn]] inline void non_finite_input(const char *name, bool per_system, std::size_t k,
                                          std::size_t element, std::size_t n) {
    const std::string system = per_system ? "system " + std::to_string(k) + ", " : "";
    const std::string where = element < n
                                  ? system + "element " + std::to_string(element)
                                  : system + "an element another thread has since changed";
    throw non_finite_error("solve_tridiagonal", name,
                           "holds a non-finite value (" + where +
                               "); pass check_finite=false to let it propagate",
                           k, element < n ? element : non_finite_error::npos);
}

[[noreturn]] inline void non_finite_input(const char *name, const rows<const double> &r,
                                          std::size_t k) {
    // The first pass saw a non-finite value in system k; look for it again
    // only inside the row: another thread may have put it back meanwhile.
    non_finite_input(name, r.count > 1 && r.stride != 0, k, non_finite_element(r, k), r.n);
}

// The first row of system k whose elimination goes non-finite (a zero
// pivot, or values that overflow), n if none; with rhs null, from the
// matrix alone (the pivots and the eliminated super-diagonal). Only names
// the row in a message: the solution always comes from the library.
inline std::size_t first_failing_row(const rows<const double> &lower,
                                     const rows<const double> &diag,
                                     const rows<const double> &upper,
                                     const rows<const double> *rhs, std::size_t k,
                                     std::size_t n) {
    double w = 0.0, x = 0.0;  // row 0 has no lower element: its pivot is diag[0]
    for (std::size_t i = 0; i < n; ++i) {
        const double l = i > 0 ? lower.at(k, i) : 0.0;
        const double p = diag.at(k, i) - w * l;
        const double m = 1.0 / p;
        w = upper.at(k, i) * m;
        if (rhs != nullptr) x = (rhs->at(k, i) - x * l) * m;
        if (p == 0.0 || !std::isfinite(w) || !std::isfinite(x)) return i;
    }
    return n;
}

// Whether system k of x was solved over its rhs (in place): the solution
// has replaced the values that would tell where the elimination failed.
inline bool solved_over(const rows<const double> &rhs, const rows<double> &x, std::size_t k) {
    return x.n > 0 && &rhs.at(k, 0) == &x.at(k, 0) && (rhs.step == x.step || x.n == 1);
}

// The reason given for a system solved in place whose matrix has no zero
// pivot: its rhs values overflowed, in a row that can no longer be told.
inline const char *overflow_in_place_text() {
    return "overflows: its values make the solution non-finite (solved in place, the rhs is "
           "no longer there to tell the row)";
}

// System k of the stacks has a non-finite solution: throws, naming it
// `reported_as` (its place in a larger batch). A system solved in place is
// named by its matrix alone: a zero pivot (or an eliminated super-diagonal
// that overflows) names its row; rhs values that overflowed name no row
// (row() is 0).
[[noreturn]] inline void singular_system(const rows<const double> &lower,
                                         const rows<const double> &diag,
                                         const rows<const double> &upper,
                                         const rows<const double> &rhs, const rows<double> &x,
                                         std::size_t k, std::size_t reported_as) {
    const bool in_place = solved_over(rhs, x, k);
    std::size_t row = first_failing_row(lower, diag, upper, in_place ? nullptr : &rhs, k, x.n);
    std::string why;
    if (row < x.n) {
        why = "is singular to elimination without pivoting at row " + std::to_string(row) +
              " (a zero pivot, or values that overflow)";
    } else if (in_place) {
        row = 0;
        why = overflow_in_place_text();
    } else {
        // A finite elimination: the back substitution overflowed. Looked for
        // again inside the row only, as another thread may have rewritten it.
        row = 0;
        while (row < x.n && std::isfinite(x.at(k, row))) ++row;
        if (row < x.n) {
            why = "overflows in the back substitution at row " + std::to_string(row);
        } else {
            row = 0;
            why = "overflows in the back substitution (the row is not known: another thread "
                  "has since rewritten the solution)";
        }
    }
    throw singular_error(reported_as, row, why + "; the solution is not finite");
}

[[noreturn]] inline void singular_system(const rows<const double> &lower,
                                         const rows<const double> &diag,
                                         const rows<const double> &upper,
                                         const rows<const double> &rhs, const rows<double> &x,
                                         std::size_t k) {
    singular_system(lower, diag, upper, rhs, x, k, k);
}

inline void check_workers(int count) {
    if (count < 1) {
        invalid("workers", "count",
                std::to_string(count) + " is not a number of threads (at least 1)");
    }
}

// A stack no address space could hold (a stride up to PTRDIFF_MIN) is
// refused before anything computes an address from it.
template <class T>
void require_fits_in_memory(const char *function, const char *name, const rows<T> &r) {
    if (!fits_in_memory(r)) {
        out_of_range(function, name,
                     "has a row stride of " + std::to_string(r.stride) + " for " +
                         std::to_string(r.count) +
                         " systems, more memory than an address space holds");
    }
}

// The four input stacks of a solve over x: each as long as x's systems and
// as many, within the 32-bit limit and an address space.
inline void check_solve_stacks(const char *function, const rows<const double> *const (&inputs)[4],
                               const char *const (&names)[4], const rows<double> &x) {
    for (int k = 0; k < 4; ++k) {
        same_length(function, names[k], inputs[k]->n, "x", x.n);
        if (inputs[k]->count != x.count) {
            invalid(function, names[k],
                    "has " + std::to_string(inputs[k]->count) + " systems, x has " +
                        std::to_string(x.count));
        }
    }
    count(function, "x", x.n);
    for (int k = 0; k < 4; ++k) require_fits_in_memory(function, names[k], *inputs[k]);
    require_fits_in_memory(function, "x", x);
}

// Whether two elements of the stack are one: a solve writes each once.
template <class T>
bool elements_overlap(const rows<T> &r) {
    if (r.step == 1) return r.count > 1 && magnitude(r.stride) < r.n;
    return !distinct_elements(r);
}

// Refuses an output stack whose elements overlap each other.
inline void check_distinct_output(const char *function, const char *name, const rows<double> &x) {
    if (!elements_overlap(x)) return;
    if (x.step == 1) {
        invalid(function, name, "has rows that overlap each other (row stride " +
                                    std::to_string(x.stride) + " for rows of " +
                                    std::to_string(x.n) + ")");
    }
    invalid(function, name, "has elements that overlap each other (row stride " +
                                std::to_string(x.stride) + ", element step " +
                                std::to_string(x.step) + ", " + std::to_string(x.count) +
                                " rows of " + std::to_string(x.n) + ")");
}

}  // namespace numkern::detail

#endif  // NUMKERN_CHECKS_HPP
