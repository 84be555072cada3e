// The host's thread pool: many callers at once, calls made from inside a
// piece, worker counts far above the CPUs, and fork(). Every piece runs
// exactly once, and a split call keeps the bits of one call.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "numkern.h"
#include "numkern_batch.hpp"
#include "numkern_pool.hpp"
#include "test_support.h"

#if defined(__SANITIZE_THREAD__)
#define NUMKERN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUMKERN_TSAN 1
#endif
#endif

namespace {

// Runs `pieces` pieces on `threads` workers; each piece counts its runs.
// Returns whether every piece ran exactly once.
bool each_piece_once(std::size_t pieces, int threads) {
    std::vector<std::atomic<int>> runs(pieces);
    numkern::detail::run_pieces(pieces, threads, [&](std::size_t i) { ++runs[i]; });
    for (const auto &r : runs) {
        if (r.load() != 1) return false;
    }
    return true;
}

// calculate_g on 200,000 elements (several pieces of g_tuning.min_piece).
struct GCase {
    static constexpr std::size_t n = 200000;
    std::array<std::vector<double>, 7> in;
    explicit GCase(uint64_t seed) {
        nktest::Rng rng(seed);
        for (auto &v : in) v = rng.wide(n);
    }
    std::vector<double> run(int workers) const {
        std::vector<double> g(n);
        numkern::calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6], g, 0.75,
                             numkern::workers{workers});
        return g;
    }
};

// The CPUs this process may run on, as the pool should count them.
std::size_t usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

TEST(Pool, ManyCallersWithMixedWorkerCounts) {
    const GCase g(11);
    const std::vector<double> expected = g.run(1);
    const int counts[] = {2, 3, 5, 8, 1000};
    std::atomic<int> failures{0};
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < results.size(); ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int w = counts[(t + static_cast<std::size_t>(round)) % std::size(counts)];
                if (!each_piece_once(3 + t + static_cast<std::size_t>(round) % 7, w)) ++failures;
            }
            results[t] = g.run(counts[t % std::size(counts)]);
        });
    }
    for (auto &c : callers) c.join();
    EXPECT_EQ(0, failures.load()) << "a piece ran twice or not at all";
    for (std::size_t t = 0; t < results.size(); ++t) {
        SCOPED_TRACE("caller " + std::to_string(t));
        EXPECT_SAME_ARRAYS(expected, results[t]);
    }
}

TEST(Pool, CallsFromInsidePiecesFinish) {
    // Three levels, each asking for more workers than the pool has free:
    // an inner call finds its helpers busy and does its own work.
    std::atomic<int> leaves{0};
    numkern::detail::run_pieces(6, 6, [&](std::size_t) {
        numkern::detail::run_pieces(5, 8, [&](std::size_t) {
            numkern::detail::run_pieces(4, 1000, [&](std::size_t) { ++leaves; });
        });
    });
    EXPECT_EQ(6 * 5 * 4, leaves.load());
    // A kernel split over workers, from inside a piece, keeps its bits.
    const GCase g(12);
    const std::vector<double> expected = g.run(1);
    std::vector<std::vector<double>> inner(4);
    numkern::detail::run_pieces(4, 4, [&](std::size_t i) { inner[i] = g.run(4); });
    for (const auto &r : inner) EXPECT_SAME_ARRAYS(expected, r);
}

TEST(Pool, ErrorComesAfterEveryPieceEnded) {
    std::atomic<int> ended{0};
    try {
        numkern::detail::run_pieces(16, 8, [&](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 4)));
            ++ended;
            if (i % 5 == 1) throw std::runtime_error("piece " + std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &) {
        EXPECT_EQ(16, ended.load());
    }
}

TEST(Pool, NoMoreHelpersThanCpus) {
    EXPECT_TRUE(each_piece_once(1000, 1000));
    const std::size_t cpus = usable_cpus();
    ASSERT_GT(cpus, 0u);
    EXPECT_EQ(cpus - 1, numkern::detail::pool_helper_limit());
    EXPECT_LE(numkern::detail::pool_helpers(), cpus - 1);
}

