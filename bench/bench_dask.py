#!/usr/bin/env python3
"""numkern.dask and ensembles on local clusters of worker processes.

Ratios of medians, measured side by side in one run (interleaved repeats):
a batched solve of systems of n = 256 as a Dask array on 4 worker processes
against 1, as a share of what the same blocks gain in 4 plain processes (no
Dask, the ceiling) against 1 (by default 262,144 systems in 16 blocks of
32 MB, tasks of about 10 ms, and 65,536 in 32 blocks of 4 MB, under 2 ms);
the 64-member ensemble of examples/ensemble.py, 4 processes against 1; the
same batch through numkern.dask in this process (W threads) against one
numpy call with ``workers=W``. Inputs are made on the workers and results
stay there (``persist``): the figures measure the work, not the transfers.
``--write`` puts the table into the section ``dask`` of bench/REPORT.md.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_dask.py [--cpus 8-11] [--write] [--quick]
        [--batch SYSTEMSxBLOCKS ...] [--times]
"""
import argparse
import importlib.util
import multiprocessing
import operator
import os
import statistics
import sys
import time
from pathlib import Path
from unittest import mock

import numpy as np
import dask
import dask.array as da
import cloudpickle
from dask.core import flatten
from distributed import Client, futures_of, get_task_stream, wait

import numkern
import numkern.dask as nkd

from render import markdown, publish, verdict
from results import available_memory, cpu_list, cpu_text, rest, warm

HERE = Path(__file__).resolve().parent


