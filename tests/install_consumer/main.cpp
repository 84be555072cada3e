// Solves a 4x4 system through the installed C++ headers, in C++: one call,
// a batch on two threads, and the same batch in the lanes of numkern::batch;
// and a checked delay read on two threads, whose index check is numkern::batch's.
// This target asks for no language standard: numkern::numkern brings the
// C++20 that numkern.hpp needs.
#include <numkern.hpp>
#include <numkern_batch.hpp>
#include <numkern_lanes.hpp>

#include <cstdio>
#include <vector>

int main() {
    const std::vector<double> lower{0, 1, 1, 1}, diag{4, 4, 4, 4}, upper{1, 1, 1, 0};
    const std::vector<double> rhs{5, 6, 6, 5};
    std::vector<double> x(4);
    numkern::solve_tridiagonal(lower, diag, upper, rhs, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != 1.0) {
            std::printf("x[%zu] = %a, expected 1\n", i, x[i]);
            return 1;
        }
    }
    // The same system twice, as a batch with shared diagonals on two threads.
    const std::vector<double> two{5, 6, 6, 5, 5, 6, 6, 5};
    std::vector<double> xs(8);
    numkern::batch_options options;
    options.workers = {2};
    numkern::solve_tridiagonal_batch({lower.data(), 2, 4, 0}, {diag.data(), 2, 4, 0},
                                     {upper.data(), 2, 4, 0}, {two.data(), 2, 4, 4},
                                     {xs.data(), 2, 4, 4}, options);
    for (double v : xs) {
        if (v != 1.0) {
            std::printf("batch: %a, expected 1\n", v);
            return 1;
        }
    }
    std::vector<double> lanes(8);
    numkern::solve_tridiagonal_lanes({lower.data(), 2, 4, 0}, {diag.data(), 2, 4, 0},
                                     {upper.data(), 2, 4, 0}, {two.data(), 2, 4, 4},
                                     {lanes.data(), 2, 4, 4}, &::solve_tridiagonal);
    if (lanes != xs) {
        std::printf("lanes: not the batch's solution\n");
        return 1;
    }
    // Two lines, each reading element 1 of its row of 3 at fraction 0.
    const std::vector<double> buffer{0, 1, 2, 3, 4, 5}, frac{0, 0};
    const std::vector<int32_t> m1{0, 0}, p0{1, 1}, p1{2, 2}, p2{2, 2};
    std::vector<double> out(2);
    numkern::delay_line(buffer, m1, p0, p1, p2, frac, out, 3, numkern::workers{2});
    if (out[0] != 1.0 || out[1] != 4.0) {
        std::printf("delay_line: %a %a, expected 1 and 4\n", out[0], out[1]);
        return 1;
    }
    try {
        const std::vector<int32_t> outside{1, 3};  // line 1 reads element 6 of 6
        numkern::delay_line(buffer, m1, p0, p1, outside, frac, out, 3, numkern::workers{2});
        std::printf("delay_line: no index_error\n");
        return 1;
    } catch (const numkern::index_error &) {
    }
    std::printf("numkern.hpp solves 4x4: ok\n");
    return 0;
}
