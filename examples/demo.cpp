// numkern demo host: loads libnumkern.so at run time, as a simulation host
// would, and runs one real workload per kernel with a short report. The
// workloads go through the checked C++ layer (numkern.hpp), given the
// functions resolved with dlsym; the speed figures time the bare C calls.
//
//   numkern_demo [path/to/libnumkern.so]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "numkern.hpp"

namespace {

struct Library {
    void *handle = nullptr;
    numkern::solve_tridiagonal_fn solve = nullptr;
    numkern::delay_line_fn delay = nullptr;
    numkern::calculate_g_fn g = nullptr;
};

template <class Fn>
bool bind(void *handle, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "numkern_demo: the library has no symbol '%s'\n", name);
        return false;
    }
    return true;
}

bool open_library(const char *path, Library &lib) {
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        const char *why = dlerror();
        std::fprintf(stderr, "numkern_demo: cannot load '%s': %s\n", path, why ? why : "unknown error");
        return false;
    }
    return bind(lib.handle, "solve_tridiagonal", lib.solve) &&
           bind(lib.handle, "delay_line", lib.delay) && bind(lib.handle, "calculate_g", lib.g);
}

// Runs body() `calls` times and reports calls per second and ns per element.
template <class Body>
void report_speed(const char *what, long calls, long elements_per_call, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double seconds = took.count();
    std::printf("  speed      %.0f %s calls/s, %.2f ns per element (%ld calls of %ld)\n",
                static_cast<double>(calls) / seconds, what,
                seconds * 1e9 / (static_cast<double>(calls) * static_cast<double>(elements_per_call)),
                calls, elements_per_call);
}

const double kPi = 3.14159265358979323846;

// (a) u_t = u_xx on (0, 1), u = 0 at both ends, backward Euler on `cells`
// interior points: (I + r A) u_new = u_old with A = tridiag(-1, 2, -1).
// Started from sin(pi x), the exact solution is exp(-pi^2 t) sin(pi x).
bool heat_equation(const Library &lib) {
    const int32_t cells = 1000;
    const double dx = 1.0 / (cells + 1), dt = 1e-4;
    const int steps = 1000;
    const double r = dt / (dx * dx);
    std::vector<double> lower(cells, -r), diag(cells, 1.0 + 2.0 * r), upper(cells, -r), u(cells);
    for (int32_t i = 0; i < cells; ++i) u[static_cast<std::size_t>(i)] = std::sin(kPi * (i + 1) * dx);
    const tridiagonal_matrix m{lower.data(), diag.data(), upper.data()};
    for (int s = 0; s < steps; ++s) numkern::solve_tridiagonal(lower, diag, upper, u, u, lib.solve);

    const double t = steps * dt, decay = std::exp(-kPi * kPi * t);
    double max_error = 0;
    for (int32_t i = 0; i < cells; ++i) {
        const double exact = decay * std::sin(kPi * (i + 1) * dx);
        max_error = std::max(max_error, std::fabs(u[static_cast<std::size_t>(i)] - exact));
    }
    std::printf("solve_tridiagonal: heat equation, %d cells, %d backward-Euler steps to t = %.2f\n",
                cells, steps, t);
    std::printf("  result     peak %.6f, exact %.6f, max error %.2e (%.3f%% of peak; "
                "first order in dt)\n", u[cells / 2], decay * std::sin(kPi * (cells / 2 + 1) * dx),
                max_error, 100.0 * max_error / decay);
    std::vector<double> x(cells);
    report_speed("solve", 20000, cells, [&] { lib.solve(&m, u.data(), x.data(), cells); });
    return max_error < 1e-2 * decay;
}

