// The kernels split over worker threads, against what this machine can give
// the same thread counts, all in one run. For each kernel, size and worker
// count w (2, 4, 8), side by side within one benchmark (<kernel>/<size>/
// workers:<w>), each variant's time per call in the counter <variant>_us:
//
// - one, pool: the prepared plan (checked once, then run()) at one worker and
//   at w, on the host's thread pool;
// - checked_one, checked: the one-shot call (checks and all), one and w;
// - openmp: an OpenMP `parallel for` over exactly the pieces the plan makes,
//   one piece a thread (or dynamic where the plan has more pieces than
//   workers), each piece the same library calls (so the same bits): the
//   reference for the pool's own cost;
// - ceiling_one, ceiling: for calculate_g and delay_line the triad
//   a[i] = b[i] + s * c[i] over arrays of the case's bytes (the memory
//   ceiling at that size); for the batched solve independent divisions in
//   registers (the divider's ceiling); at one thread and over the threads the
//   plan can use;
// - triad_one, triad: for the batched solve, the triad over the batch's bytes
//   too: what the caches the batch lives in give its threads.
//
// With --pin (bench_pin.h) piece i of a call runs on the same CPU whichever
// variant runs it. bench/workers_report.py turns the JSON into the table of
// speed-ups. OpenMP is used here only, as a reference; the library and its
// host layers never use it.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "numkern.h"
#include "numkern_batch.hpp"
#include "numkern_lanes.hpp"
#include "bench_pin.h"

namespace {

const int kWorkers[] = {1, 2, 4, 8};
using numkern::detail::piece_start;  // the OpenMP reference cuts where the plan cuts

// Calls piece(i) for every piece: directly for one piece (as the plans do), one
// OpenMP thread per piece when there are no more pieces than threads, else
// `threads` threads taking each piece as they become free (as the pool does).
template <class F>
void openmp_pieces(std::size_t pieces, int threads, F &&piece) {
    const auto n = static_cast<long>(pieces);
    if (pieces <= 1) {
        piece(std::size_t{0});
    } else if (pieces <= static_cast<std::size_t>(threads)) {
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(pieces))
        for (long i = 0; i < n; ++i) piece(static_cast<std::size_t>(i));
    } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (long i = 0; i < n; ++i) piece(static_cast<std::size_t>(i));
    }
}

uint64_t seed_state = 0x5eed5eedu;
double unit() {
    seed_state = seed_state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed_state >> 11) * 0x1p-53;
}

std::vector<double> uniform(std::size_t n, double lo, double hi) {
    std::vector<double> v(n);
    for (auto &x : v) x = lo + (hi - lo) * unit();
    return v;
}

constexpr double kS = 0.75;

// A plan's run: calculate_g's takes its s.
template <class Plan>
void run_plan(const Plan &plan) {
    if constexpr (requires { plan.run(); }) plan.run();
    else plan.run(kS);
}

// The OpenMP loop over the plan's p pieces of a case's c.items() items, each
// piece the case's own library call over its items.
template <class Case>
void openmp(Case &c, int w, std::size_t p) {
    openmp_pieces(p, w, [&](std::size_t i) {
        const std::size_t first = piece_start(i, p, c.items());
        c.piece(first, piece_start(i + 1, p, c.items()) - first);
    });
}

struct GCase {
    std::size_t n;
    std::vector<double> in[7];
    std::vector<double> g, expected;

    explicit GCase(std::size_t size) : n(size), g(size), expected(size) {
        for (auto &v : in) v = uniform(n, -1.0, 1.0);
        call(0, expected.data(), static_cast<int32_t>(n));
    }
    std::span<const double> span(int k) const { return in[k]; }
    std::size_t bytes() const { return 8 * n * sizeof(double); }
    std::size_t items() const { return n; }
    std::vector<double> &result() { return g; }

