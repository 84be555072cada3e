// Many threads calling every kernel at once, each on its own output and
// all on shared read-only inputs, must get the single-thread bits.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "numkern.h"
#include "test_support.h"

namespace {

struct Inputs {
    static constexpr int32_t n = 2048;
    std::vector<double> lower, diag, upper, rhs, buffer, frac;
    std::vector<int32_t> m1, p0, p1, p2;
    std::array<std::vector<double>, 7> g_in;

    explicit Inputs(nktest::Rng &rng)
        : lower(rng.wide(n)), diag(n), upper(rng.wide(n)), rhs(rng.wide(n)),
          buffer(rng.wide(16 * n)), frac(n), m1(n), p0(n), p1(n), p2(n) {
        for (std::size_t i = 0; i < diag.size(); ++i) {
            diag[i] = 9.0 + rng.unit();
            frac[i] = rng.unit();
            const auto start = static_cast<int32_t>(rng.below(13));
            m1[i] = start, p0[i] = start + 1, p1[i] = start + 2, p2[i] = start + 3;
        }
        for (auto &v : g_in) v = rng.wide(n);
    }
};

struct Outputs {
    std::vector<double> x, out, g;
};

Outputs run_all(const Inputs &in) {
    Outputs o{std::vector<double>(Inputs::n), std::vector<double>(Inputs::n),
              std::vector<double>(Inputs::n)};
    const tridiagonal_matrix m{in.lower.data(), in.diag.data(), in.upper.data()};
    solve_tridiagonal(&m, in.rhs.data(), o.x.data(), Inputs::n);
    delay_line(in.buffer.data(), in.m1.data(), in.p0.data(), in.p1.data(), in.p2.data(),
               in.frac.data(), o.out.data(), 16, Inputs::n);
    calculate_g(in.g_in[0].data(), in.g_in[1].data(), in.g_in[2].data(), in.g_in[3].data(),
                in.g_in[4].data(), in.g_in[5].data(), in.g_in[6].data(), o.g.data(), Inputs::n,
                0.75);
    return o;
}

TEST(Concurrency, ThreadsAgreeWithOneThread) {
    nktest::Rng rng(99);
    const Inputs shared(rng);
    const Outputs expected = run_all(shared);

    constexpr int kThreads = 16, kRounds = 50;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const Outputs got = run_all(shared);
                for (std::size_t i = 0; i < got.x.size(); ++i) {
                    mismatches[static_cast<std::size_t>(t)] +=
                        !nktest::same(expected.x[i], got.x[i]) +
                        !nktest::same(expected.out[i], got.out[i]) +
                        !nktest::same(expected.g[i], got.g[i]);
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, mismatches[static_cast<std::size_t>(t)]) << t;
}

}  // namespace
