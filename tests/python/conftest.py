"""Shared fixtures: the golden vectors of the C++ tests and bit comparison."""
import os
import struct
from pathlib import Path

import numpy as np
import pytest

GOLDEN = Path(os.environ.get("NUMKERN_GOLDEN_FILE",
                             Path(__file__).resolve().parent.parent / "golden" / "golden.txt"))


def _parse_double(token):
    if token.startswith("nan:"):
        return struct.unpack("<d", struct.pack("<Q", int(token[4:], 16)))[0]
    return float.fromhex(token)


def load_golden():
    cases = []
    for line in GOLDEN.read_text().splitlines():
        if not line or line.startswith("#") or line == "end":
            continue
        head, *words = line.split()
        if head == "case":
            kernel, name, *params = words
            cases.append({"kernel": kernel, "name": name,
                          **{k: int(v) for k, v in (p.split("=") for p in params)}})
        elif head.startswith("pos_"):
            cases[-1][head] = np.array([int(w) for w in words], dtype=np.int32)
        else:
            cases[-1][head] = np.array([_parse_double(w) for w in words])
    return cases


GOLDEN_CASES = load_golden()


def golden_cases(kernel):
    picked = [c for c in GOLDEN_CASES if c["kernel"] == kernel]
    return pytest.mark.parametrize("case", picked, ids=[c["name"] for c in picked])


def assert_same_bits(expected, actual):
    """Equal bits element by element, NaN matching any NaN."""
    expected = np.asarray(expected, dtype=np.float64)
    actual = np.asarray(actual, dtype=np.float64)
    assert expected.shape == actual.shape
    nan_e, nan_a = np.isnan(expected), np.isnan(actual)
    same = (expected.view(np.uint64) == actual.view(np.uint64)) | (nan_e & nan_a)
    bad = np.flatnonzero(~same)
    assert bad.size == 0, "%d of %d differ, first [%d]: expected %s, got %s" % (
        bad.size, expected.size, bad[0], float(expected[bad[0]]).hex(),
        float(actual[bad[0]]).hex())
