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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lane_table.h"
#include "numkern.h"
#include "numkern_lanes.hpp"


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


// A bare interleaved solve beside the library's, four lanes (AVX), to see
// how far the library's path is from the loop it runs: the same operations
// in the same order, with no finite check, no NaN re-solve and no systems
// left over (only counts that are a multiple of the block or chunk).
//  - across: the systems in blocks of `block`, every register of a block
//    through row i before any goes on to row i + 1, w in a scratch; the
//    forward x in x's own rows, or in the scratch beside w (in_scratch),
//    whose rows are then contiguous;
//  - chunks: G registers through every row, their chains held in
//    registers, w in a scratch and the forward x in x's own rows.
// The scratch sits `offset` bytes past the inputs' place in a 4 KiB page,
// so that the effect of its stores on the inputs' loads can be seen.
typedef double v4 __attribute__((vector_size(32)));
__attribute__((target("avx2"), always_inline)) inline v4 ld(const double *p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
__attribute__((target("avx2"), always_inline)) inline void st(double *p, v4 v) {
    std::memcpy(p, &v, sizeof v);
}

template <int G>
__attribute__((target("avx2"))) void bare_chunks(const Batch &b, double *x, v4 *scratch) {
    const auto e = static_cast<std::ptrdiff_t>(b.count);
    const auto n = static_cast<std::ptrdiff_t>(b.n);
    const v4 one = {1.0, 1.0, 1.0, 1.0};
    for (std::ptrdiff_t k = 0; k + 4 * G <= e; k += 4 * G) {
        const double *l = b.lower.data() + k, *d = b.diag.data() + k, *u = b.upper.data() + k,
                     *r = b.rhs.data() + k;
        double *xo = x + k;
        v4 wp[G], xp[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const v4 m = one / ld(d + 4 * g);
            wp[g] = ld(u + 4 * g) * m;
            xp[g] = m * ld(r + 4 * g);
            scratch[g] = wp[g];
            st(xo + 4 * g, xp[g]);
        }
        for (std::ptrdiff_t i = 1; i < n; ++i) {
            const std::ptrdiff_t at = i * e;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                const v4 lv = ld(l + at + 4 * g);
                const v4 m = one / (ld(d + at + 4 * g) - wp[g] * lv);
                wp[g] = ld(u + at + 4 * g) * m;
                xp[g] = (ld(r + at + 4 * g) - xp[g] * lv) * m;
                scratch[i * G + g] = wp[g];
                st(xo + at + 4 * g, xp[g]);
            }
        }
        for (std::ptrdiff_t i = n - 2; i >= 0; --i) {
            double *to = xo + i * e;
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                xp[g] = ld(to + 4 * g) - xp[g] * scratch[i * G + g];
                st(to + 4 * g, xp[g]);
            }
        }
    }
}

__attribute__((target("avx2"))) void bare_across(const Batch &b, double *xout, v4 *scratch,
                                                 std::ptrdiff_t block, bool in_scratch) {
    const auto e = static_cast<std::ptrdiff_t>(b.count);
    const auto n = static_cast<std::ptrdiff_t>(b.n);
    const std::ptrdiff_t regs = block / 4;
    const v4 one = {1.0, 1.0, 1.0, 1.0};
    for (std::ptrdiff_t k = 0; k + block <= e; k += block) {
        const double *l0 = b.lower.data() + k, *d0 = b.diag.data() + k, *u0 = b.upper.data() + k,
                     *r0 = b.rhs.data() + k;
        double *x = xout + k;
        v4 *w = scratch;
        double *xf = in_scratch ? reinterpret_cast<double *>(scratch + n * regs) : x;
        const std::ptrdiff_t ef = in_scratch ? block : e;
        for (std::ptrdiff_t r = 0; r < regs; ++r) {
            const v4 m = one / ld(d0 + 4 * r);
            w[r] = ld(u0 + 4 * r) * m;
            st(xf + 4 * r, m * ld(r0 + 4 * r));
        }
        for (std::ptrdiff_t i = 1; i < n; ++i) {
            const std::ptrdiff_t at = i * e;
            const double *l = l0 + at, *d = d0 + at, *u = u0 + at, *rh = r0 + at;
            double *xr = xf + i * ef;
            v4 *wr = w + i * regs;
            for (std::ptrdiff_t r = 0; r < regs; ++r) {
                const v4 lv = ld(l + 4 * r);
                const v4 m = one / (ld(d + 4 * r) - wr[r - regs] * lv);
                wr[r] = ld(u + 4 * r) * m;
                st(xr + 4 * r, (ld(rh + 4 * r) - ld(xr - ef + 4 * r) * lv) * m);
            }
        }
        if (in_scratch) {
            for (std::ptrdiff_t r = 0; r < regs; ++r) {
                st(x + (n - 1) * e + 4 * r, ld(xf + (n - 1) * ef + 4 * r));
            }
        }
        for (std::ptrdiff_t i = n - 2; i >= 0; --i) {
            double *to = x + i * e;
            const double *from = xf + i * ef;
            const v4 *wr = w + i * regs;
            for (std::ptrdiff_t r = 0; r < regs; ++r) {
                st(to + 4 * r, ld(from + 4 * r) - ld(to + e + 4 * r) * wr[r]);
            }
        }
    }
}

