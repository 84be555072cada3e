// Batches of independent tridiagonal systems: one library call per system
// against the lanes solve of numkern::batch, each in the portable and the
// native build (and the lanes solve as hosts get it, which picks the AVX2
// copy on a processor that has AVX2), side by side in one run; plus the two limits a batch runs
// into, measured on this machine: the divider's throughput with many
// divisions in flight, and the memory traffic of the batch's arrays.
//
// Names: batch/<what>/<systems>/<rows>; limit/<what>. Every batch benchmark
// reports ns_per_row, the time per row of one system.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "numkern.h"
#include "numkern_lanes.hpp"

namespace numkern {
// The same solver compiled with -march=native (four lanes per AVX
// register), renamed at build time so both builds link into this program.
void solve_tridiagonal_lanes_native(rows<const double> lower, rows<const double> diag,
                                    rows<const double> upper, rows<const double> rhs,
                                    rows<double> x, solve_tridiagonal_fn one);
int solve_tridiagonal_lane_count_native();
}  // namespace numkern

#if NUMKERN_BENCH_LANE_COPIES
#  include "lanes_variants.h"
#endif

namespace {

using numkern::solve_tridiagonal_fn;

// Systems stacked one after the other (stride n), diagonally dominant, from
// a fixed seed. Built once per shape and shared by every benchmark of it.
struct Batch {
    std::size_t count, n;
    std::vector<double> lower, diag, upper, rhs, x;
};

Batch &batch(std::size_t count, std::size_t n) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Batch>> cache;
    auto &slot = cache[{count, n}];
    if (!slot) {
        const std::size_t size = count * n;
        slot.reset(new Batch{count, n, std::vector<double>(size), std::vector<double>(size),
                             std::vector<double>(size), std::vector<double>(size),
                             std::vector<double>(size)});
        uint64_t state = 0x5eed0000u + size;
        auto unit = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) * 0x1p-53;
        };
        for (std::size_t j = 0; j < size; ++j) {
            slot->lower[j] = unit() - 0.5;
            slot->upper[j] = unit() - 0.5;
            slot->diag[j] = 2.0 + unit();
            slot->rhs[j] = unit() - 0.5;
        }
    }
    return *slot;
}

void rows_counter(benchmark::State &state, const Batch &b) {
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(b.count * b.n) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.count * b.n));
}

void per_system(benchmark::State &state, solve_tridiagonal_fn *fn) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const auto n = static_cast<int32_t>(b.n);
    for (auto _ : state) {
        for (std::size_t k = 0; k < b.count; ++k) {
            const std::size_t at = k * b.n;
            const tridiagonal_matrix m{b.lower.data() + at, b.diag.data() + at, b.upper.data() + at};
            (*fn)(&m, b.rhs.data() + at, b.x.data() + at, n);
        }
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
}

using lanes_fn = numkern::solve_rows_fn;

void lanes(benchmark::State &state, lanes_fn fn) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const auto s = static_cast<std::ptrdiff_t>(b.n);
    auto in = [&](const std::vector<double> &v) {
        return numkern::rows<const double>{v.data(), b.count, b.n, s};
    };
    for (auto _ : state) {
        fn(in(b.lower), in(b.diag), in(b.upper), in(b.rhs), {b.x.data(), b.count, b.n, s},
           &::solve_tridiagonal);
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
}

// The same arrays read as the interleaved layout: element i of system k at
// [i * count + k], what a sweep across the columns of an (n, count) array
// solves. The lanes read it with no staging.
void lanes_interleaved(benchmark::State &state, lanes_fn fn) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const auto e = static_cast<std::ptrdiff_t>(b.count);
    auto in = [&](const std::vector<double> &v) {
        return numkern::rows<const double>{v.data(), b.count, b.n, 1, e};
    };
    for (auto _ : state) {
        fn(in(b.lower), in(b.diag), in(b.upper), in(b.rhs), {b.x.data(), b.count, b.n, 1, e},
           &::solve_tridiagonal);
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
}

// The batch's unavoidable memory traffic: the four inputs read and x
// written once, no division, 2 or 4 doubles at a time.
void traffic_2wide(const Batch &b, double *x) {
    const std::size_t size = b.count * b.n;
    for (std::size_t j = 0; j + 2 <= size; j += 2) {
        const __m128d t = _mm_sub_pd(_mm_loadu_pd(b.diag.data() + j),
                                     _mm_mul_pd(_mm_loadu_pd(b.lower.data() + j),
                                                _mm_loadu_pd(b.upper.data() + j)));
        _mm_storeu_pd(x + j, _mm_mul_pd(t, _mm_loadu_pd(b.rhs.data() + j)));
    }
}

__attribute__((target("avx"))) void traffic_4wide(const Batch &b, double *x) {
    const std::size_t size = b.count * b.n;
    for (std::size_t j = 0; j + 4 <= size; j += 4) {
        const __m256d t = _mm256_sub_pd(_mm256_loadu_pd(b.diag.data() + j),
                                        _mm256_mul_pd(_mm256_loadu_pd(b.lower.data() + j),
                                                      _mm256_loadu_pd(b.upper.data() + j)));
        _mm256_storeu_pd(x + j, _mm256_mul_pd(t, _mm256_loadu_pd(b.rhs.data() + j)));
    }
}

void traffic(benchmark::State &state, void (*fn)(const Batch &, double *)) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        fn(b, b.x.data());
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
}

// The divider: `chains` independent reciprocals at a time, each chain
// x = 1 / x (which stays finite), so one chain measures a division's
// latency and many its throughput. ns_per_double is per division of one
// double.
constexpr int kRounds = 4096;

