"""A modulated fractional delay on a circular buffer, as an audio effect has it.

A signal is written into a circular buffer one block at a time, the write
position moving on by one sample per sample and wrapping at the buffer's
end. Each output sample reads the buffer a fractional number of samples
behind its own write position, the delay swept by a slow sine (a chorus or
a vibrato). ``stencil`` below is the one piece of index arithmetic this
needs, written once: copy it.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/fractional_delay.py

The signal is a sum of sines well below the Nyquist frequency, so the exact
delayed signal is known at every fractional time. The output is checked
against it within the error bound of four-point (third-order) Lagrange
interpolation, and bit for bit against the kernel's formula written in
plain numpy. Exits with status 1 if either check fails.
"""
import argparse
import math
import sys

import numpy as np

import numkern

K = float("0.1666667")   # the delay read's constant, as the library defines it


def stencil(write_pos, delay, length):
    """Where to read ``delay`` samples behind ``write_pos`` in a circular buffer.

    ``write_pos`` holds the absolute (ever-growing) index of the sample just
    written, ``delay`` the delay in samples (fractional, at least 2 and less
    than ``length - 2`` minus the samples written since, so that all four
    samples are already written and not yet overwritten). Returns the four
    buffer indices of the samples at stencil positions -1, 0, +1, +2 and the
    fraction t from position 0 towards +1, as ``delay_line`` takes them.
    """
    read = np.asarray(write_pos, dtype=np.float64) - delay   # the time to read, in samples
    whole = np.floor(read)
    frac = read - whole                                      # exact: 0 <= frac < 1
    base = whole.astype(np.int64)
    pos = [((base + k) % length).astype(np.int32) for k in (-1, 0, 1, 2)]
    return pos, frac


def delayed_block(ring, write_pos, delay):
    """One block of output: the ring read ``delay`` behind each of ``write_pos``."""
    pos, frac = stencil(write_pos, delay, ring.shape[0])
    # stride=0: every output sample is a line reading the same row, the ring.
    return numkern.delay_line(ring, *pos, frac, stride=0)


def kernel_formula(ring, pos, t):
    """The library's delay read in plain numpy, each operation rounded on its own."""
    ym1, y0, y1, y2 = (ring[p] for p in pos)
    d = y1 - y0
    k = (t - 1.0) * K
    u = (y2 - ym1) - d * 3.0
    v = ((ym1 + ym1) - y0 * 3.0) + y2
    v = v + u * t
    return ((v * k) + d) * t + y0


TONES = [(0.5, 0.011, 0.0), (0.3, 0.023, 1.0), (0.2, 0.047, 2.0)]   # amplitude, cycles/sample, phase


def signal(time):
    return sum(a * np.sin(2.0 * math.pi * f * time + phase) for a, f, phase in TONES)


def lagrange_bound():
    """The largest error four-point Lagrange interpolation can make on the signal.

    On nodes -1, 0, 1, 2 the error at t is f''''(xi) / 4! * (t+1) t (t-1) (t-2),
    and |(t+1) t (t-1) (t-2)| <= 9/16 on [0, 1]; a sine of amplitude A and
    angular frequency w has |f''''| <= A w^4. The library's K differs from
    1/6 by about 3.3e-8, which moves the result by at most 14 * max|y| times
    that (|v| <= 14 max|y|), and rounding adds a few ulps.
    """
    peak = sum(a for a, _f, _p in TONES)
    truncation = 9.0 / 16.0 / 24.0 * sum(a * (2.0 * math.pi * f) ** 4 for a, f, _p in TONES)
    constant = 14.0 * peak * abs(K - 1.0 / 6.0)
    return truncation + constant + 16.0 * peak * np.finfo(float).eps


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--length", type=int, default=4096, help="ring length in samples")
    parser.add_argument("--block", type=int, default=256, help="samples per block")
    parser.add_argument("--blocks", type=int, default=400)
    parser.add_argument("--delay", type=float, default=300.25, help="mean delay in samples")
    parser.add_argument("--depth", type=float, default=120.0, help="sweep of the delay")
    parser.add_argument("--rate", type=float, default=1.0 / 9000.0,
                        help="sweep frequency, cycles per sample")
    args = parser.parse_args(argv)
    if not (2.0 <= args.delay - args.depth
            and args.delay + args.depth + 2 + args.block < args.length):
        parser.error("the delay must stay in [2, length - block - 2)")

    ring = np.zeros(args.length)
    worst, same_bits, written = 0.0, True, 0
    for _ in range(args.blocks):
        now = np.arange(written, written + args.block)          # absolute sample indices
        ring[now % args.length] = signal(now)                    # write the block, wrapping
        written += args.block
        delay = args.delay + args.depth * np.sin(2.0 * math.pi * args.rate * now)
        out = delayed_block(ring, now, delay)

        ready = now - delay >= 1.0   # stencils that reach back before the first sample read zeros
        pos, t = stencil(now, delay, args.length)
        exact = signal(now - delay)
        worst = max(worst, float(np.max(np.abs(out - exact)[ready], initial=0.0)))
        same_bits &= np.array_equal(out.view(np.uint64),
                                    kernel_formula(ring, pos, t).view(np.uint64))

    bound = lagrange_bound()
    print("fractional delay: %d blocks of %d samples through a ring of %d, delay %.2f +- %.2f"
          % (args.blocks, args.block, args.length, args.delay, args.depth))
    print("  largest error against the exact delayed signal %.3g (bound %.3g)" % (worst, bound))
    print("  %s the kernel's formula in numpy" % ("same bits as" if same_bits
                                                 else "DIFFERENT from"))
    ok = worst <= bound and same_bits
    if not ok:
        print("FAILED", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