// A scratch of `bytes` at `offset` past the inputs' place in a page.
struct page_scratch {
    char *raw;
    v4 *at;
    page_scratch(const Batch &b, std::size_t bytes, std::size_t offset)
        : raw(static_cast<char *>(std::aligned_alloc(4096, (bytes + 8191) / 4096 * 4096))) {
        const std::size_t in_page = reinterpret_cast<std::uintptr_t>(b.lower.data()) % 4096;
        at = reinterpret_cast<v4 *>(raw + (in_page + offset) % 4096 / 32 * 32);
    }
    ~page_scratch() { std::free(raw); }
};

template <int G>
void bare_chunks_bench(benchmark::State &state, std::size_t offset) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const page_scratch scratch(b, b.n * G * sizeof(v4), offset);
    for (auto _ : state) {
        bare_chunks<G>(b, b.x.data(), scratch.at);
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
}

// block 0: the whole batch in one block.
void bare_across_bench(benchmark::State &state, std::ptrdiff_t block, bool in_scratch,
                       std::size_t offset) {
    Batch &b = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const auto count = static_cast<std::ptrdiff_t>(b.count);
    if (block == 0 || block > count) block = count;
    const page_scratch scratch(b, b.n * static_cast<std::size_t>(block) / 2 * sizeof(v4), offset);
    for (auto _ : state) {
        bare_across(b, b.x.data(), scratch.at, block, in_scratch);
        benchmark::DoNotOptimize(b.x.data());
        benchmark::ClobberMemory();
    }
    rows_counter(state, b);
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
const numkern::solve_rows_fn portable_lanes = numkern::portable::lanes.solve;
const numkern::solve_rows_fn native_lanes = numkern::native::lanes.solve;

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
    add("batch/lanes_native", lanes, native_lanes);
#if NUMKERN_BENCH_LANE_COPIES
    add("batch/lanes_dispatched", lanes, &numkern::solve_tridiagonal_lanes);
#endif
    add("batch/interleaved_lanes_portable", lanes_interleaved, portable_lanes);
    add("batch/interleaved_lanes_native", lanes_interleaved,
        native_lanes);
#if NUMKERN_BENCH_LANE_COPIES
    add("batch/interleaved_lanes_dispatched", lanes_interleaved, &numkern::solve_tridiagonal_lanes);
#endif
    add("batch/traffic_2wide", traffic, &traffic_2wide);
    add("batch/traffic_4wide", traffic, &traffic_4wide);
    // The bare interleaved solves (four lanes), at the goal shapes and the
    // two that fit the second-level cache: whole rows across, blocks of 512
    // systems with the forward x in the scratch, chunks of 16 registers; the
    // scratch 32 bytes past the inputs in a page and half a page from them.
    const std::vector<std::pair<int64_t, int64_t>> bare_shapes = {
        {4096, 32}, {1024, 256}, {1024, 1024}, {64, 16384}, {256, 32}, {64, 256}};
    auto add_bare = [&](const std::string &name, auto fn) {
        for (const auto &[count, n] : bare_shapes) {
            benchmark::RegisterBenchmark(name.c_str(), fn)
                ->Args({count, n})
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    };
    for (std::size_t offset : {32, 2048}) {
        const std::string at = "_at" + std::to_string(offset);
        add_bare("batch/interleaved_bare_across" + at, [offset](benchmark::State &s) {
            bare_across_bench(s, 0, false, offset);
        });
        add_bare("batch/interleaved_bare_blocks512" + at, [offset](benchmark::State &s) {
            bare_across_bench(s, 512, true, offset);
        });
        add_bare("batch/interleaved_bare_chunks16" + at,
                 [offset](benchmark::State &s) { bare_chunks_bench<16>(s, offset); });
    }
    // Interleaved only: arrays past the caches whose rows do not lie a
    // multiple of 4 KiB apart, in whole rows all the same: 4,000 systems
    // of 128 rows row by row, 40 of 20,000 in one chunk of registers.
    const std::vector<std::pair<int64_t, int64_t>> interleaved_shapes = {{4000, 128}, {40, 20000}};
    for (const auto &[count, n] : interleaved_shapes) {
        for (const auto &[name, fn] : {std::pair{"batch/interleaved_lanes_portable",
                                                 portable_lanes},
                                       std::pair{"batch/interleaved_lanes_native",
                                                 native_lanes}}) {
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
    benchmark::AddCustomContext("lanes_portable", std::to_string(numkern::portable::lanes.lane_count));
    benchmark::AddCustomContext("lanes_dispatched",
                                std::to_string(numkern::solve_tridiagonal_lane_count()));
    benchmark::AddCustomContext("lanes_native",
                                std::to_string(numkern::native::lanes.lane_count));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
