// Many threads calling every kernel at once, each on its own output and
// all on shared read-only inputs, must get the single-thread bits.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "numkern.h"
#include "numkern_batch.hpp"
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

// Rewrites v between two values until stop, with stores the thread
// sanitizer does not see: the race with the calls' reads is the point of
// the test, and what it checks is everything else (the pool's hand-offs,
// the calls' own memory) while one goes on.
#if defined(__GNUC__)
__attribute__((no_sanitize("thread")))
#endif
void rewrite_until(std::vector<double> &v, const std::atomic<bool> &stop,
                   std::atomic<long> &rounds) {
    volatile double *p = v.data();
    for (long r = 0; !stop.load(std::memory_order_relaxed); ++r) {
        for (std::size_t i = 0; i < v.size(); ++i) p[i] = static_cast<double>(r & 1);
        rounds.fetch_add(1, std::memory_order_relaxed);
    }
}

TEST(Concurrency, InputsRewrittenDuringSplitCalls) {
    // The host's calls on several workers while another thread rewrites
    // their inputs' values: each call runs to the end on the memory it was
    // given (the delay indices, checked once, stay as they are).
    constexpr std::size_t n = 1 << 16, length = 8;
    std::vector<double> buffer(n * length), frac(n, 0.5), a(n, 1.0), out(n), g(n);
    std::vector<int32_t> pos(n, 3);
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread writers[] = {std::thread([&] { rewrite_until(buffer, stop, rounds); }),
                             std::thread([&] { rewrite_until(frac, stop, rounds); }),
                             std::thread([&] { rewrite_until(a, stop, rounds); })};
    const auto read = numkern::plan_delay_line(buffer, pos, pos, pos, pos, frac, out,
                                               int32_t{length}, numkern::workers{4});
    const auto compute = numkern::plan_calculate_g(a, a, a, a, a, a, a, g, numkern::workers{4});
    while (rounds.load() < 3) std::this_thread::yield();
    for (int r = 0; r < 50; ++r) {
        read.run();
        compute.run(2.0);
    }
    stop = true;
    for (auto &w : writers) w.join();
    // Every value came from one of the two the writers wrote: 0 or 1 in the
    // buffer and frac, 0 or 1 in a.
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(std::isfinite(out[i])) << i;
        EXPECT_TRUE(std::isfinite(g[i])) << i;
    }
}

}  // namespace