    numkern::g_plan plan(int w) {
        return numkern::plan_calculate_g(span(0), span(1), span(2), span(3), span(4), span(5),
                                         span(6), g, numkern::workers{w});
    }
    void checked(int w) {
        numkern::calculate_g(span(0), span(1), span(2), span(3), span(4), span(5), span(6), g,
                             kS, numkern::workers{w});
    }
    void call(std::size_t at, double *to, int32_t size) const {
        ::calculate_g(in[0].data() + at, in[1].data() + at, in[2].data() + at, in[3].data() + at,
                      in[4].data() + at, in[5].data() + at, in[6].data() + at, to, size, kS);
    }
    // Element `first` of a piece is computed from s by that piece's call:
    // its ordinary value comes from a two-element call one element earlier.
    void piece(std::size_t first, std::size_t size) {
        call(first, g.data() + first, static_cast<int32_t>(size));
        if (first > 0) {
            double pair[2];
            call(first - 1, pair, 2);
            g[first] = pair[1];
        }
    }
};

// Rows of 16 samples, each line reading four consecutive ones from a random
// start: about two cache lines of the buffer per line, as a bank of short
// delay lines reads them.
constexpr int32_t kStride = 16;

struct DelayCase {
    std::size_t n;
    std::vector<double> buffer, frac, out, expected;
    std::vector<int32_t> pos[4];

    explicit DelayCase(std::size_t lines)
        : n(lines), buffer(uniform(lines * kStride, -1.0, 1.0)), frac(uniform(lines, 0.0, 1.0)),
          out(lines), expected(lines) {
        for (auto &p : pos) p.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto start = static_cast<int32_t>(unit() * (kStride - 3));
            for (int k = 0; k < 4; ++k) pos[k][i] = start + k;
        }
        if (static_cast<int64_t>(n) * kStride > INT32_MAX) {
            std::fprintf(stderr, "delay_line fixture of %zu lines wraps its row base\n", n);
            std::exit(1);
        }
        piece(0, n, expected.data());
    }
    std::size_t bytes() const {
        return n * (4 * sizeof(int32_t) + 2 * sizeof(double) + kStride * sizeof(double));
    }

    std::span<const int32_t> at(int k) const { return pos[k]; }
    numkern::delay_plan plan(int w) {
        return numkern::plan_delay_line(std::span<const double>(buffer), at(0), at(1), at(2), at(3),
                                        std::span<const double>(frac), std::span<double>(out),
                                        kStride, numkern::workers{w});
    }
    void checked(int w) {
        numkern::delay_line(std::span<const double>(buffer), at(0), at(1), at(2), at(3),
                            std::span<const double>(frac), std::span<double>(out), kStride,
                            numkern::workers{w});
    }
    std::size_t items() const { return n; }
    std::vector<double> &result() { return out; }
    void piece(std::size_t first, std::size_t size) { piece(first, size, out.data()); }
    void piece(std::size_t first, std::size_t size, double *to) const {
        ::delay_line(buffer.data() + static_cast<std::ptrdiff_t>(first) * kStride,
                     pos[0].data() + first, pos[1].data() + first, pos[2].data() + first,
                     pos[3].data() + first, frac.data() + first, to + first, kStride,
                     static_cast<int32_t>(size));
    }
};

// The batch solver the Python package uses: several systems per register.
constexpr numkern::solve_rows_fn solve_in_lanes = numkern::solve_rows_in_lanes;

struct SolveCase {
    std::size_t count, n;
    std::vector<double> lower, diag, upper, rhs, x, expected;

