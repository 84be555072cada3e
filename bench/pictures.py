"""The report's pictures: bench/report.png, drawn from the tables of
bench/REPORT.md, and bench/python.png, drawn from bench/python_picture.json.
Both are made from the committed results, so they can be redrawn at any
time without running a benchmark."""
import sys
from collections import defaultdict

from render import NAMES, user_name

# Line styles: every variant its own colour and marker; numkern thick and
# solid, floors dashed, peers thin.
STYLES = {
    "numkern_portable": ("#d62728", "o"), "numkern_native": ("#ff7f0e", "D"),
    "floor_chains": ("#000000", "v"), "floor_chains_with_malloc": ("#7f7f7f", "^"),
    "floor_2wide": ("#000000", "v"), "floor_4wide": ("#7f7f7f", "^"), "floor_loads": ("#000000", "v"),
    "dgtsv_copies_refLAPACK": ("#1f77b4", "s"), "dgtsv_in_place_refLAPACK": ("#17becf", "P"),
    "dgttrf_dgttrs_refLAPACK": ("#393b79", "X"), "dgtsv_copies_OpenBLAS": ("#2ca02c", "s"),
    "dgtsv_in_place_OpenBLAS": ("#98df8a", "P"), "dgttrf_dgttrs_OpenBLAS": ("#637939", "X"),
    "gsl": ("#9467bd", "*"), "eigen_portable": ("#1f77b4", "s"), "eigen_native": ("#17becf", "P"),
    "plain_loop": ("#8c564b", "h"),
    # the Python picture's
    "numkern": ("#d62728", "o"), "scipy dgtsv": ("#1f77b4", "s"), "numpy": ("#1f77b4", "s"),
    "numba": ("#2ca02c", "D")}
# Each build's floor (portable, native), the peers it is compared with (the
# same flags), and how the legend names the peers.
_BUILDS = ("numkern_portable", "numkern_native")
_DELAY = (("floor_loads",) * 2, (["plain_loop"],) * 2, "a plain C++ loop")
_GROUPS = {"solve": (("floor_chains",) * 2, ([v for v in STYLES if v.startswith("dgt")] + ["gsl"],) * 2,
                     "LAPACK dgtsv (reference, OpenBLAS), GSL"),
           "g": (("floor_2wide", "floor_4wide"), (["eigen_portable", "plain_loop"], ["eigen_native"]),
                 "Eigen, a plain C++ loop"),
           "delay_consecutive": _DELAY, "delay_independent": _DELAY}
FLOORS = {g: dict(zip(_BUILDS, floors)) for g, (floors, _, _) in _GROUPS.items()}
PEERS = {g: dict(zip(_BUILDS, peers)) for g, (_, peers, _) in _GROUPS.items()}
PEER_NAMES = {g: names for g, (_, _, names) in _GROUPS.items()}
# The allocator settings drawn (the others are in the table).
SETTING_STYLES = {"glibc defaults": ("#d62728", "o", "-"),
                  "mmap and trim thresholds raised": ("#2ca02c", "s", "-"),
                  "hugetlb=1": ("#1f77b4", "D", "--")}


def style_of(variant):
    colour, marker = STYLES.get(variant, ("#bcbd22", "."))
    if variant.startswith("numkern"):
        return dict(color=colour, marker=marker, linewidth=2.6, markersize=6, zorder=3)
    if variant.startswith("floor"):
        return dict(color=colour, marker=marker, linewidth=1.6, markersize=5, linestyle="--",
                    zorder=2)
    return dict(color=colour, marker=marker, linewidth=1.1, markersize=5,
                linestyle="-." if "OpenBLAS" in variant or variant == "numba" else "-")


