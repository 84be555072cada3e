// numkern against its floors and the libraries users would otherwise pick.
//
// Both builds of numkern (portable and -march=native) and both LAPACKs
// (Debian's reference build and OpenBLAS) are loaded with dlopen, so one
// run times them all side by side. Every benchmark reports time per call;
// items are elements (rows, lines), so items_per_second reads as throughput.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gsl/gsl_linalg.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_build_flags.h"
#include "bench_common.h"
#include "numkern.hpp"

namespace {

using numkern::calculate_g_fn;
using numkern::delay_line_fn;
using numkern::solve_tridiagonal_fn;

struct Numkern {
    std::string label;
    solve_tridiagonal_fn solve = nullptr;
    delay_line_fn delay = nullptr;
    calculate_g_fn g = nullptr;
};

extern "C" {
using dgtsv_fn = void (*)(const int *n, const int *nrhs, double *dl, double *d, double *du,
                          double *b, const int *ldb, int *info);
using dgttrf_fn = void (*)(const int *n, double *dl, double *d, double *du, double *du2,
                           int *ipiv, int *info);
using dgttrs_fn = void (*)(const char *trans, const int *n, const int *nrhs, const double *dl,
                           const double *d, const double *du, const double *du2,
                           const int *ipiv, double *b, const int *ldb, int *info,
                           std::size_t trans_len);
}

struct Lapack {
    std::string label;
    dgtsv_fn dgtsv = nullptr;
    dgttrf_fn dgttrf = nullptr;
    dgttrs_fn dgttrs = nullptr;
};

// Opens `path` and finds each named symbol into its pointer; false (and a
// line saying why) when the library or a symbol is missing.
template <class... Fn>
bool load(const char *path, std::pair<Fn *, const char *>... symbols) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "bench: skipping %s: %s\n", path, dlerror());
    return h != nullptr && ((*symbols.first = reinterpret_cast<Fn>(dlsym(h, symbols.second))) && ...);
}

std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(n);
    for (double &x : v) x = dist(rng);
    return v;
}

// ------------------------------------------------------------------- solver

// Separate arrays, as a host allocates them; diagonally dominant.
struct SolveData {
    int32_t n;
    std::vector<double> lower, diag, upper, rhs, x, w;
    explicit SolveData(int32_t size)
        : n(size), lower(uniform(size, -1, 1, 1)), diag(uniform(size, 3, 4, 2)),
          upper(uniform(size, -1, 1, 3)), rhs(uniform(size, -1, 1, 4)), x(size), w(size) {}
    // The copies of the system that LAPACK overwrites, in its layout.
    void copy_to(std::vector<double> &dl, std::vector<double> &d, std::vector<double> &du,
                 std::vector<double> &b) const {
        std::copy(lower.begin() + 1, lower.end(), dl.begin());
        std::copy(diag.begin(), diag.end(), d.begin());
        std::copy(upper.begin(), upper.end() - 1, du.begin());
        std::copy(rhs.begin(), rhs.end(), b.begin());
    }
};