template <int Chains>
void divisions_sse2(benchmark::State &state) {
    __m128d v[Chains];
    for (int c = 0; c < Chains; ++c) v[c] = _mm_set1_pd(1.5 + c);
    const __m128d one = _mm_set1_pd(1.0);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int c = 0; c < Chains; ++c) v[c] = _mm_div_pd(one, v[c]);
        }
        for (int c = 0; c < Chains; ++c) benchmark::DoNotOptimize(v[c]);
    }
    state.counters["ns_per_double"] = benchmark::Counter(
        static_cast<double>(kRounds * Chains * 2) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <int Chains>
__attribute__((target("avx"))) void divisions_avx(benchmark::State &state) {
    __m256d v[Chains];
    for (int c = 0; c < Chains; ++c) v[c] = _mm256_set1_pd(1.5 + c);
    const __m256d one = _mm256_set1_pd(1.0);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int c = 0; c < Chains; ++c) v[c] = _mm256_div_pd(one, v[c]);
        }
        for (int c = 0; c < Chains; ++c) benchmark::DoNotOptimize(v[c]);
    }
    state.counters["ns_per_double"] = benchmark::Counter(
        static_cast<double>(kRounds * Chains * 4) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The library built for this machine, loaded beside the linked portable one.
solve_tridiagonal_fn native_library() {
    void *h = dlopen(NUMKERN_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", NUMKERN_NATIVE_LIBRARY, dlerror());
        std::exit(1);
    }
    return reinterpret_cast<solve_tridiagonal_fn>(dlsym(h, "solve_tridiagonal"));
}

solve_tridiagonal_fn portable_fn = &::solve_tridiagonal;
solve_tridiagonal_fn native_fn = nullptr;

// The portable lanes: the copy for every processor where numkern::batch
// holds two (the public function then picks one per call), else the only
// one.
#if NUMKERN_BENCH_LANE_COPIES
constexpr auto portable_lanes = &numkern::solve_tridiagonal_lanes_portable;
constexpr auto portable_lane_count = &numkern::solve_tridiagonal_lane_count_portable;
#else
constexpr auto portable_lanes = &numkern::solve_tridiagonal_lanes;
constexpr auto portable_lane_count = &numkern::solve_tridiagonal_lane_count;
#endif

}  // namespace

int main(int argc, char **argv) {
    native_fn = native_library();
    // The goal shapes, two just off a power of two (the interleaved
    // layout's row step is the batch size, and a step of a power of two
    // puts every row of a chunk in the same cache sets), and two whose
    // arrays fit the second-level cache.
    const std::vector<std::pair<int64_t, int64_t>> shapes = {
        {4096, 32}, {1024, 256}, {1024, 1024}, {64, 16384}, {4000, 32}, {1000, 256},
        {256, 32},  {64, 256}};
    auto add = [&](const std::string &name, auto fn, auto arg) {
        for (const auto &[count, n] : shapes) {
            benchmark::RegisterBenchmark(name.c_str(), fn, arg)
                ->Args({count, n})
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    };
    add("batch/library_portable", per_system, &portable_fn);
    add("batch/library_native", per_system, &native_fn);
    add("batch/lanes_portable", lanes, portable_lanes);
    add("batch/lanes_native", lanes, &numkern::solve_tridiagonal_lanes_native);
#if NUMKERN_BENCH_LANE_COPIES
    add("batch/lanes_dispatched", lanes, &numkern::solve_tridiagonal_lanes);
#endif
    add("batch/interleaved_lanes_portable", lanes_interleaved, portable_lanes);
    add("batch/interleaved_lanes_native", lanes_interleaved,
        &numkern::solve_tridiagonal_lanes_native);
#if NUMKERN_BENCH_LANE_COPIES
    add("batch/interleaved_lanes_dispatched", lanes_interleaved, &numkern::solve_tridiagonal_lanes);
#endif
    add("batch/traffic_2wide", traffic, &traffic_2wide);
    add("batch/traffic_4wide", traffic, &traffic_4wide);
    // Interleaved only: arrays past the caches whose rows do not lie a
    // multiple of 4 KiB apart, in whole rows all the same: 4,000 systems
    // of 128 rows row by row, 40 of 20,000 in one chunk of registers.
    const std::vector<std::pair<int64_t, int64_t>> interleaved_shapes = {{4000, 128}, {40, 20000}};
    for (const auto &[count, n] : interleaved_shapes) {
        for (const auto &[name, fn] : {std::pair{"batch/interleaved_lanes_portable",
                                                 portable_lanes},
                                       std::pair{"batch/interleaved_lanes_native",
                                                 &numkern::solve_tridiagonal_lanes_native}}) {
            benchmark::RegisterBenchmark(name, lanes_interleaved, fn)
                ->Args({count, n})
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark("batch/traffic_4wide", traffic, &traffic_4wide)
            ->Args({count, n})
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("limit/divide_latency_sse2", divisions_sse2<1>);
    benchmark::RegisterBenchmark("limit/divide_throughput_sse2", divisions_sse2<12>);
    benchmark::RegisterBenchmark("limit/divide_throughput_avx", divisions_avx<12>);
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("lanes_portable", std::to_string(portable_lane_count()));
    benchmark::AddCustomContext("lanes_dispatched",
                                std::to_string(numkern::solve_tridiagonal_lane_count()));
    benchmark::AddCustomContext("lanes_native",
                                std::to_string(numkern::solve_tridiagonal_lane_count_native()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
