"""The 2-D heat equation by Peaceman-Rachford ADI, with one factor per direction.

u_t = u_xx + u_yy on the unit square, u = 0 on the boundary, on an N x N
grid of interior points (spacing h = 1 / (N + 1)); u[j, i] is the value at
x = (i + 1) h, y = (j + 1) h. With r = dt / (2 h^2) and d2 the second
difference along one axis, one time step is two half steps:

    (I - r d2_x) u* = (I + r d2_y) u         systems along x: the rows
    (I - r d2_y) u' = (I + r d2_x) u*        systems along y: the columns

Both matrices are the same constant tridiagonal matrix (-r, 1 + 2r, -r), so
it is factored once (numkern.factor_tridiagonal) and every half step is one
solve of N systems sharing that factor, the second along axis 0.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/adi_heat.py [--bench]

Checks, exit status 1 if one fails:
- bit for bit against the same steps solved one system at a time with
  numkern.solve_tridiagonal;
- against the exact decay of a product of sine modes: sin(p pi x) sin(q pi y)
  is an eigenvector of both half steps, so after K steps the grid holds
  g^K times the initial one, g = (1 - r a_q)(1 - r a_p) / ((1 + r a_p)(1 + r a_q))
  with a_p = 4 sin^2(p pi h / 2); and g^K is close to the continuous decay
  exp(-(p^2 + q^2) pi^2 t).

--bench times one step on a 1,024 x 1,024 grid against a numba loop doing
the same sweeps in place (numba, python3-numba, is only the yardstick here).
"""
import argparse
import concurrent.futures
import math
import sys
import time

import numpy as np

import numkern


def matrix(n, r):
    """The diagonals of I - r d2 for n points: -r, 1 + 2r, -r (the outer two zero)."""
    lower = np.full(n, -r)
    upper = np.full(n, -r)
    lower[0] = upper[-1] = 0.0
    return lower, np.full(n, 1.0 + 2.0 * r), upper


def explicit(u, r, axis, out=None):
    """(I + r d2) u along `axis`, zero beyond the boundary: (1 - 2r) u + r (u[-] + u[+])."""
    return explicit_rows(u, r, axis, 0, u.shape[0], np.empty_like(u) if out is None else out,
                         np.empty_like(u))


def explicit_rows(u, r, axis, j0, j1, out, s):
    """Rows j0 .. j1 - 1 of explicit(u, r, axis) into out, with s as scratch (u's shape)."""
    n = u.shape[axis]
    if axis == 0:
        a, b = max(j0, 1), min(j1, n - 1)
        np.add(u[a - 1:b - 1], u[a + 1:b + 1], out=s[a:b])
        if j0 == 0:
            s[0] = u[1]
        if j1 == n:
            s[n - 1] = u[n - 2]
    else:
        rows = slice(j0, j1)
        np.add(u[rows, :-2], u[rows, 2:], out=s[rows, 1:-1])
        s[rows, 0] = u[rows, 1]
        s[rows, -1] = u[rows, -2]
    np.multiply(s[j0:j1], r, out=s[j0:j1])
    np.multiply(u[j0:j1], 1.0 - 2.0 * r, out=out[j0:j1])
    np.add(out[j0:j1], s[j0:j1], out=out[j0:j1])
    return out


