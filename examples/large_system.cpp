// numkern host for very large systems: what a C++ host does so that the
// solver's scratch costs no page faults when n runs into the millions.
//
// solve_tridiagonal allocates n doubles with malloc and frees them on every
// call. glibc hands out an allocation of 32 MiB or more (n from about
// 4.19 million) as a fresh mmap each time and returns it with munmap on
// free, so every call takes a page fault on each 4 KiB page of it. A host
// that solves such systems step after step can have glibc keep the memory:
//
//   mallopt(M_MMAP_THRESHOLD, 1 << 30);  // allocations below 1 GiB from the heap
//   mallopt(M_TRIM_THRESHOLD, 1 << 30);  // and keep up to 1 GiB of freed heap
//
// Both calls change the allocator for the whole process, which is why the
// library never makes them: the host decides. The mmap threshold alone is
// not enough: setting it stops glibc from raising the trim threshold by
// itself, and the freed heap is then given back to the system on every call.
//
// The program runs the same backward-Euler steps three times (glibc's
// defaults, the mmap threshold raised, both thresholds raised), reports the
// time and the page faults per call of each, and checks that all three give
// the same bits and the exact answer.
//
//   numkern_large_system [path/to/libnumkern.so]
#include <dlfcn.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "numkern.hpp"

namespace {

const double kPi = 3.14159265358979323846;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// u_t = u_xx on a rod of n interior cells with zero ends, backward Euler
// with dt = dx^2: (I + A) u_new = u_old, A = tridiag(-1, 2, -1). A sine of
// 64 cells per period is an eigenvector of A with eigenvalue
// 4 sin^2(pi/64), so each step divides it by exactly 1 + 4 sin^2(pi/64).
struct Rod {
    static constexpr int32_t n = (1 << 22) - 1;  // n + 1 = 2^22 cells of 64 per period fit
    static constexpr int steps = 8;              // per setting
    std::vector<double> lower, diag, upper;
    Rod() : lower(n, -1.0), diag(n, 3.0), upper(n, -1.0) {}

    // sin(pi j / 32) at cell j, from j's place within its period: the
    // argument stays small, so every cell gets its value to the last bit.
    static double mode(int32_t j) { return std::sin(kPi * (j % 64) / 32.0); }

    static std::vector<double> start() {
        std::vector<double> u(n);
        for (int32_t i = 0; i < n; ++i) u[static_cast<std::size_t>(i)] = mode(i + 1);
        return u;
    }
};

struct Run {
    std::vector<double> u;
    double ns_per_row;
    double faults_per_call;
};

// `steps` solves in place from the starting profile; the first through the
// checked layer, the rest timed as bare C calls.
Run run_steps(const Rod &rod, numkern::solve_tridiagonal_fn solve) {
    Run r{Rod::start(), 0, 0};
    numkern::solve_tridiagonal(rod.lower, rod.diag, rod.upper, r.u, r.u, solve);
    const tridiagonal_matrix m{rod.lower.data(), rod.diag.data(), rod.upper.data()};
    const long faults = minor_faults();
    const auto begin = std::chrono::steady_clock::now();
    for (int s = 1; s < Rod::steps; ++s) solve(&m, r.u.data(), r.u.data(), Rod::n);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    const double calls = Rod::steps - 1;
    r.ns_per_row = took.count() * 1e9 / (calls * Rod::n);
    r.faults_per_call = static_cast<double>(minor_faults() - faults) / calls;
    return r;
}

double max_error(const std::vector<double> &u) {
    const double damping = 1.0 + 4.0 * std::sin(kPi / 64.0) * std::sin(kPi / 64.0);
    const double decay = std::pow(damping, -Rod::steps);
    double worst = 0;
    for (int32_t i = 0; i < Rod::n; ++i) {
        const double exact = decay * Rod::mode(i + 1);
        worst = std::fmax(worst, std::fabs(u[static_cast<std::size_t>(i)] - exact));
    }
    return worst;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [path/to/libnumkern.so]\n", argv[0]);
        return 2;
    }
    const char *path = argc == 2 ? argv[1] : NUMKERN_DEFAULT_LIBRARY;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        std::fprintf(stderr, "numkern_large_system: cannot load '%s': %s\n", path,
                     why ? why : "unknown error");
        return 1;
    }
    const auto solve =
        reinterpret_cast<numkern::solve_tridiagonal_fn>(dlsym(handle, "solve_tridiagonal"));
    if (solve == nullptr) {
        std::fprintf(stderr, "numkern_large_system: the library has no symbol 'solve_tridiagonal'\n");
        return 1;
    }

    const Rod rod;
    std::printf("numkern large system, library %s\n\n", path);
    std::printf("solve_tridiagonal: heat equation on %d cells, %d backward-Euler steps per setting,\n"
                "%.1f MiB of scratch per call\n", Rod::n, Rod::steps,
                Rod::n * sizeof(double) / 1048576.0);

    struct Setting {
        const char *name;
        int option;  // 0: glibc's defaults
    };
#if defined(__GLIBC__)
    const Setting settings[] = {{"glibc defaults", 0},
                                {"mallopt(M_MMAP_THRESHOLD, 1 GiB)", M_MMAP_THRESHOLD},
                                {"and mallopt(M_TRIM_THRESHOLD, 1 GiB)", M_TRIM_THRESHOLD}};
#else
    const Setting settings[] = {{"the C library's defaults (not glibc: nothing to tune here)", 0}};
#endif
    std::vector<Run> runs;
    for (const Setting &setting : settings) {
#if defined(__GLIBC__)
        // Process-wide, and sticky: each setting adds to the one before.
        if (setting.option != 0 && mallopt(setting.option, 1 << 30) != 1) {
            std::printf("  (mallopt refused the setting: this allocator is not glibc's own)\n");
        }
#endif
        runs.push_back(run_steps(rod, solve));
        std::printf("  %-40s %6.2f ns per row, %6.0f page faults per call\n", setting.name,
                    runs.back().ns_per_row, runs.back().faults_per_call);
    }

    bool same = true;
    for (const Run &r : runs) {
        same = same && std::memcmp(r.u.data(), runs[0].u.data(), r.u.size() * sizeof(double)) == 0;
    }
    const double error = max_error(runs[0].u);
    std::printf("  result     %s; max error against the exact decay %.2e\n",
                same ? "the same bits under every setting" : "DIFFERENT bits between settings",
                error);
    dlclose(handle);
    const bool ok = same && error < 1e-12;
    std::printf("\n%s\n", ok ? "the allocator settings changed the speed, not the answer"
                             : "FAILED: the answers disagree");
    return ok ? 0 : 1;
}
