"""The numkern demo, driven from Python: ``python3 -m numkern.demo``.

Runs the workloads of the C++ demo host through the checked and prepared
calls and prints the same report. When matplotlib is importable it also
writes a PNG with the heat-equation profile at a few times against the
exact solution, and the delay-line interpolation error over the
fractional position.
"""
import argparse
import math
import sys
import time

import numpy as np

from . import LibraryNotFoundError, load


def speed(what, calls, elements, run):
    start = time.perf_counter()
    for _ in range(calls):
        run()
    seconds = time.perf_counter() - start
    print("  speed      %.0f %s calls/s, %.2f ns per element (%d calls of %d)"
          % (calls / seconds, what, seconds * 1e9 / (calls * elements), calls, elements))


def heat_equation(lib):
    """u_t = u_xx on (0, 1), zero ends, backward Euler; exact exp(-pi^2 t) sin(pi x)."""
    cells, dt, steps = 1000, 1e-4, 1000
    dx = 1.0 / (cells + 1)
    r = dt / (dx * dx)
    x = np.arange(1, cells + 1) * dx
    lower = np.full(cells, -r)
    diag = np.full(cells, 1.0 + 2.0 * r)
    u = np.sin(math.pi * x)
    step = lib.prepare_solve(lower, diag, lower, u, u)  # in place, one ctypes call per step
    snapshots = {0: u.copy()}
    for s in range(1, steps + 1):
        step()
        if s in (100, 300, 1000):
            snapshots[s] = u.copy()
    t = steps * dt
    decay = math.exp(-math.pi ** 2 * t)
    error = np.max(np.abs(u - decay * np.sin(math.pi * x)))
    print("solve_tridiagonal: heat equation, %d cells, %d backward-Euler steps to t = %.2f"
          % (cells, steps, t))
    print("  result     peak %.6f, exact %.6f, max error %.2e (%.3f%% of peak; first order in dt)"
          % (u[cells // 2], decay * math.sin(math.pi * x[cells // 2]), error,
             100.0 * error / decay))
    out = np.empty(cells)
    speed("solve", 20000, cells, lib.prepare_solve(lower, diag, lower, u, out))
    return error < 1e-2 * decay, (x, dt, snapshots)


def delay_lines(lib):
    """Rows of a sampled sine read at fractional positions."""
    lines, length = 4096, 256
    w = 2.0 * math.pi / 32.0
    phase = 0.001 * np.arange(lines)
    buffer = np.sin(w * np.arange(length)[None, :] + phase[:, None])
    position = 1.0 + (length - 4) * (np.arange(lines) + 0.5) / lines
    whole = position.astype(np.int32)
    frac = position - whole
    pos = [whole - 1, whole, whole + 1, whole + 2]
    out = lib.delay_line(buffer, *pos, frac)
    error = np.max(np.abs(out - np.sin(w * position + phase)))
    print("delay_line: %d lines of a sampled sine (32 samples per period), fractional delays"
          % lines)
    print("  result     max error against the exact delayed sine %.2e" % error)
    speed("delay_line", 20000, lines, lib.prepare_delay_line(buffer, *pos, frac, out))

    # The error of one line over the fractional position, for the plot.
    t = np.linspace(0.0, 1.0, 201)
    n = t.size
    row = np.sin(w * np.arange(8))
    curve = lib.delay_line(row, np.full(n, 2), np.full(n, 3), np.full(n, 4), np.full(n, 5),
                           t, stride=0)
    return error < 1e-4, (t, curve - np.sin(w * (3 + t)))


def g_vector(lib):
    n = 1 << 20
    rng = np.random.default_rng(12345)
    arrays = [rng.uniform(-0.5, 0.5, n) for _ in range(7)]
    a, b, c, d, e, f, h = arrays
    s = 0.25
    g = lib.calculate_g(*arrays, s)
    # The kernel's one-at-a-time path: element i from a two-element call on
    # elements i-1 and i, too short for a vector (for the first elements
    # only: a call per element from Python is slow). And g written over a
    # copy of a, which takes the vector path too. All must give the same bits.
    first = 4096
    one_at_a_time = np.array([g[0]] + [
        lib.calculate_g(*(x[i - 1:i + 1] for x in arrays), s)[1] for i in range(1, first)])
    in_place = a.copy()
    lib.calculate_g(in_place, b, c, d, e, f, h, s, out=in_place)
    differ = int(np.count_nonzero(g[:first].view(np.uint64) != one_at_a_time.view(np.uint64)))
    differ_in_place = int(np.count_nonzero(g.view(np.uint64) != in_place.view(np.uint64)))
    print("calculate_g: %d elements, several at a time against one at a time (two-element "
          "calls, first %d) and against g written over its input a" % (n, first))
    print("  result     %d of %d elements differ in any bit (one at a time), %d of %d (in place)"
          % (differ, first, differ_in_place, n))
    run = lib.prepare_g(*arrays, g)
    speed("calculate_g", 200, n, lambda: run(s))
    return differ == 0 and differ_in_place == 0


def plot(path, heat, error_curve):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(matplotlib is not importable: no picture written)")
        return
    x, dt, snapshots = heat
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for step, u in snapshots.items():
        t = step * dt
        line, = left.plot(x, u, label="t = %.2f" % t)
        left.plot(x[::50], math.exp(-math.pi ** 2 * t) * np.sin(math.pi * x[::50]), "o",
                  color=line.get_color(), markersize=3)
    left.set_title("Heat equation: numkern (lines), exact (dots)")
    left.set_xlabel("x")
    left.set_ylabel("u")
    left.legend()
    t, err = error_curve
    right.plot(t, err)
    right.axhline(0.0, color="grey", linewidth=0.5)
    right.set_title("Delay-line read of a sine, 32 samples per period")
    right.set_xlabel("fractional position t")
    right.set_ylabel("interpolated - exact")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("picture written to %s" % path)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m numkern.demo", description=__doc__.split("\n")[0])
    parser.add_argument("--library", help="path to libnumkern.so (default: the package's own)")
    parser.add_argument("--plot", default="numkern_demo.png", help="PNG to write (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="write no picture")
    args = parser.parse_args(argv)
    try:
        lib = load(args.library)
    except LibraryNotFoundError as exc:
        print(exc, file=sys.stderr)
        return 1
    print("numkern demo (Python), library %s\n" % lib.path)
    ok, heat = heat_equation(lib)
    print()
    ok_delay, curve = delay_lines(lib)
    print()
    ok_g = g_vector(lib)
    print()
    if not args.no_plot:
        plot(args.plot, heat, curve)
    ok = ok and ok_delay and ok_g
    print("all three workloads agree with their exact answers" if ok
          else "FAILED: a workload disagrees with its exact answer")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