class Stepper:
    """Peaceman-Rachford steps with the factor, in place on u: rows, then columns.

    On one worker the explicit halves are computed a block of grid rows at
    a time, so that a block is still in cache when its rows are solved.
    With workers > 1, each of min(workers, max_threads) threads takes one
    run of grid rows (numpy and numkern release the GIL; few long numpy
    calls keep threads from waiting on it): its explicit rows and their row
    solves, then, once every thread is done with the first half, its rows
    of the second explicit half. More than about four threads of numpy
    calls wait on the GIL more than they gain (measured on a 15-core
    machine: 8 threads ran numpy's passes slower than 4). The column solve uses numkern's own workers. Every
    element is computed by the same operations whatever the threads, so
    the bits do not depend on them.
    """

    def __init__(self, factor, r, shape, block=32, max_threads=4):
        self.factor, self.r, self.block, self.max_threads = factor, r, block, max_threads
        self.half, self.scratch = np.empty(shape), np.empty(shape)
        self.threads, self.thread_count = None, 0

    def __call__(self, u, workers=1):
        f, r, half, s = self.factor, self.r, self.half, self.scratch
        n = u.shape[0]

        def first_half(run):
            for j0, j1 in run:
                explicit_rows(u, r, 0, j0, j1, half, s)
                f.solve(half[j0:j1], out=half[j0:j1])

        def second_half(run):
            for j0, j1 in run:
                explicit_rows(half, r, 1, j0, j1, u, s)

        if workers == 1:
            blocks = [(j0, min(j0 + self.block, n)) for j0 in range(0, n, self.block)]
            first_half(blocks)
            second_half(blocks)
        else:
            if workers < 1:
                raise ValueError("workers: a count of at least 1 here, not %r" % (workers,))
            threads = min(workers, self.max_threads, n)
            runs = [[(k * n // threads, (k + 1) * n // threads)] for k in range(threads)]
            pool = self._threads(threads)
            # list() waits for every run, and raises the first error a run met.
            list(pool.map(first_half, runs))
            list(pool.map(second_half, runs))
        return f.solve(u, out=u, axis=0, workers=workers)

    def _threads(self, count):
        if self.thread_count != count:
            if self.threads is not None:
                self.threads.shutdown()
            self.threads = concurrent.futures.ThreadPoolExecutor(max_workers=count)
            self.thread_count = count
        return self.threads


def step_one_system_at_a_time(u, r, diagonals):
    """The same step, every system its own solve_tridiagonal call."""
    half = explicit(u, r, axis=0)
    for j in range(half.shape[0]):
        half[j] = numkern.solve_tridiagonal(*diagonals, half[j])
    rhs = explicit(half, r, axis=1)
    for i in range(rhs.shape[1]):
        rhs[:, i] = numkern.solve_tridiagonal(*diagonals, rhs[:, i])
    return rhs


def sine_modes(n, p, q):
    x = np.arange(1, n + 1) / (n + 1)
    return np.outer(np.sin(q * math.pi * x), np.sin(p * math.pi * x))


def check(n=63, steps=40, dt=2e-3, p=1, q=2):
    h = 1.0 / (n + 1)
    r = dt / (2.0 * h * h)
    diagonals = matrix(n, r)
    factor = numkern.factor_tridiagonal(*diagonals)
    u0 = sine_modes(n, p, q)
    step = Stepper(factor, r, u0.shape, block=10)   # blocks that do not divide n
    u, threaded, slow = u0.copy(), u0.copy(), u0
    for _ in range(steps):
        step(u)
        step(threaded, workers=3)                    # nor do the threads' runs
        slow = step_one_system_at_a_time(slow, r, diagonals)
    ok = True
    for name, grid in (("factored steps", u), ("the same on 3 workers", threaded)):
        same = np.array_equal(grid.view(np.uint64), slow.view(np.uint64))
        print("%s against one system at a time: %s" % (name, "same bits" if same else "DIFFER"))
        ok &= same

    a_p, a_q = (4.0 * math.sin(k * math.pi * h / 2.0) ** 2 for k in (p, q))
    g = (1.0 - r * a_q) * (1.0 - r * a_p) / ((1.0 + r * a_p) * (1.0 + r * a_q))
    discrete = np.max(np.abs(u - g ** steps * u0))
    print("against the discrete decay g^K of the sine modes: max error %.2e" % discrete)
    ok &= discrete < 1e-13
    t = steps * dt
    continuous = math.exp(-(p * p + q * q) * math.pi ** 2 * t)
    relative = abs(g ** steps - continuous) / continuous
    print("g^K = %.6f against exp(-(p^2 + q^2) pi^2 t) = %.6f: relative %.1e"
          % (g ** steps, continuous, relative))
    ok &= relative < 5e-3
    return ok


def numba_step():
    """The same step as a numba loop, in place, with the factor's m and w."""
    import numba

    @numba.njit(cache=False)
    def sweep_rows(b, lower, m, w):
        for j in range(b.shape[0]):
            row = b[j]
            row[0] = m[0] * row[0]
            for i in range(1, row.shape[0]):
                row[i] = (row[i] - row[i - 1] * lower[i]) * m[i]
            for i in range(row.shape[0] - 2, -1, -1):
                row[i] = row[i] - row[i + 1] * w[i]

    @numba.njit(cache=False)
    def sweep_columns(b, lower, m, w):
        n = b.shape[0]
        b[0, :] = m[0] * b[0, :]
        for i in range(1, n):
            for k in range(b.shape[1]):
                b[i, k] = (b[i, k] - b[i - 1, k] * lower[i]) * m[i]
        for i in range(n - 2, -1, -1):
            for k in range(b.shape[1]):
                b[i, k] = b[i, k] - b[i + 1, k] * w[i]

    @numba.njit(cache=False)
    def explicit_numba(u, r, axis, out):
        n0, n1 = u.shape
        c = 1.0 - 2.0 * r
        for j in range(n0):
            for i in range(n1):
                if axis == 0:
                    if j == 0:
                        s = u[1, i]
                    elif j == n0 - 1:
                        s = u[j - 1, i]
                    else:
                        s = u[j - 1, i] + u[j + 1, i]
                else:
                    if i == 0:
                        s = u[j, 1]
                    elif i == n1 - 1:
                        s = u[j, i - 1]
                    else:
                        s = u[j, i - 1] + u[j, i + 1]
                out[j, i] = c * u[j, i] + r * s

    def run(u, r, lower, m, w, scratch):
        explicit_numba(u, r, 0, scratch)
        sweep_rows(scratch, lower, m, w)
        explicit_numba(scratch, r, 1, u)
        sweep_columns(u, lower, m, w)
        return u

    return run


def best(f, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def bench(n=1024, repeat=15, workers=8):
    h = 1.0 / (n + 1)
    r = 1e-4 / (2.0 * h * h)
    lower, diag, upper = matrix(n, r)
    factor = numkern.factor_tridiagonal(lower, diag, upper)
    u = sine_modes(n, 1, 2)
    rhs = explicit(u, r, axis=0)
    out = np.empty_like(rhs)
    step = Stepper(factor, r, u.shape)
    grid = u.copy()
    rows = best(lambda: factor.solve(rhs, out=out), repeat)
    columns = best(lambda: factor.solve(rhs, out=out, axis=0), repeat)
    one = best(lambda: step(grid), repeat)
    many = best(lambda: step(grid, workers=workers), repeat)
    print("grid %d x %d, one step from Python (best of %d)" % (n, n, repeat))
    print("  row sweep     %8.3f ms" % (rows * 1e3))
    print("  column sweep  %8.3f ms   columns / rows %.2f" % (columns * 1e3, columns / rows))
    print("  step          %8.3f ms   (1 worker)" % (one * 1e3))
    print("  step          %8.3f ms   (%d workers: %.2fx)" % (many * 1e3, workers, one / many))

    # The factor's m and w, as the numba loop reads them.
    m = np.empty(n)
    w = np.empty(n)
    m[0] = 1.0 / diag[0]
    w[0] = upper[0] * m[0]
    for i in range(1, n):
        m[i] = 1.0 / (diag[i] - w[i - 1] * lower[i])
        w[i] = upper[i] * m[i]
    run = numba_step()
    mine, ours, scratch = u.copy(), u.copy(), np.empty_like(u)
    run(mine, r, lower, m, w, scratch)   # compiles
    same = np.array_equal(mine.view(np.uint64), step(ours).view(np.uint64))
    loop = best(lambda: run(grid, r, lower, m, w, scratch), repeat)
    print("  numba loop    %8.3f ms   step / numba %.2f (numba's bits %s)"
          % (loop * 1e3, one / loop, "the same" if same else "differ"))
    print("  triad ceiling: %d workers %.2fx" % (workers, triad_speedup(n, workers, repeat)))


def triad_speedup(n, workers, repeat):
    """The speed-up of a memory-bound triad a = b + s c on `workers` threads, the same grid."""
    import numba

    @numba.njit(parallel=True, cache=False)
    def triad(a, b, c, s):
        for j in numba.prange(a.shape[0]):
            for i in range(a.shape[1]):
                a[j, i] = b[j, i] + s * c[j, i]

    a, b, c = (np.ones((n, n)) for _ in range(3))
    # Four passes per timing: the step reads and writes its grids about as often.
    def passes():
        for _ in range(4):
            triad(a, b, c, 0.5)
    numba.set_num_threads(1)
    passes()
    one = best(passes, repeat)
    numba.set_num_threads(workers)
    passes()
    many = best(passes, repeat)
    return one / many


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", action="store_true", help="time a 1,024 x 1,024 step")
    args = parser.parse_args()
    ok = check()
    if args.bench:
        bench()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
