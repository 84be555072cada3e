// A bounded soak: a million calls of random sizes from 16 threads, each
// result checked against the single-thread result, and resident memory not
// growing (the solver's scratch is released on every call).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

#include <unistd.h>

#include "numkern.h"
#include "test_support.h"

namespace {

enum class Kernel { solve_tridiagonal, delay_line, calculate_g };
constexpr Kernel kKernels[] = {Kernel::solve_tridiagonal, Kernel::delay_line,
                               Kernel::calculate_g};

// One prepared call with its answer. run() is const and writes only to the caller's out, so the
// threads can share the same cases without a lock.
struct Case {
    Kernel kernel;
    int32_t n;
    std::vector<std::vector<double>> in;  // the kernel's real inputs
    std::vector<int32_t> m1, p0, p1, p2;
    std::vector<double> expected;

    // Writes through out.data() and never resizes, so out must already hold at least n elements.
    void run(std::vector<double> &out) const {
        switch (kernel) {
        case Kernel::solve_tridiagonal: {
            const tridiagonal_matrix m{in[0].data(), in[1].data(), in[2].data()};
            solve_tridiagonal(&m, in[3].data(), out.data(), n);
            break;
        }
        case Kernel::delay_line:
            // The 8 is the row width: in[0] holds n * 8 values, and the four position arrays hold
            // indices below 8, one per row.
            delay_line(in[0].data(), m1.data(), p0.data(), p1.data(), p2.data(), in[1].data(),
                       out.data(), 8, n);
            break;
        case Kernel::calculate_g:
            calculate_g(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                        in[5].data(), in[6].data(), out.data(), n, 0.5);
            break;
        }
    }
};

std::vector<Case> make_cases() {
    nktest::Rng rng(1234567);
    std::vector<Case> cases;
    // The kernels take turns by k % 3, so 96 cases give 32 of each, and the fixed seed gives the
    // same cases on every run.
    for (std::size_t k = 0; k < 96; ++k) {
        Case c{kKernels[k % std::size(kKernels)], static_cast<int32_t>(1 + rng.below(200)),
               {}, {}, {}, {}, {}, {}};
        const auto n = static_cast<std::size_t>(c.n);
        switch (c.kernel) {
        case Kernel::solve_tridiagonal:
            c.in = {rng.wide(n), rng.wide(n), rng.wide(n), rng.wide(n)};
            for (double &d : c.in[1]) d = 9.0 + d;
            break;
        case Kernel::delay_line:
            c.in = {rng.wide(n * 8), std::vector<double>(n)};
            for (double &t : c.in[1]) t = rng.unit();
            for (auto *pos : {&c.m1, &c.p0, &c.p1, &c.p2}) {
                for (std::size_t i = 0; i < n; ++i) pos->push_back(static_cast<int32_t>(rng.below(8)));
            }
            break;
        case Kernel::calculate_g:
            for (int j = 0; j < 7; ++j) c.in.push_back(rng.wide(n));
            break;
        }
        // Sized before the run, which does not grow it. The reference result is computed here on
        // one thread, before any worker starts.
        c.expected.resize(n);
        c.run(c.expected);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Resident memory from /proc/self/statm, which counts pages: 4 KiB on
// x86-64, often 16 or 64 KiB on aarch64.
long resident_kib() {
    long pages_total = 0, pages_resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    // Converts pages to KiB: with 4096-byte pages the factor is 4, so 500 pages give 2000. The
    // result is 0 if the file could not be opened or parsed.
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Soak, MillionCallsFromSixteenThreads) {
    const std::vector<Case> cases = make_cases();
    constexpr int kThreads = 16;
    constexpr long kCalls = 1000000, kWarmup = 2000;
    std::atomic<long> mismatches{0}, done{0};
    std::atomic<int> warmed{0};
    std::atomic<bool> measured{false};
    long before = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A separate generator per thread, seeded 1 to 16, needs no locking and makes each
            // thread's sequence of cases repeatable.
            nktest::Rng rng(static_cast<uint64_t>(t) + 1);
            // Room for the longest case, 200 elements. It is reused by every call, so the loop
            // itself allocates no output.
            std::vector<double> out(256);
            const auto call = [&] {
                const Case &c = cases[rng.below(static_cast<uint32_t>(cases.size()))];
                c.run(out);
                // Only the first n elements belong to this case; those beyond may be left from a
                // longer one.
                for (int32_t i = 0; i < c.n; ++i) {
                    if (!nktest::same(c.expected[static_cast<std::size_t>(i)],
                                      out[static_cast<std::size_t>(i)])) {
                        // Counts calls, not elements: the loop stops at the first difference.
                        // Warm-up calls count here too, though not in done.
                        ++mismatches;
                        break;
                    }
                }
            };
            for (long k = 0; k < kWarmup; ++k) call();
            // Reports the warm-up finished, then waits, so that no kernel is running while the
            // main thread takes the baseline.
            ++warmed;
            while (!measured.load()) std::this_thread::yield();
            // 1000000 / 16 is exactly 62500. A thread count that does not divide kCalls would
            // leave done short of it and fail the check below.
            for (long k = 0; k < kCalls / kThreads; ++k) call();
            done += kCalls / kThreads;
        });
    }
    while (warmed.load() < kThreads) std::this_thread::yield();
    before = resident_kib();
    // Releases the workers, so it must come after the baseline is read.
    measured = true;
    for (auto &th : threads) th.join();
    const long after = resident_kib();

    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(kCalls, done.load());
#if defined(__SANITIZE_ADDRESS__)
    // ASan holds freed memory in quarantine, so resident memory grows by
    // design; its leak checker looks for leaks at exit instead.
    (void)before, (void)after;
#else
    // A leaked scratch array per solve would add hundreds of megabytes.
    EXPECT_LT(after - before, 16 * 1024) << "resident memory grew from " << before << " KiB to "
                                         << after << " KiB";
#endif
}

}  // namespace
