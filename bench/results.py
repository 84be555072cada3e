"""The one runner and loader of the benchmarks' results.

``run`` runs a Google Benchmark binary with its repetitions interleaved at
random; ``load`` reads its JSON, or the JSON lines the Python hosts print,
as ``rows[name][repetition]`` (counters and ``seconds`` per call, the name
without ``/real_time``). ``paired`` is the ratio every table shows: the
median over repetitions of one row's figure over another's in the same
repetition. The rest is what a runner needs of the machine.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def clean_environment(extra):
    """The caller's environment without allocator settings, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("MALLOC_") and k != "GLIBC_TUNABLES"}
    env.update(extra or {})
    return env


def run(binary, out_json, filter_regex=".", repetitions=9, min_time=0.05, env=None):
    """Run ``binary`` into ``out_json``; the loaded results."""
    cmd = [str(binary), "--benchmark_format=json", "--benchmark_out=%s" % out_json,
           "--benchmark_out_format=json", "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=%g" % min_time, "--benchmark_filter=%s" % filter_regex]
    print("running", " ".join("%s=%s" % kv for kv in (env or {}).items()), " ".join(cmd),
          file=sys.stderr)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=clean_environment(env))
    return load(out_json)


def load(path):
    """(context, rows) of a Google Benchmark JSON file, or of JSON lines of
    {"name", "times": [seconds, one per repetition], ...} as the Python hosts print."""
    text = Path(path).read_text()
    rows = defaultdict(dict)
    try:
        data = json.loads(text)
    except json.JSONDecodeError:
        data = None
    if isinstance(data, dict) and "benchmarks" in data:
        for b in data["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            entry = dict(b, seconds=b["real_time"] * _SCALE[b.get("time_unit", "ns")])
            rows[(b.get("run_name") or b["name"]).replace("/real_time", "")][
                b.get("repetition_index", 0)] = entry
        return data.get("context", {}), rows
    for row in [json.loads(line) for line in text.splitlines() if line.strip()]:
        for rep, seconds in enumerate(row["times"]):
            rows[row["name"]][rep] = dict(row, seconds=seconds)
    return {}, rows


def split_name(name):
    """"g/65536/workers:2" as (["g", "65536"], {"workers": "2"})."""
    plain, keyed = [], {}
    for part in name.split("/"):
        key, colon, value = part.partition(":")
        if colon:
            keyed[key] = value
        else:
            plain.append(part)
    return plain, keyed


def values(reps, field="seconds"):
    """{repetition: figure} of one row."""
    return {k: e[field] for k, e in reps.items() if field in e}


def median(series):
    return statistics.median(series.values() if isinstance(series, dict) else series)


def paired(a, b):
    """Median over the repetitions both have of a / b (dicts by repetition), or None."""
    pairs = [a[k] / b[k] for k in a if k in b and b[k]]
    return statistics.median(pairs) if pairs else None


# ---------------------------------------------------------------- the machine

def cpu_list(text):
    """The CPUs of "8-11" or "0,2,4-5"."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def cpu_text(cpus):
    """8-11 for [8, 9, 10, 11]; 0,2,4 for others."""
    if cpus == list(range(cpus[0], cpus[-1] + 1)) and len(cpus) > 1:
        return "%d-%d" % (cpus[0], cpus[-1])
    return ",".join(map(str, cpus))


def busy_cpus(cpus, seconds=0.02):
    """How many of ``cpus`` were busy, summed, over the next ``seconds`` (/proc/stat)."""
    def ticks():
        busy = total = 0
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                    values = list(map(int, fields))
                    busy += sum(values[:8]) - values[3] - values[4]    # less idle and iowait
                    total += sum(values[:8])
        return busy, total
    b0, t0 = ticks()
    time.sleep(seconds)
    b1, t1 = ticks()
    return len(cpus) * (b1 - b0) / max(t1 - t0, 1)


def rest(cpus):
    """Wait until ``cpus`` are quiet: a step of 20 ms in which they were busy
    for less than a tenth of one CPU together (2 s at most). What a run
    leaves behind (a cluster releasing its results, its workers' and
    nannies' bookkeeping, the memory given back) would otherwise fall into
    the next run's time, which is often another variant's."""
    deadline = time.monotonic() + 2.0
    time.sleep(0.05)
    while busy_cpus(cpus) >= 0.1 and time.monotonic() < deadline:
        pass


def warm(nbytes):
    """Write once to every page of ``nbytes`` of new memory, then free it.

    On a virtual machine that gives free memory back to its host (Linux's
    free page reporting), memory left free for a few seconds costs a fault
    on the host when it is written again (512 MB took 0.3-1.1 s of system
    time to write after a pause of 3 s, 15 ms after one of 0.1 s). The pages
    written and freed here are the ones the kernel hands out next, so a run
    gets memory as a program that calls step after step gets it.
    """
    import numpy as np
    memory = np.empty(nbytes // 8, dtype=np.float64)
    memory[::4096 // 8] = 1.0
    del memory


def available_memory():
    """Bytes the system can still give without swapping (MemAvailable), or None."""
    try:
        with open("/proc/meminfo") as f:
            return next(int(line.split()[1]) * 1024 for line in f
                        if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        return None