def size_label(n):
    for unit, name in ((1 << 20, "M"), (1 << 10, "K")):
        if n >= unit and n % unit == 0:
            return "%d%s" % (n // unit, name)
    return "{:,}".format(n)


def _pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        return plt
    except ImportError:
        print("matplotlib is not importable: no picture", file=sys.stderr)
        return None


def log_axes(ax, sizes, ylabel, title, ratios=None):
    """Log-log axes over the sizes; ``ratios`` = (low, high) makes them a ratio's."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullLocator

    def plain(y, _):
        return ("%.2f" % y).rstrip("0").rstrip(".") if y < 10 else "%d" % round(y)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.xaxis.set_major_locator(FixedLocator(sizes))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: size_label(int(round(x)))))
    ax.yaxis.set_major_locator(LogLocator(base=10))
    ax.yaxis.set_minor_locator(LogLocator(base=10, subs=(2.0, 5.0)))
    ax.yaxis.set_major_formatter(FuncFormatter(plain))
    ax.yaxis.set_minor_formatter(FuncFormatter(plain))
    ax.tick_params(axis="y", which="minor", labelsize=8)
    if ratios:
        low, high = min(ratios + (1.0,)), max(ratios + (1.0,))
        ax.yaxis.set_major_locator(FixedLocator(
            [t for t in (0.25, 0.33, 0.5, 0.67, 0.8, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0)
             if low / 1.15 <= t <= high * 1.15]))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.set_ylim(low / 1.1, high * 1.1)
        ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("n")
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=11)
    ax.grid(True, which="major", alpha=0.4)
    ax.grid(True, which="minor", axis="y", alpha=0.15)
    ax.legend(fontsize=7.5, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0,
              frameon=False)


def read_kernels(report):
    """ns[group][variant] = {n: ns per element} and ratio[(group, build, other, n)],
    from the Kernels tables of the report."""
    ns, ratio = defaultdict(dict), {}
    for group in FLOORS:
        table = report.table(NAMES[group])
        sizes = [int(n) for n in table[0][1:]]
        for row in table[1:]:
            ns[group][row[0]] = {n: float(c) for n, c in zip(sizes, row[1:]) if c}
        for build in [v for v in ns[group] if v.startswith("numkern")]:
            for row in report.table(NAMES[group], after="%s relative" % build)[1:]:
                ratio.update({(group, build, row[0], n): float(c)
                              for n, c in zip(sizes, row[1:]) if c})
    return ns, ratio


def read_large(report):
    """Per allocator setting: {n: (ns per row, ratio to the floor, faults per call)}."""
    try:
        rows = report.table("Very large systems")
    except KeyError:
        return {}
    large, setting = defaultdict(dict), None
    for row in rows[1:]:
        cell = dict(zip(rows[0], row))
        setting = cell["allocator setting"] or setting
        large[setting][int(cell["n"].replace(",", ""))] = tuple(float(cell[k]) for k in (
            "ns per row", "against the chain floor", "faults per call"))
    return large


def best_peer(ns, ratio, group, build, n):
    """numkern's ratio to the fastest of its peers at n."""
    peers = [p for p in PEERS[group][build] if n in ns[group].get(p, {})]
    return ratio.get((group, build, min(peers, key=lambda p: ns[group][p][n]), n)) if peers else None


def report_picture(report, path):
    """bench/report.png: a row per kernel (ns per element; numkern over its
    floor and over the fastest peer), and the solver at very large n."""
    plt = _pyplot()
    if plt is None:
        return False
    ns, ratio = read_kernels(report)
    large = read_large(report)
    rows = len(FLOORS) + bool(large)
    fig, axes = plt.subplots(rows, 2, figsize=(18, 4.2 * rows), squeeze=False,
                             constrained_layout=True)
    for (left, right), group in zip(axes, FLOORS):
        names = sorted(ns[group], key=lambda v: (not v.startswith("numkern"), v))
        sizes = sorted({n for v in names for n in ns[group][v]})
        for v in names:
            left.plot(*zip(*sorted(ns[group][v].items())), label=user_name(v), **style_of(v))
        title = NAMES[group].split(" (")[0]
        log_axes(left, sizes, "ns per element", "%s: ns per element" % title)
        seen = ()
        for build in [v for v in names if v.startswith("numkern")]:
            floor = FLOORS[group][build]
            for what, of, line in (
                    ("/ " + user_name(floor), lambda n: ratio.get((group, build, floor, n)), "-"),
                    ("/ the fastest of %s" % PEER_NAMES[group],
                     lambda n: best_peer(ns, ratio, group, build, n), ":")):
                pts = [(n, of(n)) for n in sizes if of(n) is not None]
                seen += tuple(r for _, r in pts)
                right.plot(*zip(*pts), color=STYLES[build][0], marker=STYLES[build][1], linestyle=line,
                           linewidth=2.2 if line == "-" else 1.6, markersize=5,
                           label="%s %s" % (user_name(build), what))
        log_axes(right, sizes, "ratio (below 1: numkern faster)", "%s: numkern / its floor (solid), "
                 "/ the fastest peer at each n (dotted)" % title, seen)
    if large:
        left, right = axes[-1]
        sizes = sorted({n for run in large.values() for n in run})
        seen = ()
        for label, (colour, marker, line) in SETTING_STYLES.items():
            run = sorted(large.get(label, {}).items())
            if not run:
                continue
            style = dict(color=colour, marker=marker, linestyle=line, linewidth=2)
            left.plot([n for n, _ in run], [v[0] for _, v in run], label="numkern, " + label, **style)
            right.plot([n for n, _ in run], [v[1] for _, v in run], **style, label="%s: %s faults "
                       "per call" % (label, " / ".join("%.0f" % v[2] for _, v in run)))
            seen += tuple(v[1] for _, v in run)
        log_axes(left, sizes, "ns per row",
                 "solve_tridiagonal, very large n: ns per row, by allocator setting")
        log_axes(right, sizes, "ratio (below 1: numkern faster)", "solve_tridiagonal, very large "
                 "n: numkern / its chain floor, each setting its own process", seen)
    fig.savefig(path, dpi=90)
    print("wrote %s" % path, file=sys.stderr)
    return True


def python_picture(data, path):
    """bench/python.png: each kernel's time per call from Python against its
    rivals, and the speed-up with workers and with Dask processes."""
    plt = _pyplot()
    if plt is None:
        return False
    fig = plt.figure(figsize=(16, 9.5), constrained_layout=True)
    grid = fig.add_gridspec(2, 6)
    for k, kernel in enumerate(("solve_tridiagonal", "calculate_g", "delay_line")):
        ax = fig.add_subplot(grid[0, 2 * k:2 * k + 2])
        series = defaultdict(list)
        for kn, n, variant, t, _r in data["sweep"]:
            if kn == kernel:
                series[variant].append((n, t * 1e6))
        for variant, pts in series.items():
            ax.plot(*zip(*pts), label=user_name(variant), **style_of(variant))
        sizes = sorted({n for pts in series.values() for n, _ in pts})
        log_axes(ax, sizes, "microseconds per call (log)", "%s from Python: time per call" % (
            kernel + (" (rows of 64)" if kernel == "delay_line" else "")))
        ax.legend(fontsize=8, loc="upper left", frameon=False)
    for k, (what, xlabel) in enumerate((("workers", "workers (threads of one call)"),
                                        ("processes", "Dask worker processes"))):
        ax = fig.add_subplot(grid[1, 3 * k:3 * k + 3])
        counts = sorted(set(c for sp in data[what].values() for c in sp))
        ax.plot(counts, counts, color="#bbbbbb", linestyle=":", label="k times (ideal)")
        ax.plot(counts, [data["ceiling"][c] for c in counts], color="black", linewidth=2,
                linestyle="--", marker="v",
                label="this machine's ceiling: k threads of arithmetic, nothing shared")
        for (case, sp), colour in zip(data[what].items(), ("#d62728", "#ff7f0e")):
            ax.plot(counts, [sp[c] for c in counts], color=colour, marker="o", linewidth=2.4,
                    label=case)
        ax.set_xticks(counts)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("speed-up against 1")
        ax.set_ylim(0, max(counts) * 1.05)
        ax.set_title("speed-up with %s, same bits for every k" % xlabel.split(" (")[0], fontsize=11)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", frameon=False)
    fig.suptitle("numkern from Python (%s)" % data["machine"], fontsize=12)
    fig.savefig(path, dpi=80)
    return True
