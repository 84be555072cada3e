#!/usr/bin/env python3
"""Golden vectors for the numkern kernels, computed independently of the C++.

Python floats are IEEE doubles and every Python operation rounds once, so
writing each kernel's formula here with its exact grouping gives the bits a
correct build must reproduce. Inputs come from a fixed-seed splitmix64
generator, so the file is the same on every run.

    make_golden.py             write golden.txt beside this script
    make_golden.py --check F   exit 1 unless F equals what would be written

File format, one item per line:
    case <kernel> <name> <key>=<int> ...
    <array name> <value> <value> ...
    end
Doubles are hexfloats, "inf" or "-inf"; a NaN is written "nan:" followed by
its 64 bits in hex, so inputs keep their payloads. Integers are decimal.
"""
import math
import struct
import sys
from pathlib import Path

K = float("0.1666667")  # the nearest double, deliberately not 1/6
SEED = 0x6E756D6B65726E31


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, bound):
        return self.next() % bound

    def nice(self):
        """A multiple of 2^-6 in [-8, 8): sums and products stay short."""
        return (self.below(1024) - 512) / 64.0

    def unit(self):
        """Full 53-bit mantissa in [0, 1): exercises every rounding."""
        return (self.next() >> 11) / 9007199254740992.0

    def wide(self):
        """Full-precision values in (-4, 4) of varied magnitude."""
        return (self.unit() * 2.0 - 1.0) * 4.0

    def raw(self):
        """Any 64-bit pattern: subnormals, infinities and NaNs included."""
        return struct.unpack("<d", struct.pack("<Q", self.next()))[0]


SPECIALS = [0.0, -0.0, float("inf"), float("-inf"), float("nan"),
            5e-324, -2.2250738585072014e-308, 1.7976931348623157e308, 1.0, -3.0]


def fmt(v):
    if v != v:
        return "nan:%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    return float.hex(v)


# ----------------------------------------------------------------- kernels

def reciprocal(p):
    """1.0 / p under IEEE rules (Python raises on a zero divisor)."""
    if p == 0.0:
        return math.copysign(math.inf, p)
    return 1.0 / p


def solve_tridiagonal(lower, diag, upper, rhs):
    n = len(diag)
    w = [0.0] * n
    x = [0.0] * n
    r = reciprocal(diag[0])
    w[0] = upper[0] * r
    x[0] = r * rhs[0]
    for i in range(1, n):
        p = diag[i] - w[i - 1] * lower[i]
        m = reciprocal(p)
        w[i] = upper[i] * m
        x[i] = (rhs[i] - x[i - 1] * lower[i]) * m
    for i in range(n - 2, -1, -1):
        x[i] = x[i] - x[i + 1] * w[i]
    return x


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def delay_line(buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, stride):
    out = []
    base = 0
    for i in range(len(frac)):
        ym1 = buffer[wrap32(base + pos_m1[i])]
        y0 = buffer[wrap32(base + pos_0[i])]
        y1 = buffer[wrap32(base + pos_p1[i])]
        y2 = buffer[wrap32(base + pos_p2[i])]
        t = frac[i]
        delta = y1 - y0
        k = (t - 1.0) * K
        u = (y2 - ym1) - delta * 3.0
        v = ((ym1 + ym1) - y0 * 3.0) + y2
        v = v + u * t
        out.append(((v * k) + delta) * t + y0)
        base = wrap32(base + stride)
    return out


def calculate_g(a, b, c, d, e, f, h, s):
    g = [s * a[0]]
    for i in range(1, len(a)):
        g.append(((e[i] * f[i]) + b[i]) * (h[i] * h[i]) + ((c[i] * d[i]) * a[i]))
    return g


# ------------------------------------------------------------------- cases

def solve_cases(rng):
    yield "n1_reciprocal", [0.0], [10.0], [0.0], [3.0]
    yield "ones_4", [7.0, 1.0, 1.0, 1.0], [4.0] * 4, [1.0, 1.0, 1.0, -9.0], [5.0, 6.0, 6.0, 5.0]
    yield "zero_first_pivot", [0.0, 1.0, 1.0], [0.0, 4.0, 4.0], [1.0, 1.0, 0.0], [1.0, 2.0, 3.0]
    for n in (2, 3, 5, 17, 100):
        lower = [rng.nice() for _ in range(n)]
        upper = [rng.nice() for _ in range(n)]
        diag = [abs(lower[i]) + abs(upper[i]) + 1.0 + abs(rng.nice()) for i in range(n)]
        yield "nice_%d" % n, lower, diag, upper, [rng.nice() for _ in range(n)]
    for n in (4, 33, 257):
        lower = [rng.wide() for _ in range(n)]
        upper = [rng.wide() for _ in range(n)]
        diag = [(abs(lower[i]) + abs(upper[i]) + rng.unit()) * (1.0 if rng.below(2) else -1.0)
                for i in range(n)]
        yield "wide_%d" % n, lower, diag, upper, [rng.wide() for _ in range(n)]
    n = 24
    yield ("raw_bits_24", [rng.raw() for _ in range(n)], [rng.raw() for _ in range(n)],
           [rng.raw() for _ in range(n)], [rng.raw() for _ in range(n)])
    pick = lambda: SPECIALS[rng.below(len(SPECIALS))] if rng.below(3) == 0 else rng.wide()
    yield ("specials_16", [pick() for _ in range(16)], [pick() for _ in range(16)],
           [pick() for _ in range(16)], [pick() for _ in range(16)])