    SolveCase(std::size_t systems, std::size_t rows)
        : count(systems), n(rows), lower(uniform(count * n, -0.5, 0.5)),
          diag(uniform(count * n, 2.0, 3.0)), upper(uniform(count * n, -0.5, 0.5)),
          rhs(uniform(count * n, -0.5, 0.5)), x(count * n), expected(count * n) {
        for (std::size_t at = 0; at < count * n; at += n) {
            const tridiagonal_matrix m{lower.data() + at, diag.data() + at, upper.data() + at};
            ::solve_tridiagonal(&m, rhs.data() + at, expected.data() + at, static_cast<int32_t>(n));
        }
    }
    std::size_t bytes() const { return 5 * count * n * sizeof(double); }
    numkern::rows<const double> in(const std::vector<double> &v) const {
        return {v.data(), count, n, static_cast<std::ptrdiff_t>(n)};
    }
    numkern::rows<double> out() { return {x.data(), count, n, static_cast<std::ptrdiff_t>(n)}; }

    numkern::solve_plan plan(int w) {
        return numkern::plan_solve_tridiagonal(in(lower), in(diag), in(upper), in(rhs), out(),
                                               numkern::workers{w}, solve_in_lanes);
    }
    void checked(int w) {
        numkern::solve_tridiagonal_batch(in(lower), in(diag), in(upper), in(rhs), out(),
                                         {numkern::workers{w}, false, solve_in_lanes});
    }
    std::size_t items() const { return count; }
    std::vector<double> &result() { return x; }
    void piece(std::size_t first, std::size_t size) {
        solve_in_lanes(in(lower).part(first, size), in(diag).part(first, size),
                       in(upper).part(first, size), in(rhs).part(first, size),
                       out().part(first, size), &::solve_tridiagonal);
    }
};

// Every variant at every worker count gives the bits of one call over the
// whole input, or the comparison is not of the same work.
template <class Case>
void check(const char *what, Case &c) {
    std::vector<double> &result = c.result();
    for (const int w : kWorkers) {
        const char *variant = nullptr;
        auto expect = [&](const char *name) {
            if (std::memcmp(result.data(), c.expected.data(), result.size() * sizeof(double)) != 0) {
                variant = name;
            }
            std::fill(result.begin(), result.end(), 0.0);
        };
        run_plan(c.plan(w));
        expect("pool");
        c.checked(w);
        expect("checked");
        openmp(c, w, c.plan(w).pieces);
        expect("openmp");
        if (variant != nullptr) {
            std::fprintf(stderr, "%s, %s, workers = %d: not the bits of one call\n", what, variant, w);
            std::exit(1);
        }
    }
}

// a = b + s * c over three arrays of `bytes` in all, in `pieces` equal
// pieces on up to `threads` OpenMP threads (as openmp_pieces runs them).
struct Triad {
    std::size_t n;
    std::vector<double> a, b, c;
    explicit Triad(std::size_t bytes)
        : n(bytes / (3 * sizeof(double))), a(n), b(uniform(n, -1.0, 1.0)), c(uniform(n, -1.0, 1.0)) {}

    void run(std::size_t p, int threads) {
        openmp_pieces(p, threads, [&](std::size_t i) {
            const std::size_t end = piece_start(i + 1, p, n);
            double *__restrict out = a.data();
            const double *__restrict x = b.data();
            const double *__restrict y = c.data();
            for (std::size_t j = piece_start(i, p, n); j < end; ++j) out[j] = x[j] + kS * y[j];
        });
    }
};

// Eight independent chains x = 1 / (x + c) of two lanes each per thread, a
// fixed total split over the threads: divisions with nothing waiting on
// memory, the bound of the batched solve.
constexpr long kComputeRounds = 1 << 18;

__m128d divide_chains(long rounds) {
    __m128d v[8];
    for (int k = 0; k < 8; ++k) v[k] = _mm_set1_pd(1.0 + 0.125 * k);
    const __m128d c = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    for (long r = 0; r < rounds; ++r) {
        for (auto &x : v) x = _mm_div_pd(one, _mm_add_pd(x, c));
    }
    __m128d sum = v[0];
    for (int k = 1; k < 8; ++k) sum = _mm_add_pd(sum, v[k]);
    return sum;
}

