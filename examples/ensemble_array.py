"""The heat-equation ensemble of ensemble.py, as one dask.array.

``ensemble.py`` sends each member to the cluster as a task of its own
through ``client.map``. Here the diffusivities are a Dask array, chunked
along the members, and each block runs its members together: one batched,
prepared solve per time step over the block's stack of systems, which
numkern solves several at a time in the lanes of the vector registers.
The time loop stays inside the block's task. The result is a Dask array of
the final profiles, one row per member, with exactly the bits of each
member run alone (checked against ``ensemble.heat_run`` in this process).

    PYTHONPATH=build/default/python /usr/bin/python3 examples/ensemble_array.py
    ... examples/ensemble_array.py --scheduler tcp://scheduler:8786    # an existing cluster

Without ``--scheduler`` it starts a LocalCluster for each worker count in
``--processes`` and prints the members per second of each. Exits with
status 1 if any member differs from the local run.
"""
import argparse
import math
import sys
import time

import numpy as np

import numkern
from ensemble import diffusivities, heat_run, local_cluster, same_bits


def run_members(k, cells, steps, dt):
    """The final profiles of the members with diffusivities ``k``, one row each.

    The operations of ``heat_run``, on a stack of systems: each row gets the
    bits of that member's run.
    """
    dx = 1.0 / (cells + 1)
    r = (k * dt / (dx * dx))[:, None]
    off = np.repeat(-r, cells, axis=1)
    diag = np.repeat(1.0 + 2.0 * r, cells, axis=1)
    u = np.repeat(np.sin(math.pi * dx * np.arange(1, cells + 1))[None, :], k.shape[0], axis=0)
    step = numkern.prepare_solve(off, diag, off, u, out=u)   # checked once, in place
    for _ in range(steps):
        step()
    return u


def ensemble_array(members, cells, steps, dt, chunk):
    """The lazy (members, cells) array of final profiles, ``chunk`` members a block."""
    import dask.array as da
    k = da.from_array(np.array(diffusivities(members)), chunks=chunk)
    return k.map_blocks(run_members, cells=cells, steps=steps, dt=dt, new_axis=1,
                        chunks=(k.chunks[0], (cells,)), dtype=np.float64)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--members", type=int, default=64)
    parser.add_argument("--cells", type=int, default=2048)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--dt", type=float, default=1e-5)
    parser.add_argument("--chunk", type=int, default=8, help="members per block (default 8)")
    parser.add_argument("--processes", default="1,2,4",
                        help="worker process counts of the local clusters (default 1,2,4)")
    parser.add_argument("--scheduler", help="address of a running scheduler to use instead")
    args = parser.parse_args(argv)
    from distributed import Client

    print("ensemble as a dask.array: %d members in blocks of %d, %d cells, %d steps each"
          % (args.members, args.chunk, args.cells, args.steps))
    expected = [heat_run(k, args.cells, args.steps, args.dt) for k in diffusivities(args.members)]
    profiles = ensemble_array(args.members, args.cells, args.steps, args.dt, args.chunk)

    targets = ([(args.scheduler, None)] if args.scheduler else
               [("%d worker process%s" % (p, "" if p == 1 else "es"), p)
                for p in (int(w) for w in args.processes.split(","))])
    ok = True
    for label, processes in targets:
        cluster = None if processes is None else local_cluster(processes)
        client = Client(args.scheduler if cluster is None else cluster)
        try:
            # Import numkern and load the library on every worker before timing.
            client.run(run_members, np.ones(1), 8, 1, args.dt)
            start = time.perf_counter()
            result = profiles.compute()
            seconds = time.perf_counter() - start
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        same = same_bits(expected, list(result))
        ok &= same
        print("  %-19s %7.2f members/s, %s" % (label, args.members / seconds,
                                               "same bits as each member alone" if same
                                               else "DIFFERENT from the members alone"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
