"""A parameter sweep of the heat equation on a Dask cluster.

Each member of the ensemble is one whole run: u_t = k u_xx on (0, 1) with
zero ends, started from sin(pi x) and stepped by backward Euler, one
tridiagonal solve per step, for its own diffusivity k. The members run as
one task each through ``client.map``; their final profiles are gathered
and compared bit for bit with the same runs in this process.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/ensemble.py
    ... examples/ensemble.py --scheduler tcp://scheduler:8786    # an existing cluster

Without ``--scheduler`` it starts a LocalCluster on the loopback address
for each worker count in ``--processes`` and prints the members per second
of each. Exits with status 1 if any member differs from the local run.
"""
import argparse
import math
import sys
import time

import numpy as np

import numkern


def heat_run(diffusivity, cells, steps, dt):
    """The final profile of one backward-Euler run of ``steps`` steps."""
    dx = 1.0 / (cells + 1)
    r = diffusivity * dt / (dx * dx)
    off = np.full(cells, -r)
    diag = np.full(cells, 1.0 + 2.0 * r)
    u = np.sin(math.pi * dx * np.arange(1, cells + 1))
    step = numkern.prepare_solve(off, diag, off, u, u)  # checked once, solves u in place
    for _ in range(steps):
        step()
    return u


def diffusivities(members):
    return list(np.linspace(0.5, 2.0, members))


def sweep(client, members, cells, steps, dt):
    """Run every member on the cluster; returns the gathered profiles."""
    # pure=False: new keys on every sweep, so that none reuses a result still held.
    futures = client.map(heat_run, diffusivities(members), cells=cells, steps=steps, dt=dt,
                         pure=False)
    return client.gather(futures)


def local_sweep(members, cells, steps, dt):
    return [heat_run(k, cells, steps, dt) for k in diffusivities(members)]


def same_bits(expected, actual):
    return len(expected) == len(actual) and all(
        x.shape == y.shape and np.array_equal(x.view(np.uint64), y.view(np.uint64))
        for x, y in zip(expected, actual))


def timed_sweep(client, members, cells, steps, dt, repeats=1):
    """The gathered profiles and the best time of ``repeats`` sweeps."""
    # Import numkern and load the library on every worker before timing.
    client.run(heat_run, 1.0, 8, 1, dt)
    best, results = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        results = sweep(client, members, cells, steps, dt)
        best = min(best, time.perf_counter() - start)
    return results, best


def local_cluster(processes):
    """A cluster of worker processes with one thread each, listening on 127.0.0.1 only.

    The scheduler and the workers also serve HTTP (health, metrics): their
    addresses are given too, else a worker's server listens on every interface.
    """
    from distributed import LocalCluster
    return LocalCluster(n_workers=processes, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                        worker_dashboard_address="127.0.0.1:0")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--members", type=int, default=64)
    parser.add_argument("--cells", type=int, default=2048)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--dt", type=float, default=1e-5)
    parser.add_argument("--processes", default="1,2,4",
                        help="worker process counts of the local clusters (default 1,2,4)")
    parser.add_argument("--scheduler", help="address of a running scheduler to use instead")
    args = parser.parse_args(argv)
    from distributed import Client

    print("ensemble: %d members, heat equation on %d cells, %d backward-Euler steps each"
          % (args.members, args.cells, args.steps))
    start = time.perf_counter()
    expected = local_sweep(args.members, args.cells, args.steps, args.dt)
    seconds = time.perf_counter() - start
    print("  this process        %7.2f members/s" % (args.members / seconds))

    ok = True
    if args.scheduler:
        targets = [(args.scheduler, lambda: Client(args.scheduler))]
    else:
        targets = [("%d worker process%s" % (p, "" if p == 1 else "es"), p)
                   for p in (int(w) for w in args.processes.split(","))]
    for label, target in targets:
        if callable(target):
            cluster, client = None, target()
        else:
            cluster = local_cluster(target)
            client = Client(cluster)
        try:
            results, seconds = timed_sweep(client, args.members, args.cells, args.steps,
                                           args.dt)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        same = same_bits(expected, results)
        ok &= same
        print("  %-19s %7.2f members/s, %s" % (label, args.members / seconds,
                                               "same bits as this process" if same
                                               else "DIFFERENT from this process"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
