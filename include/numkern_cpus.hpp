// numkern_cpus.hpp: what the system says about CPUs and threads, for the
// pool (numkern_pool.hpp): the CPUs the process may use, where a thread
// runs, how to move one. Linux gives all of it; elsewhere the pool does
// without.
#ifndef NUMKERN_CPUS_HPP
#define NUMKERN_CPUS_HPP

#include <cstddef>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace numkern::detail {

// The CPUs this process may run on: its affinity mask on Linux (taskset, a
// container), else the machine's count. Asked afresh: the mask may change.
inline std::size_t usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// The CPU the calling thread runs on, or -1 where that is not known.
inline int current_cpu() {
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

// The process's id, to tell a child after fork() from its parent (or 0).
inline long this_process() {
#if defined(__unix__) || defined(__APPLE__)
    return static_cast<long>(::getpid());
#else
    return 0;
#endif
}

// The thread's id for move_thread_off; 0 where threads cannot be moved.
inline long this_thread_id() {
#if defined(__linux__)
    return static_cast<long>(::syscall(SYS_gettid));
#else
    return 0;
#endif
}

// Moves thread `tid` off the CPUs avoid(drop) names, calling drop(cpu) for
// each (negative ones ignored), if any CPU of its mask is left: its mask
// without them for a moment, then its own again. The system moves a thread
// only when its CPU leaves its mask, so it keeps its mask, and stays where
// it is when already off them. Nothing happens where the system refuses.
// Two moves of one thread must not overlap: the second would take the
// narrowed mask for the thread's own.
template <class Avoid>
void move_thread_off(long tid, Avoid avoid) {
#if defined(__linux__)
    cpu_set_t own, elsewhere;
    if (tid <= 0 || sched_getaffinity(static_cast<pid_t>(tid), sizeof own, &own) != 0) return;
    elsewhere = own;
    avoid([&](int c) {
        if (c >= 0 && c < CPU_SETSIZE) CPU_CLR(c, &elsewhere);
    });
    // Nowhere to go when every CPU of its mask is to be avoided.
    if (CPU_COUNT(&elsewhere) > 0 &&
        sched_setaffinity(static_cast<pid_t>(tid), sizeof elsewhere, &elsewhere) == 0) {
        sched_setaffinity(static_cast<pid_t>(tid), sizeof own, &own);
    }
#else
    (void)tid;
    (void)avoid;
#endif
}

}  // namespace numkern::detail

#endif  // NUMKERN_CPUS_HPP