// Waits up to ten seconds for every helper to be asleep: a helper spins for
// two milliseconds of the time it ran, which on a loaded machine, given a
// CPU now and then, may take far longer than that.
bool all_asleep_soon() {
    for (int i = 0; i < 2000; ++i) {
        if (numkern::detail::pool_helpers_asleep() == numkern::detail::pool_helpers()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Pool, IdleHelpersSleepAndCallsWakeThem) {
    // Helpers watch for the next call two milliseconds at most, then sleep; a
    // call then wakes the ones it offers pieces to, which take them. Pieces
    // long enough for a woken helper to start show on several threads.
    ASSERT_TRUE(each_piece_once(64, 8));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(all_asleep_soon()) << "helpers still watching for work long after the last call";
        std::array<std::thread::id, 4> ran;
        numkern::detail::run_pieces(ran.size(), 4, [&](std::size_t i) {
            ran[i] = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        int others = 0;
        for (const auto &id : ran) others += id != std::this_thread::get_id() ? 1 : 0;
        EXPECT_GT(others, 0) << "no sleeping helper woke for its piece";
    }
}

#if defined(__linux__) && !defined(NUMKERN_TSAN)
// ThreadSanitizer stops a child of a multi-threaded process that starts
// threads, so these run in the other builds only.

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Runs child() in a fork()ed child and expects it to exit 0 within a minute.
template <class Child>
void in_child(Child child) {
#if defined(NUMKERN_TEST_UNDER_EMULATOR)
    GTEST_SKIP() << "fork() of a multi-threaded process under qemu-user";
#endif
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) _exit(child() ? 0 : 1);
    int status = 0;
    for (int waited = 0; waited < 6000; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child's multi-worker call did not finish: its pool hangs";
}

TEST(Pool, ForkedChildGetsAPoolOfItsOwn) {
    const GCase g(13);
    const std::vector<double> expected = g.run(1);
    ASSERT_TRUE(each_piece_once(8, 8));  // the parent's helpers started, now watching
    in_child([&] { return each_piece_once(8, 8) && same_bits(g.run(4), expected); });

    // A fork while every helper sleeps, waiting on its condition variable.
    ASSERT_TRUE(all_asleep_soon());
    in_child([&] { return each_piece_once(8, 8) && same_bits(g.run(4), expected); });

    // A fork while another thread is in the middle of split calls.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) each_piece_once(64, 8);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    in_child([&] { return each_piece_once(8, 8) && same_bits(g.run(4), expected); });
    stop = true;
    busy.join();
}

TEST(Pool, CallsTooSmallToGainStartNoHelper) {
    // In a child whose pool has started nothing: calls just below twice
    // each kernel's smallest piece, with 8 workers, run on the caller.
    in_child([] {
        const std::size_t systems = 8, rows = 2 * numkern::solve_tuning.min_piece / systems - 1;
        const std::vector<double> lower(systems * rows, 1.0), diag(systems * rows, 4.0);
        std::vector<double> x(systems * rows);
        const auto r = static_cast<std::ptrdiff_t>(rows);
        numkern::batch_options options;
        options.workers = {8};
        numkern::solve_tridiagonal_batch({lower.data(), systems, rows, r},
                                         {diag.data(), systems, rows, r},
                                         {lower.data(), systems, rows, r},
                                         {lower.data(), systems, rows, r},
                                         {x.data(), systems, rows, r}, options);
        const std::size_t lines = 2 * numkern::delay_tuning.min_piece - 1, length = 6;
        const std::vector<double> buffer(lines * length, 1.0), frac(lines, 0.5);
        const std::vector<int32_t> m1(lines, 0), p0(lines, 1), p1(lines, 2), p2(lines, 3);
        std::vector<double> out(lines);
        numkern::delay_line(buffer, m1, p0, p1, p2, frac, out, length, numkern::workers{8});
        const std::size_t n = 2 * numkern::g_tuning.min_piece - 1;
        const std::vector<double> in(n, 1.0);
        std::vector<double> g(n);
        numkern::calculate_g(in, in, in, in, in, in, in, g, 2.0, numkern::workers{8});
        return numkern::detail::pool_helpers() == 0 && g[n - 1] == 3.0 && out[lines - 1] == 1.0;
    });
}

// A call whose threads' shares stream from memory is cut into up to four
// pieces a thread, taken in turn by the threads free first; the bits stay
// those of one call.
TEST(Pool, SharesThatStreamFromMemoryAreCutFiner) {
    using numkern::detail::piece_count;
    constexpr std::size_t share = numkern::detail::streamed_share, item = 64;
    struct Row {
        int threads;
        std::size_t items, at_least, item_bytes, pieces;
    };
    const Row rows[] = {
        {8, 8 * share / item, 8192, item, 8},       // shares at the bound: one piece each
        {8, 8 * share / item + 8, 8192, item, 16},  // just above: pieces of half a share
        {8, 64 * share / item, 8192, item, 32},     // far above: four a thread at most
        {2, 3 * share / item, 8192, item, 6},
        {8, 64 * share / item, 8192, 0, 8},         // kernels without item bytes
        {8, 8 * 8192 - 1, 8192, item, 7},           // fewer pieces than threads: unchanged
        {1, 64 * share / item, 8192, item, 1},
        // Pieces never below the smallest piece (half a share would give 8).
        {2, 4 * share + 2, share, 1, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads, " + std::to_string(r.items) + " items");
        EXPECT_EQ(r.pieces, piece_count(r.threads, r.items, r.at_least, r.item_bytes));
    }

    // calculate_g over shares of more than 16 MiB: more pieces than
    // workers, each element as one call gives it.
    const std::size_t n = 3 * share / numkern::g_tuning.item_bytes + 4096;
    nktest::Rng rng(5);
    std::array<std::vector<double>, 7> in;
    for (auto &v : in) v = rng.wide(n);
    std::vector<double> expected(n), g(n);
    ::calculate_g(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(),
                  in[5].data(), in[6].data(), expected.data(), static_cast<int32_t>(n), 0.75);
    for (const int w : {2, 3}) {
        SCOPED_TRACE(std::to_string(w) + " workers");
        std::fill(g.begin(), g.end(), 0.0);
        const numkern::g_plan plan = numkern::plan_calculate_g(
            in[0], in[1], in[2], in[3], in[4], in[5], in[6], g, numkern::workers{w});
        EXPECT_GT(plan.pieces, static_cast<std::size_t>(w));
        plan.run(0.75);
        EXPECT_SAME_ARRAYS(expected, g);
    }
}

TEST(Pool, HelpersFollowTheAffinityMask) {
    // A child limited to two CPUs starts one helper, however many workers
    // it asks for.
    if (usable_cpus() < 2) GTEST_SKIP() << "needs two CPUs";
    in_child([] {
        cpu_set_t mine, two;
        CPU_ZERO(&two);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), ++kept;
        }
        if (sched_setaffinity(0, sizeof two, &two) != 0) return false;
        return each_piece_once(1000, 1000) && numkern::detail::pool_helper_limit() == 1 &&
               numkern::detail::pool_helpers() <= 1;
    });
}

// The ids of the process's threads other than the calling one.
std::vector<pid_t> other_threads() {
    std::vector<pid_t> ids;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) {
            const long id = std::strtol(entry->d_name, nullptr, 10);
            if (id > 0 && id != self) ids.push_back(static_cast<pid_t>(id));
        }
        closedir(dir);
    }
    return ids;
}