def delay_cases(rng):
    # name, lines, row length, stride, value source, consecutive stencils
    shapes = [("one_line", 1, 16, 16, "wide", True),
              ("two_lines", 2, 16, 16, "wide", True),
              ("three_lines", 3, 8, 8, "wide", False),
              ("seven_lines_padded_rows", 7, 12, 20, "wide", False),
              ("stride_zero", 9, 16, 0, "wide", False),
              ("many_lines", 65, 32, 32, "wide", True),
              ("nice_values", 11, 8, 8, "nice", True),
              ("raw_bits", 13, 8, 8, "raw", False)]
    for name, n, length, stride, source, consecutive in shapes:
        value = getattr(rng, source)
        buffer = [value() for _ in range(max(stride, length) * (n - 1) + length)]
        pos = [[], [], [], []]
        for _ in range(n):
            if consecutive:
                start = rng.below(length - 3)
                idx = [start, start + 1, start + 2, start + 3]
            else:
                # Each position on its own, as on a circular row.
                zero = rng.below(length)
                idx = [(zero + off) % length for off in (-1, 0, 1, 2)]
                if rng.below(4) == 0:
                    idx = [rng.below(length) for _ in range(4)]
            for lane in range(4):
                pos[lane].append(idx[lane])
        if source == "raw":
            frac = [rng.raw() for _ in range(n)]
        else:
            frac = [rng.unit() for _ in range(n)]
            frac[0] = 0.0
            if n > 1:
                frac[1] = 1.0
        yield name, stride, buffer, pos, frac


def g_cases(rng):
    sizes = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17, 31, 32, 33, 100]
    for n in sizes:
        arrays = [[rng.wide() for _ in range(n)] for _ in range(7)]
        yield "wide_%d" % n, arrays, rng.wide()
    arrays = [[rng.nice() for _ in range(19)] for _ in range(7)]
    yield "nice_19", arrays, 0.5
    arrays = [[rng.raw() for _ in range(37)] for _ in range(7)]
    yield "raw_bits_37", arrays, rng.raw()


def render():
    rng = SplitMix64(SEED)
    lines = ["# numkern golden vectors: written by make_golden.py, do not edit by hand."]

    def arr(name, values):
        lines.append(name + " " + " ".join(fmt(v) for v in values))

    for name, lower, diag, upper, rhs in solve_cases(rng):
        lines.append("case solve_tridiagonal %s n=%d" % (name, len(diag)))
        arr("lower", lower), arr("diag", diag), arr("upper", upper), arr("rhs", rhs)
        arr("x", solve_tridiagonal(lower, diag, upper, rhs))
        lines.append("end")

    for name, stride, buffer, pos, frac in delay_cases(rng):
        lines.append("case delay_line %s n=%d stride=%d" % (name, len(frac), stride))
        arr("buffer", buffer)
        for label, values in zip(("pos_m1", "pos_0", "pos_p1", "pos_p2"), pos):
            lines.append(label + " " + " ".join(str(v) for v in values))
        arr("frac", frac)
        arr("out", delay_line(buffer, *pos, frac, stride))
        lines.append("end")

    for name, arrays, s in g_cases(rng):
        lines.append("case calculate_g %s n=%d" % (name, len(arrays[0])))
        for label, values in zip("abcdefh", arrays):
            arr(label, values)
        arr("s", [s])
        arr("g", calculate_g(*arrays, s))
        lines.append("end")
    return "\n".join(lines) + "\n"


def main(argv):
    text = render()
    if len(argv) == 3 and argv[1] == "--check":
        if Path(argv[2]).read_text() != text:
            print("%s is out of date: run make_golden.py" % argv[2])
            return 1
        print("%s matches make_golden.py" % argv[2])
        return 0
    if len(argv) != 1:
        print(__doc__)
        return 2
    Path(__file__).with_name("golden.txt").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
