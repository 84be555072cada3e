"""The Python layer gives the golden bits, through checked and prepared calls."""
import numpy as np

import numkern
from conftest import GOLDEN_CASES, assert_same_bits, golden_cases


@golden_cases("solve_tridiagonal")
def test_solve_tridiagonal(case):
    args = [case[k] for k in ("lower", "diag", "upper", "rhs")]
    saved = [a.copy() for a in args]
    # The golden cases include zero pivots and non-finite inputs: they
    # propagate as the kernel defines when the finite checks are off.
    assert_same_bits(case["x"], numkern.solve_tridiagonal(*args, check_finite=False))
    out = np.empty_like(case["rhs"])
    assert_same_bits(case["x"], numkern.prepare_solve(*args, out)())
    in_place = case["rhs"].copy()
    numkern.solve_tridiagonal(case["lower"], case["diag"], case["upper"], in_place, out=in_place,
                              check_finite=False)
    assert_same_bits(case["x"], in_place)
    for before, after in zip(saved, args):
        assert before.tobytes() == after.tobytes()


@golden_cases("delay_line")
def test_delay_line(case):
    args = [case[k] for k in ("buffer", "pos_m1", "pos_0", "pos_p1", "pos_p2", "frac")]
    got = numkern.delay_line(*args, stride=case["stride"])
    assert_same_bits(case["out"], got)
    assert_same_bits(case["out"], numkern.delay_line(*args, stride=case["stride"], workers=3))
    out = np.empty(case["n"])
    assert_same_bits(case["out"], numkern.prepare_delay_line(*args, out, stride=case["stride"])())


def test_delay_line_two_dimensional_buffer():
    case = next(c for c in GOLDEN_CASES if c["name"] == "many_lines")
    rows = case["buffer"].reshape(case["n"], case["stride"])
    got = numkern.delay_line(rows, case["pos_m1"], case["pos_0"], case["pos_p1"],
                             case["pos_p2"], case["frac"])
    assert_same_bits(case["out"], got)


@golden_cases("calculate_g")
def test_calculate_g(case):
    arrays = [case[k] for k in "abcdefh"]
    s = float(case["s"][0])
    assert_same_bits(case["g"], numkern.calculate_g(*arrays, s))
    assert_same_bits(case["g"], numkern.calculate_g(*arrays, s, workers=3))
    out = np.empty(case["n"])
    assert_same_bits(case["g"], numkern.prepare_g(*arrays, out)(s))