void compute(int threads) {
    const auto p = static_cast<std::size_t>(threads);
    double sums[8] = {};
    openmp_pieces(p, threads, [&](std::size_t i) {
        const auto rounds = static_cast<long>(piece_start(i + 1, p, kComputeRounds) -
                                              piece_start(i, p, kComputeRounds));
        sums[i] = _mm_cvtsd_f64(divide_chains(rounds));
    });
    benchmark::DoNotOptimize(sums);
}

// Each benchmark runs every variant in turn within each iteration, a block of
// calls of about 5 ms each, so that all of them see the machine as it is at
// that moment; the first variant of each turn rotates. Between blocks the
// program rests until the threads of the variant before sleep (see rest).
// Each block starts with 2 ms of untimed calls, the steady state of a host
// calling step after step: the arrays lie in the caches as the variant itself
// leaves them, and CPUs that slept are awake again (on a virtual machine their
// first calls take up to 2.5x as long for a millisecond or two; blocks of a
// fixed count of calls made the pool look 1.3x slower than OpenMP). The timed
// part is as many calls as fit in 5 ms, in runs of about a sixteenth of that
// between looks at the clock; each variant's time per call is the median over
// its blocks, and the ratios are taken between counters of one repetition.
struct Variant {
    Variant(std::string n, std::function<void()> f) : name(std::move(n)), call(std::move(f)) {}
    std::string name;
    std::function<void()> call;
    long run = 1;                  // calls between looks at the clock
    std::vector<double> per_call;  // seconds per call, one entry per block
};

// CPU time of the whole process so far (every thread), in seconds.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Sleeps 10 ms, then on in steps of 2 ms until a step in which the process
// used less than a tenth of one CPU (200 ms at most). The pool's helpers watch
// for work for 2 ms after a call, but libgomp's threads spin for about 10 ms,
// so a fixed 10 ms left them on the cores the next variant's threads wanted.
void rest() {
    using std::chrono::milliseconds;
    std::this_thread::sleep_for(milliseconds(10));
    for (int step = 0; step < 100; ++step) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(milliseconds(2));
        if (process_cpu_seconds() - before < 2e-4) return;
    }
}

// Calls v for `seconds` at least, in runs of v.run calls; the time per call.
double per_call_over(const Variant &v, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    long calls = 0;
    double spent = 0;
    do {
        for (long i = 0; i < v.run; ++i) v.call();
        calls += v.run;
        benchmark::ClobberMemory();
        spent = std::chrono::duration<double>(clock::now() - begin).count();
    } while (spent < seconds);
    return spent / static_cast<double>(calls);
}

void side_by_side(benchmark::State &state, std::vector<Variant> variants, std::size_t pieces,
                  std::size_t bytes) {
    for (auto &v : variants) {
        v.call();  // pages touched, threads started
        const double once = per_call_over(v, 1e-3);
        v.run = std::clamp(static_cast<long>(5e-3 / 16 / once), 1L, 10000L);
    }
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            Variant &v = variants[(first + k) % variants.size()];
            rest();
            per_call_over(v, 2e-3);  // untimed: the steady state of a host calling in a loop
            v.per_call.push_back(per_call_over(v, 5e-3));
        }
        first = (first + 1) % variants.size();
    }
    for (auto &v : variants) {
        auto mid = v.per_call.begin() + static_cast<std::ptrdiff_t>(v.per_call.size() / 2);
        std::nth_element(v.per_call.begin(), mid, v.per_call.end());
        state.counters[v.name + "_us"] = 1e6 * *mid;
    }
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Registers one case at workers 2, 4 and 8, its bits checked first, with the
// variants of the file's head; the triad in as many pieces as the plan's. The
// plan's split is taken once here: making a plan checks the arguments (every
// index, for delay_line), work the OpenMP loop must not repeat on each call.
// Cases and triads are kept (one store of each kind) to the end of the program.
template <class T, class... Args>
T &kept(Args... args) {
    static std::deque<T> all;
    return all.emplace_back(args...);
}

