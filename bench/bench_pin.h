// bench_pin.h: holding the threads of numkern_bench_workers on CPUs. With
// --pin (the first eight CPUs the process may use, or --pin=a,b,...) the
// calling thread, the pool's helpers and OpenMP's threads are each held on
// one CPU, piece i of a call on CPU i whichever variant runs it. Unpinned, on
// a machine whose CPUs differ in speed (a virtual machine whose CPUs share
// cores of the host now and then) the two sets of threads land on different
// CPUs, and the same piece takes twice as long in one variant as in the
// other, from one process to the next.
#ifndef NUMKERN_BENCH_PIN_H
#define NUMKERN_BENCH_PIN_H

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "numkern_pool.hpp"

namespace bench {

using numkern::detail::this_thread_id;

// "a,b,c" (as --pin names them), or braced "{a},{b},{c}" (as OpenMP's places
// hold thread t of every team on cpus[t]: libgomp starts new threads when a
// team grows again after a smaller one, so they cannot be pinned once and
// for all; it reads its places when it loads).
inline std::string joined(const std::vector<int> &cpus, bool braced = false) {
    std::string text;
    for (const int c : cpus) {
        if (!text.empty()) text += ',';
        if (braced) text += '{';
        text += std::to_string(c);
        if (braced) text += '}';
    }
    return text;
}

// A CPU mask of `cpus`; pin_here holds the calling thread on them.
inline cpu_set_t mask_of(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    return set;
}
inline bool pin_here(const std::vector<int> &cpus) {
    const cpu_set_t set = mask_of(cpus);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The CPUs --pin names: the list given, or the first eight the process may use.
inline std::vector<int> pin_list(const char *arg) {
    std::vector<int> cpus;
    if (std::strcmp(arg, "--pin") == 0) {
        cpu_set_t set = mask_of({});
        if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 8; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
        return cpus;
    }
    for (const char *p = arg + std::strlen("--pin="); *p != '\0';) {
        char *end = nullptr;
        cpus.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        if (end == p) return {};
        p = *end == ',' ? end + 1 : end;
    }
    return cpus;
}

// Whether the calling thread may run on `cpu` alone.
inline bool held_on(int cpu) {
    cpu_set_t set = mask_of({});
    return pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 &&
           CPU_ISSET(cpu, &set);
}

[[noreturn]] inline void pin_failed(const char *what) {
    std::fprintf(stderr, "--pin: %s\n", what);
    std::exit(1);
}

// Runs the program again (argv as given) with OpenMP's places set for
// `cpus`, unless they are set already, and --pin given as the list itself:
// OpenMP holds the program's first thread on the first CPU from the start,
// so that is all the program would find to choose from.
inline void start_with_places(const std::vector<int> &cpus, std::vector<char *> &args) {
    const std::string places = joined(cpus, true);
    const char *now = std::getenv("OMP_PLACES");
    if (now != nullptr && places == now) return;
    setenv("OMP_PLACES", places.c_str(), 1);
    setenv("OMP_PROC_BIND", "close", 1);
    std::string list = "--pin=" + joined(cpus);
    for (auto &a : args) {
        if (a != nullptr && std::strncmp(a, "--pin", 5) == 0) a = list.data();
    }
    execv("/proc/self/exe", args.data());
    pin_failed("execv failed");
}

// Holds the thread of piece i on cpus[i], in the pool and in OpenMP: the
// calling thread on cpus[0]; OpenMP's thread t by its places (checked
// here), and the pool's helper that takes piece t of a call on an idle
// pool (helpers are claimed lowest slot first, slot s taking piece s + 1)
// pinned to cpus[t] from inside that piece. A helper that missed the
// pinning call left its piece to the caller, which then pinned itself in
// its place: such a round is done again. Exits when the CPUs cannot be had.
inline void pin_threads(const std::vector<int> &cpus, std::vector<char *> &argv) {
    start_with_places(cpus, argv);
    const std::size_t n = cpus.size();
    if (n < 8) pin_failed("eight CPUs needed");
    bool ok = true;
    for (const int team : {2, 4, 8}) {
#pragma omp parallel num_threads(team)
        if (!held_on(cpus[static_cast<std::size_t>(omp_get_thread_num())])) ok = false;
    }
    if (!ok) pin_failed("OpenMP's threads are not held on their CPUs");
    // The pool counts its helpers from the CPUs its first caller may use:
    // all of the list, not the one OpenMP holds this thread on.
    if (!pin_here(cpus)) pin_failed("the calling thread cannot be moved");
    auto &pool = numkern::detail::thread_pool::shared();
    if (pool.helper_limit() + 1 < n) pin_failed("the pool has fewer helpers than CPUs");
    std::vector<long> tid(n);
    // The caller's own piece waits (up to 200 ms) until every helper has
    // started its piece, so that a helper slow to get its CPU on a loaded
    // machine still takes its own piece rather than leave it to the caller.
    for (int round = 0;; ++round) {
        if (round == 20) pin_failed("the pool's helpers did not each take their piece");
        std::atomic<std::size_t> started{0};
        pool.run(n, static_cast<int>(n), [&](std::size_t i) {
            tid[i] = this_thread_id();
            if (i > 0) {
                pin_here({cpus[i]});
                started.fetch_add(1);
            }
            for (int ms = 0; i == 0 && ms < 200 && started.load() < n - 1; ++ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        pin_here({cpus[0]});
        std::vector<long> seen(tid);
        std::sort(seen.begin(), seen.end());
        if (tid[0] == this_thread_id() && std::adjacent_find(seen.begin(), seen.end()) == seen.end()) {
            return;
        }
    }
}

}  // namespace bench

#endif
