// Factor once, solve many: a factored solve against solve_tridiagonal on
// the same system, and a stack of right-hand sides sharing one factor,
// each in the portable and the native build, side by side in one run. The
// checked calls run the lanes as hosts get them: the AVX2 copy on a
// processor that has AVX2, where numkern::batch holds two copies.
//
// Names: factor/<what>/<systems>/<rows>. Every benchmark reports
// ns_per_row, the time per row of one system. The factored and checked
// rows of 1,024 systems are the stack that shares one factor (lower, m
// and w of stride 0, the right-hand sides one row after another); those
// of one system, one factored solve beside one library call.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lane_table.h"
#include "numkern.h"
#include "numkern_factor.hpp"


namespace {

using numkern::rows;

// One matrix (diagonally dominant, from a fixed seed), its factor, and
// `count` right-hand sides stacked one after the other.
struct Problem {
    std::size_t count, n;
    std::vector<double> lower, diag, upper, m, w, rhs, x;

    Problem(std::size_t count_, std::size_t n_)
        : count(count_), n(n_), lower(n), diag(n), upper(n), m(n), w(n), rhs(count * n),
          x(count * n) {
        uint64_t state = 0x5eed0000u + count * n;
        auto unit = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) * 0x1p-53;
        };
        for (std::size_t i = 0; i < n; ++i) {
            lower[i] = unit() - 0.5;
            upper[i] = unit() - 0.5;
            diag[i] = 2.0 + unit();
        }
        for (double &b : rhs) b = unit() - 0.5;
        const auto s = static_cast<std::ptrdiff_t>(n);
        numkern::factor_tridiagonal_rows({lower.data(), 1, n, 0}, {diag.data(), 1, n, 0},
                                         {upper.data(), 1, n, 0}, {m.data(), 1, n, s},
                                         {w.data(), 1, n, s});
    }
    rows<const double> shared(const std::vector<double> &v) const {
        return {v.data(), count, n, 0};
    }
    rows<const double> stack(const std::vector<double> &v) const {
        return {v.data(), count, n, static_cast<std::ptrdiff_t>(n)};
    }
};

Problem &problem(benchmark::State &state) {
    static std::vector<std::unique_ptr<Problem>> cache;
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    for (auto &p : cache) {
        if (p->count == count && p->n == n) return *p;
    }
    cache.emplace_back(new Problem(count, n));
    return *cache.back();
}

void rows_counter(benchmark::State &state, const Problem &p) {
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(p.count * p.n) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.count * p.n));
}