TEST(Pool, HelpersThatMissCallsKeepTheirMask) {
    // A child on two CPUs, A and B: its one helper is put on the caller's
    // CPU A, where the caller keeps it waiting through its own long piece,
    // call after call. The pool moves a helper that misses calls to
    // another CPU by narrowing its mask for a moment: every piece still
    // runs once a call, and each thread ends with the mask it had.
    if (usable_cpus() < 2) GTEST_SKIP() << "needs two CPUs";
    in_child([] {
        cpu_set_t mine, both, first;
        CPU_ZERO(&both);
        CPU_ZERO(&first);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &mine)) continue;
            if (kept++ == 0) CPU_SET(cpu, &first);
            CPU_SET(cpu, &both);
        }
        if (sched_setaffinity(0, sizeof both, &both) != 0 || !each_piece_once(2, 2)) return false;
        const std::vector<pid_t> helpers = other_threads();
        if (helpers.size() != 1 || sched_setaffinity(0, sizeof first, &first) != 0) return false;
        if (sched_setaffinity(helpers[0], sizeof first, &first) != 0 ||
            sched_setaffinity(helpers[0], sizeof both, &both) != 0) {
            return false;
        }
        for (int call = 0; call < 50; ++call) {
            std::array<std::atomic<int>, 2> runs{};
            numkern::detail::run_pieces(2, 2, [&](std::size_t i) {
                ++runs[i];
                using clock = std::chrono::steady_clock;
                const auto until = clock::now() + std::chrono::microseconds(300);
                while (i == 0 && clock::now() < until) {
                }
            });
            if (runs[0] != 1 || runs[1] != 1) return false;
        }
        cpu_set_t helper_now, caller_now;
        return sched_getaffinity(helpers[0], sizeof helper_now, &helper_now) == 0 &&
               CPU_EQUAL(&helper_now, &both) &&
               sched_getaffinity(0, sizeof caller_now, &caller_now) == 0 &&
               CPU_EQUAL(&caller_now, &first);
    });
}
#endif

}  // namespace
