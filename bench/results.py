"""The one runner and loader of the benchmarks' results.

``run`` runs a Google Benchmark binary (the C++ benchmarks) with its
repetitions interleaved at random and returns what ``load`` makes of its
JSON; ``load`` reads that JSON, and the JSON lines the Python hosts print,
into one shape: ``rows[name][repetition]`` is one measured entry (its
counters, and ``seconds`` per call), the name as the benchmark gives it
without ``/real_time``. ``paired`` is the ratio every table shows: the
median over repetitions of one row's figure over another's in the same
repetition.
"""
import json
import os
import statistics
import subprocess
import sys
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
    shown = " ".join("%s=%s" % kv for kv in (env or {}).items())
    print("running", shown, " ".join(cmd), file=sys.stderr)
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