// Times call() per iteration, its output kept live; items are elements.
template <class F>
void timed(benchmark::State &state, int64_t n, const double *out, F &&call) {
    for (auto _ : state) {
        call();
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void solve_numkern(benchmark::State &state, solve_tridiagonal_fn fn) {
    SolveData s(static_cast<int32_t>(state.range(0)));
    const tridiagonal_matrix m{s.lower.data(), s.diag.data(), s.upper.data()};
    timed(state, s.n, s.x.data(), [&] { fn(&m, s.rhs.data(), s.x.data(), s.n); });
}

// The chains alone; with_allocation adds the one malloc and free per call
// that the solver must make, which is the rest of its unavoidable work.
void chain_floor(SolveData &s, bool with_allocation) {
    double *w = s.w.data();
    if (with_allocation) {
        w = static_cast<double *>(std::malloc(static_cast<std::size_t>(s.n) * sizeof(double)));
    }
    bench::solve_chain_floor(s.lower.data(), s.diag.data(), s.upper.data(), s.rhs.data(),
                             s.x.data(), w, s.n);
    if (with_allocation) std::free(w);
}

void solve_floor(benchmark::State &state, bool with_allocation) {
    SolveData s(static_cast<int32_t>(state.range(0)));
    timed(state, s.n, s.x.data(), [&] { chain_floor(s, with_allocation); });
}

// dgtsv overwrites the matrix and the right-hand side: a caller who keeps
// them copies them first (with_copies); without copies, it re-solves its
// own output, which stays finite for this matrix.
void solve_dgtsv(benchmark::State &state, dgtsv_fn dgtsv, bool with_copies) {
    SolveData s(static_cast<int32_t>(state.range(0)));
    const int n = s.n, one = 1;
    std::vector<double> dl(s.lower.begin() + 1, s.lower.end()), d(s.diag),
        du(s.upper.begin(), s.upper.end() - 1), b(s.rhs);
    int info = 0;
    timed(state, n, b.data(), [&] {
        if (with_copies) s.copy_to(dl, d, du, b);
        dgtsv(&n, &one, dl.data(), d.data(), du.data(), b.data(), &n, &info);
    });
}

void solve_dgttrf_dgttrs(benchmark::State &state, Lapack lapack) {
    SolveData s(static_cast<int32_t>(state.range(0)));
    const int n = s.n, one = 1;
    std::vector<double> dl(n - 1), d(n), du(n - 1), du2(n), b(n);
    std::vector<int> ipiv(n);
    int info = 0;
    timed(state, n, b.data(), [&] {
        s.copy_to(dl, d, du, b);
        lapack.dgttrf(&n, dl.data(), d.data(), du.data(), du2.data(), ipiv.data(), &info);
        lapack.dgttrs("N", &n, &one, dl.data(), d.data(), du.data(), du2.data(), ipiv.data(),
                      b.data(), &n, &info, 1);
    });
}

void solve_gsl(benchmark::State &state) {
    SolveData s(static_cast<int32_t>(state.range(0)));
    const auto n = static_cast<std::size_t>(s.n);
    gsl_set_error_handler_off();
    auto diag = gsl_vector_view_array(s.diag.data(), n);
    auto above = gsl_vector_view_array(s.upper.data(), n - 1);
    auto below = gsl_vector_view_array(s.lower.data() + 1, n - 1);
    auto rhs = gsl_vector_view_array(s.rhs.data(), n);
    auto x = gsl_vector_view_array(s.x.data(), n);
    timed(state, s.n, s.x.data(), [&] {
        gsl_linalg_solve_tridiag(&diag.vector, &above.vector, &below.vector, &rhs.vector,
                                 &x.vector);
    });
}

// ------------------------------------------------------------------ g vector

struct GData {
    int32_t n;
    std::vector<std::vector<double>> in;
    std::vector<double> g;
    explicit GData(int32_t size) : n(size), g(size) {
        for (unsigned k = 0; k < 7; ++k) in.push_back(uniform(size, -1, 1, 10 + k));
    }
    void run(calculate_g_fn fn, double *out) {
        fn(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), in[5].data(),
           in[6].data(), out, n, 0.5);
    }
};

// With in_place, g written over its own input a (out=a, the common in-place
// call), against the same call with a g of its own. Each in-place call
// rewrites a, which stays finite and of the same size for these inputs.
void g_bench(benchmark::State &state, calculate_g_fn fn, bool in_place) {
    GData d(static_cast<int32_t>(state.range(0)));
    double *g = in_place ? d.in[0].data() : d.g.data();
    timed(state, d.n, g, [&] { d.run(fn, g); });
}

// ---------------------------------------------------------------- delay line

constexpr int32_t kRow = 1024;

// One row of 1,024 doubles per line; consecutive stencils at a random
// start, or four independent random positions per line.
struct DelayData {
    int32_t n;
    std::vector<double> buffer, frac, out;
    std::vector<int32_t> m1, p0, p1, p2;
    DelayData(int32_t size, bool independent)
        : n(size), buffer(uniform(static_cast<std::size_t>(size) * kRow, -1, 1, 20)),
          frac(uniform(size, 0, 1, 21)), out(size), m1(size), p0(size), p1(size), p2(size) {
        std::mt19937 rng(22);
        for (int32_t i = 0; i < size; ++i) {
            if (independent) {
                m1[i] = static_cast<int32_t>(rng() % kRow), p0[i] = static_cast<int32_t>(rng() % kRow);
                p1[i] = static_cast<int32_t>(rng() % kRow), p2[i] = static_cast<int32_t>(rng() % kRow);
            } else {
                const auto start = static_cast<int32_t>(rng() % (kRow - 3));
                m1[i] = start, p0[i] = start + 1, p1[i] = start + 2, p2[i] = start + 3;
            }
        }
    }
    void run(delay_line_fn fn) {
        fn(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(), out.data(),
           kRow, n);
    }
};

void delay_bench(benchmark::State &state, delay_line_fn fn, bool independent) {
    DelayData d(static_cast<int32_t>(state.range(0)), independent);
    timed(state, d.n, d.out.data(), [&] { d.run(fn); });
}

// ------------------------------------------------------------- large systems

// From about four million rows the solver's scratch (n doubles) exceeds the
// size up to which glibc's allocator keeps freed memory: each call then gets
// fresh pages from mmap, a fault on each, and returns them with munmap. These
// rows count minor faults per call beside the time, so runs under different
// allocator settings (separate processes) show what a host gains by tuning it.

// Minor page faults the calling thread has taken so far.
double minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

enum class Large { numkern, floor, floor_with_malloc };

// The arrays of one thread's system; a single thread keeps its systems from
// run to run, since filling them takes longer than timing them.
SolveData &large_system(const benchmark::State &state, std::unique_ptr<SolveData> &own) {
    static std::map<int64_t, std::unique_ptr<SolveData>> kept;
    std::unique_ptr<SolveData> &slot = state.threads() == 1 ? kept[state.range(0)] : own;
    if (!slot) slot = std::make_unique<SolveData>(static_cast<int32_t>(state.range(0)));
    return *slot;
}

// One untimed call first, so a heap the allocator keeps is already grown:
// the rows show a host's steady state, call after call.
void large_solve(benchmark::State &state, solve_tridiagonal_fn fn, Large what) {
    std::unique_ptr<SolveData> own;
    SolveData &s = large_system(state, own);
    const tridiagonal_matrix m{s.lower.data(), s.diag.data(), s.upper.data()};
    const auto call = [&] {
        if (what == Large::numkern) {
            fn(&m, s.rhs.data(), s.x.data(), s.n);
        } else {
            chain_floor(s, what == Large::floor_with_malloc);
        }
    };
    call();
    const double before = minor_faults();
    timed(state, s.n, s.x.data(), call);
    state.counters["faults_per_call"] = benchmark::Counter(
        (minor_faults() - before) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
}

const std::vector<int64_t> kSizes{16, 128, 1024, 8192, 65536, 1048576};
// Rows of 1,024 doubles: a million lines would need 8 GiB.
const std::vector<int64_t> kDelaySizes{16, 128, 1024, 8192, 16384, 65536};

template <class... Args>
benchmark::internal::Benchmark *add(const std::string &name, const std::vector<int64_t> &sizes,
                                    Args &&...args) {
    auto *b = benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...);
    for (int64_t n : sizes) b->Arg(n);
    return b;
}

// Every single-call row: both builds, the floors, both LAPACKs, GSL, Eigen and
// the plain loops.
void add_single_calls(const std::vector<Numkern> &builds, const std::vector<Lapack> &lapacks) {
    for (const Numkern &nk : builds) {
        add("solve/numkern_" + nk.label, kSizes, solve_numkern, nk.solve);
        add("g/numkern_" + nk.label, kSizes, g_bench, nk.g, false);
        add("delay_consecutive/numkern_" + nk.label, kDelaySizes, delay_bench, nk.delay, false);
        add("delay_independent/numkern_" + nk.label, kDelaySizes, delay_bench, nk.delay, true);
        add("g_in_place/numkern_" + nk.label, kSizes, g_bench, nk.g, true);
        add("g_in_place/separate_g_" + nk.label, kSizes, g_bench, nk.g, false);
    }
    add("solve/floor_chains", kSizes, solve_floor, false);
    add("solve/floor_chains_with_malloc", kSizes, solve_floor, true);
    for (const Lapack &l : lapacks) {
        add("solve/dgtsv_copies_" + l.label, kSizes, solve_dgtsv, l.dgtsv, true);
        add("solve/dgtsv_in_place_" + l.label, kSizes, solve_dgtsv, l.dgtsv, false);
        add("solve/dgttrf_dgttrs_" + l.label, kSizes, solve_dgttrf_dgttrs, l);
    }
    add("solve/gsl", kSizes, solve_gsl);

    using named_g = std::pair<const char *, calculate_g_fn>;
    for (const auto &[name, fn] : {named_g{"g/floor_2wide", bench::g_loads_floor_2wide},
                                   named_g{"g/floor_4wide", bench::g_loads_floor_4wide},
                                   named_g{"g/eigen_portable", bench::g_eigen_portable},
                                   named_g{"g/eigen_native", bench::g_eigen_native},
                                   named_g{"g/plain_loop", bench::g_plain_loop}}) {
        add(name, kSizes, g_bench, fn, false);
    }

    for (bool independent : {false, true}) {
        const std::string group = independent ? "delay_independent/" : "delay_consecutive/";
        add(group + "floor_loads", kDelaySizes, delay_bench, bench::delay_loads_floor, independent);
        add(group + "plain_loop", kDelaySizes, delay_bench, bench::delay_plain_loop, independent);
    }
}

// The rows of the portable build over threads, and the very large systems.
void add_thread_rows(const Numkern &portable) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> counts{1, 2, 4};
    if (cores > 4) counts.push_back(cores);
    // Each thread calls on its own arrays; items_per_second is the total.
    for (auto *b : {add("threads_solve/numkern_portable", {65536}, solve_numkern, portable.solve),
                    add("threads_delay/numkern_portable", {1024}, delay_bench, portable.delay, false),
                    add("threads_g/numkern_portable", {65536}, g_bench, portable.g, false)}) {
        b->UseRealTime();
        for (int t : counts) b->Threads(t);
    }
    // Few calls per second at these sizes: a longer minimum time per
    // repetition keeps the timing noise near that of the smaller rows.
    for (const auto &[label, what] : {std::pair{"numkern_portable", Large::numkern},
                                      std::pair{"floor_chains", Large::floor},
                                      std::pair{"floor_chains_with_malloc", Large::floor_with_malloc}}) {
        add(std::string("large_solve/") + label, {2097152, 4194304, 16777216}, large_solve,
            portable.solve, what)->MinTime(0.2);
    }
    // Each thread on its own arrays, as threads_solve, at two large sizes.
    auto *b = add("large_solve_scaling/numkern_portable", {2097152, 4194304}, large_solve,
                  portable.solve, Large::numkern)->UseRealTime()->MinTime(0.2)->Threads(1);
    if (cores > 1) b->Threads(cores);
}

}  // namespace