template <class Case, class... Args>
void add_case(const char *what, const std::string &name, bool divisions, Args... args) {
    Case &c = kept<Case>(args...);
    check(what, c);
    Triad *triad = &kept<Triad>(c.bytes());
    for (const int w : {2, 4, 8}) {
        auto run = [&c](int workers) { return [&c, plan = c.plan(workers)] { run_plan(plan); }; };
        const std::size_t pieces = c.plan(w).pieces;
        const std::size_t bytes = c.bytes();
        const int threads = static_cast<int>(std::min(pieces, static_cast<std::size_t>(w)));
        std::vector<Variant> variants = {
            {"one", run(1)},
            {"pool", run(w)},
            {"checked_one", [&c] { c.checked(1); }},
            {"checked", [&c, w] { c.checked(w); }},
            {"openmp", [&c, w, pieces] { openmp(c, w, pieces); }},
        };
        if (divisions) {
            variants.push_back({"ceiling_one", [] { compute(1); }});
            variants.push_back({"ceiling", [threads] { compute(threads); }});
        }
        const std::string triad_name = divisions ? "triad" : "ceiling";
        variants.push_back({triad_name + "_one", [triad] { triad->run(1, 1); }});
        variants.push_back({triad_name, [triad, pieces, threads] { triad->run(pieces, threads); }});
        benchmark::RegisterBenchmark((name + "/workers:" + std::to_string(w)).c_str(),
                                     [variants, pieces, bytes](benchmark::State &state) {
                                         side_by_side(state, variants, pieces, bytes);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The arguments as given, for running again with --pin.
    std::vector<char *> args(argv, argv + argc + 1);
    benchmark::Initialize(&argc, argv);
    // --sizes=small keeps to the smaller cases (the smoke test).
    bool small = false;
    std::vector<int> pinned;
    for (int i = 1; i < argc; ++i) {
        small |= std::strcmp(argv[i], "--sizes=small") == 0;
        if (std::strncmp(argv[i], "--pin", 5) == 0) {
            pinned = bench::pin_list(argv[i]);
            if (pinned.empty()) {
                std::fprintf(stderr, "--pin: no CPUs in %s\n", argv[i]);
                return 1;
            }
        }
    }
    // Before the checks below start the pool and OpenMP's threads anywhere.
    if (!pinned.empty()) bench::pin_threads(pinned, args);

    std::vector<std::size_t> g_sizes = {1 << 10, 1 << 12, 1 << 14, 1 << 16, 1 << 17, 1 << 18,
                                        1 << 19, 1 << 20, 1 << 22};
    std::vector<std::size_t> delay_sizes = {1 << 10, 1 << 12, 1 << 13, 1 << 14,
                                            1 << 16, 1 << 18, 1 << 20};
    std::vector<std::pair<std::size_t, std::size_t>> solve_shapes = {
        {8, 256}, {16, 256}, {64, 256}, {1024, 256}, {4096, 256}, {4096, 32}};
    if (small) {
        g_sizes = {1 << 10, 1 << 16};
        delay_sizes = {1 << 10, 1 << 16};
        solve_shapes = {{64, 256}, {4096, 32}};
    }

    using std::to_string;
    for (const std::size_t n : g_sizes) add_case<GCase>("calculate_g", "g/" + to_string(n), false, n);
    for (const std::size_t n : delay_sizes) {
        add_case<DelayCase>("delay_line", "delay/" + to_string(n), false, n);
    }
    for (const auto &[count, n] : solve_shapes) {
        add_case<SolveCase>("solve_tridiagonal_batch", "solve/" + to_string(count) + "x" + to_string(n),
                            true, count, n);
    }

    benchmark::AddCustomContext("omp_max_threads", std::to_string(omp_get_max_threads()));
    benchmark::AddCustomContext("delay_stride", std::to_string(kStride));
    benchmark::AddCustomContext("pinned_cpus", pinned.empty() ? "none" : bench::joined(pinned));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