// (b) Each line's row holds a sampled sine sin(w k + phase); reading it at a
// fractional position d must give sin(w d + phase).
bool delay_lines(const Library &lib) {
    const int32_t lines = 4096, length = 256;
    const double w = 2.0 * kPi / 32.0;  // 32 samples per period
    std::vector<double> buffer(static_cast<std::size_t>(lines) * length), frac(lines), out(lines),
        exact(lines);
    std::vector<int32_t> m1(lines), p0(lines), p1(lines), p2(lines);
    for (int32_t i = 0; i < lines; ++i) {
        const double phase = 0.001 * i;
        for (int32_t k = 0; k < length; ++k) {
            buffer[static_cast<std::size_t>(i) * length + static_cast<std::size_t>(k)] =
                std::sin(w * k + phase);
        }
        const double position = 1.0 + (length - 4) * (i + 0.5) / lines;  // fractional
        const auto whole = static_cast<int32_t>(position);
        const auto at = static_cast<std::size_t>(i);
        m1[at] = whole - 1, p0[at] = whole, p1[at] = whole + 1, p2[at] = whole + 2;
        frac[at] = position - whole;
        exact[at] = std::sin(w * position + phase);
    }
    numkern::delay_line(buffer, m1, p0, p1, p2, frac, out, length, lib.delay);
    double max_error = 0;
    for (std::size_t i = 0; i < out.size(); ++i) max_error = std::max(max_error, std::fabs(out[i] - exact[i]));
    std::printf("delay_line: %d lines of a sampled sine (32 samples per period), fractional delays\n",
                lines);
    std::printf("  result     max error against the exact delayed sine %.2e\n", max_error);
    report_speed("delay_line", 20000, lines, [&] {
        lib.delay(buffer.data(), m1.data(), p0.data(), p1.data(), p2.data(), frac.data(),
                  out.data(), length, lines);
    });
    return max_error < 1e-4;
}

// (c) The g vector of a million elements, several at a time, against the
// library's own one-at-a-time path, element i from a two-element call on
// elements i-1 and i (too short for a vector), and against g written over a
// copy of its input a, which takes the vector path too: all three must
// give the same bits. (The formula itself is pinned by the golden-vector
// tests.)
bool g_vector(const Library &lib) {
    const int32_t n = 1 << 20;
    std::vector<std::vector<double>> in(7, std::vector<double>(n));
    uint64_t state = 12345;
    for (auto &v : in) {
        for (double &x : v) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            x = static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
        }
    }
    const double s = 0.25;
    std::vector<double> g(n), one_at_a_time(n), in_place(in[0]);
    numkern::calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6], g, s, lib.g);
    numkern::calculate_g(in_place, in[1], in[2], in[3], in[4], in[5], in[6], in_place, s, lib.g);
    one_at_a_time[0] = g[0];
    for (std::size_t i = 1; i < one_at_a_time.size(); ++i) {
        double pair[2];
        lib.g(&in[0][i - 1], &in[1][i - 1], &in[2][i - 1], &in[3][i - 1], &in[4][i - 1],
              &in[5][i - 1], &in[6][i - 1], pair, 2, s);
        one_at_a_time[i] = pair[1];
    }
    long differ = 0, differ_in_place = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        differ += std::memcmp(&g[i], &one_at_a_time[i], sizeof(double)) != 0;
        differ_in_place += std::memcmp(&g[i], &in_place[i], sizeof(double)) != 0;
    }
    std::printf("calculate_g: %d elements, several at a time against one at a time "
                "(two-element calls) and against g written over its input a\n", n);
    std::printf("  result     %ld of %d elements differ in any bit (one at a time), "
                "%ld (in place)\n", differ, n, differ_in_place);
    report_speed("calculate_g", 200, n, [&] {
        lib.g(in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data(), in[5].data(),
              in[6].data(), g.data(), n, s);
    });
    return differ == 0 && differ_in_place == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [path/to/libnumkern.so]\n", argv[0]);
        return 2;
    }
    const char *path = argc == 2 ? argv[1] : NUMKERN_DEFAULT_LIBRARY;
    Library lib;
    if (!open_library(path, lib)) return 1;
    std::printf("numkern demo, library %s\n\n", path);
    bool ok = heat_equation(lib);
    std::printf("\n");
    ok = delay_lines(lib) && ok;
    std::printf("\n");
    ok = g_vector(lib) && ok;
    dlclose(lib.handle);
    std::printf("\n%s\n", ok ? "all three workloads agree with their exact answers"
                             : "FAILED: a workload disagrees with its exact answer");
    return ok ? 0 : 1;
}