// solve_tridiagonal on every right-hand side: the whole elimination each time.
void library(benchmark::State &state, numkern::solve_tridiagonal_fn *fn) {
    Problem &p = problem(state);
    const tridiagonal_matrix t{p.lower.data(), p.diag.data(), p.upper.data()};
    const auto n = static_cast<int32_t>(p.n);
    for (auto _ : state) {
        for (std::size_t k = 0; k < p.count; ++k) {
            (*fn)(&t, p.rhs.data() + k * p.n, p.x.data() + k * p.n, n);
        }
        benchmark::DoNotOptimize(p.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, p);
}

using solve_fn = decltype(&numkern::solve_factored_rows);

// The factored sweeps on every right-hand side, one factor shared.
void factored(benchmark::State &state, solve_fn fn) {
    Problem &p = problem(state);
    for (auto _ : state) {
        fn(p.shared(p.lower), p.shared(p.m), p.shared(p.w), p.stack(p.rhs),
           {p.x.data(), p.count, p.n, static_cast<std::ptrdiff_t>(p.n)});
        benchmark::DoNotOptimize(p.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, p);
}

// The checked call that hosts make (numkern::solve_factored), one worker.
void checked(benchmark::State &state) {
    Problem &p = problem(state);
    for (auto _ : state) {
        numkern::solve_factored(p.shared(p.lower), p.shared(p.m), p.shared(p.w), p.stack(p.rhs),
                                {p.x.data(), p.count, p.n, static_cast<std::ptrdiff_t>(p.n)});
        benchmark::DoNotOptimize(p.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, p);
}

// The same stack with its systems side by side (the columns of a grid of
// n rows and `count` columns), one factor shared.
void side_by_side(benchmark::State &state) {
    Problem &p = problem(state);
    for (auto _ : state) {
        numkern::solve_factored_side_by_side(p.lower.data(), p.m.data(), p.w.data(), p.rhs.data(),
                                             p.x.data(), {1, p.n, p.count});
        benchmark::DoNotOptimize(p.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, p);
}

// The columns of a grid of n rows and `count` columns as a host hands them
// over (numkern::solve_factored on a stack of stride 1 and step count, one
// factor shared), over range(2) workers, checked when range(3) is 1.
void columns(benchmark::State &state) {
    Problem &p = problem(state);
    const auto workers = static_cast<int>(state.range(2));
    const bool check = state.range(3) != 0;
    const auto step = static_cast<std::ptrdiff_t>(p.count);
    const rows<const double> rhs{p.rhs.data(), p.count, p.n, 1, step};
    const rows<double> x{p.x.data(), p.count, p.n, 1, step};
    for (auto _ : state) {
        numkern::solve_factored(p.shared(p.lower), p.shared(p.m), p.shared(p.w), rhs, x,
                                {numkern::workers{workers}, check});
        benchmark::DoNotOptimize(p.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, p);
}

numkern::solve_tridiagonal_fn native_library() {
    void *h = dlopen(NUMKERN_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", NUMKERN_NATIVE_LIBRARY, dlerror());
        std::exit(1);
    }
    return reinterpret_cast<numkern::solve_tridiagonal_fn>(dlsym(h, "solve_tridiagonal"));
}

numkern::solve_tridiagonal_fn portable_fn = &::solve_tridiagonal;
numkern::solve_tridiagonal_fn native_fn = nullptr;

// The portable sweeps: the copy for every processor where numkern::batch
// holds two, else the only one.
const solve_fn portable_factored = numkern::portable::lanes.solve_factored_rows;
#if NUMKERN_BENCH_LANE_COPIES
constexpr const char *kDispatched = "dispatched";
#else
constexpr const char *kDispatched = "portable";
#endif

}  // namespace

int main(int argc, char **argv) {
    native_fn = native_library();
    const std::vector<std::pair<int64_t, int64_t>> shapes = {{1, 1000}, {1, 65536}, {1024, 256}};
    auto add = [&](const std::string &name, auto fn, auto... arg) {
        for (const auto &[count, n] : shapes) {
            benchmark::RegisterBenchmark(name.c_str(), fn, arg...)
                ->Args({count, n})
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    };
    add("factor/library_portable", library, &portable_fn);
    add("factor/library_native", library, &native_fn);
    add("factor/factored_portable", factored, portable_factored);
    add("factor/factored_native", factored, numkern::native::lanes.solve_factored_rows);
#if NUMKERN_BENCH_LANE_COPIES
    add("factor/factored_dispatched", factored, &numkern::solve_factored_rows);
#endif
    add(std::string("factor/checked_") + kDispatched, checked);
    for (const auto &[count, n] : std::vector<std::pair<int64_t, int64_t>>{
             {64, 1024}, {256, 256}, {1024, 1024}}) {
        benchmark::RegisterBenchmark((std::string("factor/side_by_side_") + kDispatched).c_str(),
                                     side_by_side)
            ->Args({count, n})
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (const auto &[count, n] : std::vector<std::pair<int64_t, int64_t>>{
             {512, 512}, {1000, 1024}, {1024, 1024}, {2048, 2048}}) {
        for (const int64_t workers : {1, 2, 4, 8}) {
            for (const int64_t check : {0, 1}) {
                benchmark::RegisterBenchmark((std::string("factor/columns_") + kDispatched).c_str(),
                                             columns)
                    ->Args({count, n, workers, check})
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