int main(int argc, char **argv) {
    // OpenBLAS would otherwise start a thread pool for its level-3 routines.
    setenv("OPENBLAS_NUM_THREADS", "1", 0);

    std::vector<Numkern> builds;
    for (const auto &[path, label] : {std::pair{NUMKERN_PORTABLE_LIBRARY, "portable"},
                                      std::pair{NUMKERN_NATIVE_LIBRARY, "native"}}) {
        Numkern nk{label};
        if (load(path, std::pair{&nk.solve, "solve_tridiagonal"}, std::pair{&nk.delay, "delay_line"},
                 std::pair{&nk.g, "calculate_g"})) {
            builds.push_back(nk);
        }
    }
    std::vector<Lapack> lapacks;
    // Found by CMake at configure time; empty when it was not found.
    for (const auto &[path, label] : {std::pair{NUMKERN_BENCH_REFERENCE_LAPACK, "refLAPACK"},
                                      std::pair{NUMKERN_BENCH_OPENBLAS_LAPACK, "OpenBLAS"}}) {
        if (*path == '\0') {
            std::fprintf(stderr, "bench: skipping %s: not found at configure time\n", label);
            continue;
        }
        Lapack l{label};
        if (load(path, std::pair{&l.dgtsv, "dgtsv_"}, std::pair{&l.dgttrf, "dgttrf_"},
                 std::pair{&l.dgttrs, "dgttrs_"})) {
            lapacks.push_back(l);
        }
    }
    add_single_calls(builds, lapacks);
    if (!builds.empty()) add_thread_rows(builds[0]);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("compiler", __VERSION__);
    benchmark::AddCustomContext("numkern_builds", std::to_string(builds.size()));
    benchmark::AddCustomContext("build_type", NUMKERN_BENCH_BUILD_TYPE);
    benchmark::AddCustomContext("library_flags", NUMKERN_BENCH_LIBRARY_FLAGS);
    benchmark::AddCustomContext("native_library_flags", NUMKERN_BENCH_NATIVE_LIBRARY_FLAGS);
    benchmark::AddCustomContext("bench_flags", NUMKERN_BENCH_FLAGS);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
