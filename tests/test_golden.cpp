// Every kernel against golden vectors computed independently in Python
// (tests/golden/make_golden.py), bit for bit. A fused multiply-add, a
// reordered sum, a direct quotient or 1/6 in place of K changes these bits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "numkern.h"
#include "test_support.h"

namespace {

// Each case block of the golden file becomes one of these: load_golden fills it, golden() keeps
// the parsed list for the whole run, and cases_of hands the tests pointers to the cases of one
// kernel. Scalars written as key=value go to params, number lines go to reals or ints under their
// first word. The accessors use at(), so a misspelt or absent key throws std::out_of_range instead
// of quietly yielding an empty array.
struct GoldenCase {
    std::string kernel;
    std::string name;
    std::map<std::string, long> params;
    std::map<std::string, std::vector<double>> reals;
    std::map<std::string, std::vector<int32_t>> ints;

    long param(const std::string &key) const { return params.at(key); }
    const std::vector<double> &real(const std::string &key) const { return reals.at(key); }
    const std::vector<int32_t> &integers(const std::string &key) const { return ints.at(key); }
};

// A token such as nan:7ff8000000000001 carries its bits in hexadecimal after the four-character
// prefix, because strtod would not reliably keep a NaN's sign and payload. Other tokens go to
// strtod, which also reads hexadecimal floats and infinities.
double parse_double(const std::string &token) {
    if (token.rfind("nan:", 0) == 0) {
        return nktest::from_bits(std::strtoull(token.c_str() + 4, nullptr, 16));
    }
    return std::strtod(token.c_str(), nullptr);
}

// A file that cannot be opened gives an empty list, not an error; FileHoldsEveryKernel is the test
// that notices. Number lines before the first case are skipped, and a repeated name within a case
// appends to the same array. A name with no values after it creates no entry, so looking it up
// later throws.
std::vector<GoldenCase> load_golden() {
    std::ifstream in(NUMKERN_GOLDEN_FILE);
    std::vector<GoldenCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (head == "case") {
            cases.emplace_back();
            words >> cases.back().kernel >> cases.back().name;
            for (std::string kv; words >> kv;) {
                // The text n=8 splits at index 1 into key n and value 8. A word without an equals
                // sign makes stol parse the whole word, which throws if it does not start with a
                // number.
                const auto eq = kv.find('=');
                cases.back().params[kv.substr(0, eq)] = std::stol(kv.substr(eq + 1));
            }
        } else if (head != "end" && !cases.empty()) {
            // Names starting with pos_ hold the 32-bit index arrays; anything else is read as
            // doubles.
            const bool integral = head.rfind("pos_", 0) == 0;
            for (std::string token; words >> token;) {
                if (integral) {
                    cases.back().ints[head].push_back(
                        static_cast<int32_t>(std::stol(token)));
                } else {
                    cases.back().reals[head].push_back(parse_double(token));
                }
            }
        }
    }
    return cases;
}

const std::vector<GoldenCase> &golden() {
    // The local static is filled on the first call and lives to the end of the program, which
    // keeps the pointers returned by cases_of valid.
    static const std::vector<GoldenCase> cases = load_golden();
    return cases;
}

// An unknown kernel name gives an empty list, and a loop over it would pass without testing
// anything.
std::vector<const GoldenCase *> cases_of(const std::string &kernel) {
    std::vector<const GoldenCase *> picked;
    for (const GoldenCase &c : golden()) {
        if (c.kernel == kernel) picked.push_back(&c);
    }
    return picked;
}

// The output array plus one trailing sentinel that must survive the call.
std::vector<double> output_with_sentinel(std::size_t n) {
    // The whole array starts as the sentinel, not just the extra element, so an element the kernel
    // forgets to write does not look like a plausible zero.
    return std::vector<double>(n + 1, nktest::sentinel());
}

void expect_sentinel_kept(const std::vector<double> &out) {
    // Comparing bits keeps this check exact even for a value that does not equal itself, such as a
    // NaN.
    EXPECT_EQ(nktest::bits(out.back()), nktest::bits(nktest::sentinel()))
        << "the element past the end of the output was written";
}

// The parameter is a copy, so the caller's array keeps its extra element.
std::vector<double> without_sentinel(std::vector<double> out) {
    out.pop_back();
    return out;
}