def load_ensemble():
    spec = importlib.util.spec_from_file_location("ensemble",
                                                  HERE.parent / "examples" / "ensemble.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # The workers cannot import the example by name: its functions travel by value.
    sys.modules["ensemble"] = module
    cloudpickle.register_pickle_by_value(module)
    return module


def batch(systems, n, blocks, seed=7):
    """The batched solve's four inputs, lazy, as planes of one array: the four
    blocks of each system block are made, and stay, on one worker."""
    state = da.random.RandomState(seed)
    planes = state.uniform(-1, 1, (4, systems, n), chunks=(4, systems // blocks, n))
    return planes[0], planes[1] + 4.0, planes[2], planes[3]


def even_persist(scheduler, client, arrays):
    """``client.persist(arrays)``, its blocks spread evenly: Dask hands out tasks
    without dependencies a few at a time (worker saturation), so the workers
    would get as many blocks as they finish first (7 on one, 9 on another)."""
    saved = scheduler.WORKER_SATURATION
    scheduler.WORKER_SATURATION = float("inf")
    try:
        arrays = client.persist(arrays)
        with client.as_current():
            wait(arrays)
    finally:
        scheduler.WORKER_SATURATION = saved
    return arrays


def blocks_per_worker(client, array):
    """How many of ``array``'s blocks each worker holds, fewest first."""
    keys = {str(k) for k in flatten(array.__dask_keys__())}
    return sorted(sum(str(k) in keys for k in held) for held in client.has_what().values())


def gather_blocks(client, array):
    """A persisted 2-D array gathered here block by block: ``compute`` would join
    them on one worker, leaving a copy of every block there for later solves."""
    futures = {f.key: f for f in futures_of(array)}
    return np.block(client.gather([[futures[k] for k in row] for row in array.__dask_keys__()]))


def time_once(run):
    """Seconds of ``run()`` (a callable it returns is called after, untimed);
    ``PlainProcesses`` time themselves."""
    if isinstance(run, PlainProcesses):
        return run()
    start = time.perf_counter()
    after = run()
    seconds = time.perf_counter() - start
    if after is not None:
        after()
    return seconds


def block_seconds(client, inputs):
    """Median seconds of one block's solve on the workers, from Dask's task stream."""
    with get_task_stream(client) as stream:
        x = client.persist(nkd.solve_tridiagonal(*inputs))
        with client.as_current():
            wait(x)
    client.cancel(x)
    return statistics.median(s["stop"] - s["start"] for task in stream.data
                             if "solve_tridiagonal" in str(task["key"])
                             for s in task["startstops"] if s["action"] == "compute")


def _plain_worker(conn, blocks, systems, n, seed):
    """A plain process solving its share of the blocks (inputs made here, once),
    each round from the common start, into new results kept to the round's
    end, as tasks and ``persist`` do; it sends back when it ended."""
    rng = np.random.default_rng(seed)
    inputs = [(p[0], p[1] + 4.0, p[2], p[3])
              for p in (rng.uniform(-1, 1, (4, systems, n)) for _ in range(blocks))]
    numkern.solve_tridiagonal(*inputs[0])
    conn.send(numkern.get_workers())
    while True:
        start = conn.recv()
        if start is None:
            return
        while time.monotonic() < start:
            pass
        results = [numkern.solve_tridiagonal(*block) for block in inputs]
        end = time.monotonic()
        del results
        conn.send(end)


class PlainProcesses:
    """`processes` plain processes sharing `blocks` blocks, started with `environ`
    (Dask's pre-spawn variables). A call is one round: the seconds from a
    common start to the end of the last process's blocks."""

    def __init__(self, processes, blocks, systems, n, environ):
        context = multiprocessing.get_context("spawn")
        self.conns, self.procs = [], []
        with mock.patch.dict(os.environ, {k: str(v) for k, v in environ.items()}):
            for i in range(processes):
                ours, theirs = context.Pipe()
                self.conns.append(ours)
                self.procs.append(context.Process(target=_plain_worker, daemon=True, args=(
                    theirs, len(range(i, blocks, processes)), systems, n, 1000 + i)))
                self.procs[-1].start()
        self.workers = [conn.recv() for conn in self.conns]

    def __call__(self):
        start = time.monotonic() + 0.05
        for conn in self.conns:
            conn.send(start)
        return max(conn.recv() for conn in self.conns) - start

    def close(self):
        for conn, proc in zip(self.conns, self.procs):
            conn.send(None)
            proc.join()


LOG_TIMES = False


def log(text):
    if LOG_TIMES:
        print(text, file=sys.stderr, flush=True)


def interleaved(runs, repeats, cpus, nbytes=0):
    """Median seconds of each named run, taking turns, each after a rest and
    ``nbytes`` of memory made ready."""
    times = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            rest(cpus)
            if nbytes:
                warm(nbytes)
            times[name].append(time_once(run))
    for name, t in times.items():
        log("%s: %s ms" % (name, " ".join("%.0f" % (1e3 * x) for x in t)))
    return {name: statistics.median(t) for name, t in times.items()}


def persisted(client, make):
    """A run: persist ``make()`` on the cluster and wait; the results dropped
    after, untimed (the next repeat would find the keys still in memory)."""
    def run():
        x = client.persist(make())
        with client.as_current():
            wait(x)
        return lambda: client.cancel(x)
    return run


def batch_memory(systems, n):
    """The most a batch's measurement holds at once (inputs on each cluster, in
    the plain processes and here, results beside): 14.0 GB for 262,144 x 256."""
    return int(6.5 * 4 * systems * n * 8)


def local_runs(clients, inputs, systems, n, blocks, threads):
    """The numpy call and numkern.dask here, at one worker and at ``threads``,
    once the cluster's blocks are checked to have the bits of one numpy call."""
    # Copied: arrays from a cluster may be unaligned, which the call takes slower.
    solved = clients[4][1].persist(nkd.solve_tridiagonal(*inputs[4]))
    lower, diag, upper, rhs, on_cluster = [gather_blocks(clients[4][1], x).copy()
                                           for x in (*inputs[4], solved)]
    clients[4][1].cancel(solved)
    del solved
    whole = numkern.solve_tridiagonal(lower, diag, upper, rhs, workers=threads)
    assert np.array_equal(whole.view(np.uint64), on_cluster.view(np.uint64))
    del whole, on_cluster
    local_inputs = [da.from_array(x, chunks=(systems // blocks, n), name=False)
                    for x in (lower, diag, upper, rhs)]

    def numpy_call(w):
        def run():
            numkern.solve_tridiagonal(lower, diag, upper, rhs, workers=w)
        return run

    def dask_here(w):
        # w threads (one: the synchronous scheduler), one block per task.
        def run():
            with dask.config.set(scheduler="threads" if w > 1 else "synchronous", num_workers=w):
                nkd.solve_tridiagonal(*local_inputs).persist()
        return run
    return {"numpy 1": numpy_call(1), "numpy W": numpy_call(threads),
            "here 1": dask_here(1), "here W": dask_here(threads)}


def measure_batch(clients, systems, n, blocks, args, cpus):
    """One batch on both clusters, in the plain processes and here; medians.
    Everything made for it is released before it returns."""
    inputs, placed, plain = {}, {}, {}
    try:
        for p, (c, client) in clients.items():
            inputs[p] = even_persist(c.scheduler, client, list(batch(systems, n, blocks)))
            placed[p] = blocks_per_worker(client, inputs[p][3])

        def solve_on(p):
            return persisted(clients[p][1], lambda: nkd.solve_tridiagonal(*inputs[p]))

        def nothing_on(p):
            # As many tasks, each keeping one row: Dask's round trip alone.
            return persisted(clients[p][1], lambda: inputs[p][3].map_blocks(
                operator.itemgetter(slice(0, 1)), chunks=(1, n)))

        here = local_runs(clients, inputs, systems, n, blocks, args.threads)
        assert blocks_per_worker(clients[4][1], inputs[4][3]) == placed[4]
        # The ceiling: the same blocks in 1 and 4 plain processes, each block on
        # as many numkern workers as on the cluster.
        spawn_env = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
        block_workers = max(clients[4][1].run(numkern.get_workers).values())
        for p in (1, 4):
            plain[p] = PlainProcesses(p, blocks, systems // blocks, n, spawn_env)
            assert set(plain[p].workers) == {block_workers}, plain[p].workers
        runs = {"cluster 1": solve_on(1), "cluster 4": solve_on(4),
                "plain 1": plain[1], "plain 4": plain[4], **here}
        fresh = 2 * systems * n * 8 + (64 << 20)    # the results, and Dask's copies
        for run in runs.values():       # one untimed round
            time_once(run)
        log("batch of %d systems in %d blocks" % (systems, blocks))
        t = interleaved(runs, args.repeats, set(cpus), fresh)
        return dict(
            systems=systems, n=n, blocks=blocks, t=t, placed=placed,
            nothing=interleaved({p: nothing_on(p) for p in clients}, args.repeats, set(cpus)),
            block={p: block_seconds(clients[p][1], inputs[p]) for p in clients},
            threads={p: sum(clients[p][1].nthreads().values()) for p in clients},
            block_workers=block_workers, spawn_env=spawn_env)
    finally:
        for pool in plain.values():
            pool.close()
        for p, arrays in inputs.items():
            clients[p][1].cancel(arrays)


def row(what, slow, fast, goal, limit, names):
    """(what, ratio, goal, met, medians); names[0] is slow's, or fast's if "faster"."""
    ratio = slow / fast
    met = None if limit is None else ratio >= limit if "faster" in goal else ratio <= limit
    return (what, ratio, goal, met, "%s %.0f ms, %s %.0f ms" % (
        names[0], 1e3 * (fast if "faster" in goal else slow),
        names[1], 1e3 * (slow if "faster" in goal else fast)))


PROCS = ("4 processes", "1 process")
HERE_AND_NUMPY = ("numkern.dask", "numpy call")


def batch_rows(m, W):
    """One batch's rows, and the note on what its time is made of."""
    t, nothing, block, blocks = m["t"], m["nothing"], m["block"], m["blocks"]
    shape = "%s systems of n = %d in %d blocks of %s MB" % (
        format(m["systems"], ","), m["n"], blocks,
        format(m["systems"] // blocks * m["n"] * 8 / 2**20, ".3g"))
    cluster_speedup = t["cluster 1"] / t["cluster 4"]
    plain_speedup = t["plain 1"] / t["plain 4"]
    share = cluster_speedup / plain_speedup
    less = row("(less that round trip, 4 processes against 1)",
               t["cluster 1"] - nothing[1], t["cluster 4"] - nothing[4], "faster", None, PROCS)
    rows = [
        ("batched solve of %s, 4 worker processes against 1, as a share of the speed-up "
         "of the same blocks in 4 plain processes against 1" % shape, share,
         ">= 0.8x", share >= 0.8,
         "cluster %.2fx (%.0f ms, %.0f ms), plain %.2fx (%.0f ms, %.0f ms)" % (
             cluster_speedup, 1e3 * t["cluster 4"], 1e3 * t["cluster 1"], plain_speedup,
             1e3 * t["plain 4"], 1e3 * t["plain 1"])),
        row("(the batched solve on its own, 4 worker processes against 1)",
            t["cluster 1"], t["cluster 4"], "faster", None, PROCS),
        row("(the same graph shape doing next to nothing: Dask's round trip, 4 processes "
            "against 1)", nothing[1], nothing[4], "faster", None, PROCS),
        less,
        row("the same batch through numkern.dask in this process (threaded scheduler, %d "
            "threads) against the numpy call with workers=%d" % (W, W),
            t["here W"], t["numpy W"], "<= 1.3x", 1.3, HERE_AND_NUMPY),
        row("the same, synchronous scheduler against the numpy call with workers=1",
            t["here 1"], t["numpy 1"], "<= 1.3x", 1.3, HERE_AND_NUMPY),
        row("the batch on the 1-process cluster (inputs there) against the numpy call "
            "with workers=1", t["cluster 1"], t["numpy 1"], "<= 1.3x", 1.3,
            ("cluster", "numpy call")),
    ]
    note = ("Batch of %s systems: one block of %s systems takes %.1f ms on a worker of the "
            "1-process cluster and %.1f ms on one of the 4-process cluster (median, Dask's "
            "task stream); %s blocks on its workers. Dask's round trip for as many tasks "
            "takes %.0f ms on the 4-process cluster and %.0f ms on the other; less the "
            "round trip the cluster's speed-up is %.2fx, %.2fx of the plain processes'. "
            "The plain processes solve the same blocks, per block %.1f ms in 1 process and "
            "%.1f ms in each of 4 at once. Threads: %d Dask threads, each block's call on %d "
            "numkern worker(s)."
            % (format(m["systems"], ","), format(m["systems"] // blocks, ","),
               1e3 * block[1], 1e3 * block[4], ", ".join(map(str, m["placed"][4])),
               1e3 * nothing[4], 1e3 * nothing[1], less[1], less[1] / plain_speedup,
               1e3 * t["plain 1"] / blocks, 1e3 * t["plain 4"] * 4 / blocks,
               m["threads"][4], m["block_workers"]))
    return rows, note


def measure_all(args, cpus, ensemble):
    """(measured batches, notes on those left out, the ensemble's medians per cluster)."""
    ens_args = dict(members=args.members, cells=args.cells, steps=args.steps, dt=1e-5)
    expected_members = ensemble.local_sweep(**ens_args)
    clients, measured, skipped = {}, [], []
    try:
        for p in (1, 4):
            c = ensemble.local_cluster(p)
            clients[p] = (c, Client(c, set_as_default=False))
            clients[p][1].run(ensemble.heat_run, 1.0, 8, 1, 1e-5)  # load numkern on every worker
        for systems, blocks in args.batch:
            need, have = batch_memory(systems, args.n), available_memory()
            if have is not None and need > have:
                skipped.append("Batch of %s systems not measured: it needs about %.1f GB of "
                               "memory, and %.1f GB were available."
                               % (format(systems, ","), need / 1e9, have / 1e9))
                print(skipped[-1], file=sys.stderr)
                continue
            measured.append(measure_batch(clients, systems, args.n, blocks, args, cpus))

        def sweep_on(p):
            def run():
                ensemble.sweep(clients[p][1], **ens_args)
            return run

        for p in clients:
            assert ensemble.same_bits(expected_members, ensemble.sweep(clients[p][1], **ens_args))
        sweep = interleaved({p: sweep_on(p) for p in clients}, args.repeats, set(cpus))
    finally:
        for c, client in clients.values():
            client.close()
            c.close()
    return measured, skipped, sweep


def report_text(args, cpus, load_start, measured, skipped, sweep):
    rows, notes = [], [x for text in skipped for x in ("", text)]
    for m in measured:
        batch_table, note = batch_rows(m, args.threads)
        rows += batch_table
        notes += ["", note]
    rows.append(row("the %d-member ensemble (%d cells, %d steps each), 4 worker processes "
                    "against 1" % (args.members, args.cells, args.steps),
                    sweep[1], sweep[4], ">= 3x faster", 3.0, PROCS))
    table = [["measured", "ratio", "goal", "met", "medians"]] + [
        [what, "%.2fx" % ratio, goal if met is not None else "", verdict(met), medians]
        for what, ratio, goal, met, medians in rows]
    if measured:
        notes += ["",
                  "The 4-process cluster runs its blocks on %d threads on %d CPUs, with its "
                  "scheduler and this script on the same CPUs. The plain processes (no Dask) "
                  "make their blocks' inputs in themselves beforehand, start with Dask's "
                  "worker environment (%s), and are timed from a common start to the last "
                  "one's end. Before each timed run the CPUs rest until idle and memory for "
                  "its results is written once and freed. A virtual machine that gives free "
                  "memory back to its host makes memory left free for seconds cost a fault "
                  "on the host when it is written again, which would fall on whichever run "
                  "came after a longer pause: on the one these figures were first measured "
                  "on, writing 512 MB took 0.3-1.1 s of system time after a pause of 3 s, "
                  "against 15 ms after one of 0.1 s."
                  % (measured[0]["threads"][4] * measured[0]["block_workers"], len(cpus),
                     ", ".join("%s=%s" % kv for kv in measured[0]["spawn_env"].items())
                     or "nothing")]
    return "\n".join([
        "## numkern.dask and ensembles on local clusters", "",
        "`bench/bench_dask.py` on CPUs %s of %d, LocalCluster worker processes with one "
        "thread each on 127.0.0.1; inputs made on the workers and results kept there; "
        "medians of %d interleaved repeats. Load averages of the machine (1, 5, 15 minutes; "
        "other jobs included) at the start %s and the end %s."
        % (cpu_text(cpus), os.cpu_count(), args.repeats, "%.1f/%.1f/%.1f" % load_start,
           "%.1f/%.1f/%.1f" % os.getloadavg()), "",
        *markdown(table, "lrllr"), *notes])


def batch_shape(text):
    """65536x32: 65,536 systems in 32 blocks."""
    systems, _, blocks = text.partition("x")
    return int(systems), int(blocks)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=batch_shape, action="append", metavar="SYSTEMSxBLOCKS",
                        help="a batch of the batched solve, measured in turn (default: "
                        "262144x16 and 65536x32)")
    for flag, default in (("--n", 256), ("--members", 64), ("--cells", 2048), ("--steps", 2000),
                          ("--repeats", 7)):
        parser.add_argument(flag, type=int, default=default)
    parser.add_argument("--threads", type=int, default=4,
                        help="W of the one-process comparison (default 4)")
    parser.add_argument("--cpus", help="CPUs for this script, its clusters and processes, "
                        "as 8-11 or 0,2,4 (default: those it may use now)")
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat")
    parser.add_argument("--write", action="store_true", help="update bench/REPORT.md")
    parser.add_argument("--times", action="store_true",
                        help="print every run's seconds on standard error")
    args = parser.parse_args(argv)
    globals()["LOG_TIMES"] = args.times
    args.batch = args.batch or [(262144, 16), (65536, 32)]
    if args.quick:
        args.batch, args.members, args.steps, args.repeats = [(4096, 32)], 8, 50, 1
    for systems, blocks in args.batch:
        if blocks < 4 or systems % blocks:
            parser.error("--batch %dx%d: the blocks must split the systems evenly, "
                         "at least one per worker of 4" % (systems, blocks))
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))   # inherited by every process started
    cpus = sorted(os.sched_getaffinity(0))
    load_start = os.getloadavg()
    text = report_text(args, cpus, load_start, *measure_all(args, cpus, load_ensemble()))
    publish("dask", text, args.write and not args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