// The lower bounds stop the loops below from passing on an absent, empty or truncated file.
TEST(Golden, FileHoldsEveryKernel) {
    EXPECT_GE(cases_of("solve_tridiagonal").size(), 5u) << NUMKERN_GOLDEN_FILE;
    EXPECT_GE(cases_of("delay_line").size(), 5u) << NUMKERN_GOLDEN_FILE;
    EXPECT_GE(cases_of("calculate_g").size(), 5u) << NUMKERN_GOLDEN_FILE;
}

// Every bit kept, NaN payloads included.
bool same_bytes(const std::vector<double> &before, const std::vector<double> &after) {
    // The sizes are compared first so that memcmp cannot read past the shorter array. Unlike ==,
    // it tells 0.0 from -0.0 and accepts a NaN with identical bits.
    return before.size() == after.size() &&
           std::memcmp(before.data(), after.data(), before.size() * sizeof(double)) == 0;
}

TEST(Golden, SolveTridiagonal) {
    for (const GoldenCase *c : cases_of("solve_tridiagonal")) {
        SCOPED_TRACE(c->name);
        const auto n = static_cast<int32_t>(c->param("n"));
        // Plain auto drops the reference and makes copies here. The kernel works on the copies,
        // which leaves the parsed case untouched for the input comparison at the end.
        const auto lower = c->real("lower"), diag = c->real("diag"),
                   upper = c->real("upper"), rhs = c->real("rhs");
        const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};

        auto x = output_with_sentinel(static_cast<std::size_t>(n));
        solve_tridiagonal(&m, rhs.data(), x.data(), n);
        expect_sentinel_kept(x);
        EXPECT_SAME_ARRAYS(c->real("x"), without_sentinel(x));

        // In place: the right-hand side is replaced by the same solution.
        auto in_place = rhs;
        // The same pointer serves as input and output, so the kernel must read each right-hand
        // side element before overwriting it.
        solve_tridiagonal(&m, in_place.data(), in_place.data(), n);
        EXPECT_SAME_ARRAYS(c->real("x"), in_place);

        // Inputs keep every bit (NaN payloads included).
        EXPECT_TRUE(same_bytes(c->real("lower"), lower)) << "lower";
        EXPECT_TRUE(same_bytes(c->real("diag"), diag)) << "diag";
        EXPECT_TRUE(same_bytes(c->real("upper"), upper)) << "upper";
        EXPECT_TRUE(same_bytes(c->real("rhs"), rhs)) << "rhs";
    }
}

TEST(Golden, DelayLine) {
    for (const GoldenCase *c : cases_of("delay_line")) {
        SCOPED_TRACE(c->name);
        const auto n = static_cast<int32_t>(c->param("n"));
        const auto stride = static_cast<int32_t>(c->param("stride"));
        // A copy again, so that a write by the kernel shows up as a difference from the parsed
        // case.
        const auto buffer = c->real("buffer");
        auto out = output_with_sentinel(static_cast<std::size_t>(n));
        delay_line(buffer.data(), c->integers("pos_m1").data(), c->integers("pos_0").data(),
                   c->integers("pos_p1").data(), c->integers("pos_p2").data(),
                   c->real("frac").data(), out.data(), stride, n);
        expect_sentinel_kept(out);
        EXPECT_SAME_ARRAYS(c->real("out"), without_sentinel(out));
        EXPECT_TRUE(same_bytes(c->real("buffer"), buffer)) << "buffer";
    }
}

TEST(Golden, CalculateG) {
    for (const GoldenCase *c : cases_of("calculate_g")) {
        SCOPED_TRACE(c->name);
        const auto n = static_cast<int32_t>(c->param("n"));
        auto g = output_with_sentinel(static_cast<std::size_t>(n));
        // The scalar s is stored as a one-element array because params holds only integers.
        calculate_g(c->real("a").data(), c->real("b").data(), c->real("c").data(),
                    c->real("d").data(), c->real("e").data(), c->real("f").data(),
                    c->real("h").data(), g.data(), n, c->real("s")[0]);
        expect_sentinel_kept(g);
        EXPECT_SAME_ARRAYS(c->real("g"), without_sentinel(g));
    }
}

}  // namespace
