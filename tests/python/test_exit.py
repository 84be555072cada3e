"""The interpreter exits cleanly while daemon threads are inside calls.

At exit, Python ends a daemon thread that takes the GIL back by unwinding
its stack (pthread_exit): a call that released the GIL must let that
unwinding through, and must not touch Python objects on the way."""
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, numkern
    kind = sys.argv[1]
    lower = np.full((4096, 64), -1.0)
    diag = np.full((4096, 64), 4.0)
    rhs = np.ones((4096, 64))
    a = np.ones(1 << 20)
    lines = 1 << 18
    buffer = np.zeros((lines, 8))
    pos = np.zeros(lines, np.int32)
    frac = np.zeros(lines)
    started = threading.Barrier(5)

    def loop():
        out = np.empty_like(rhs)
        calls = {
            "solve, one worker": lambda: numkern.solve_tridiagonal(lower, diag, lower, rhs),
            "solve, two workers": lambda: numkern.solve_tridiagonal(lower, diag, lower, rhs,
                                                                   workers=2),
            "solve, unchecked": lambda: numkern.solve_tridiagonal(lower, diag, lower, rhs,
                                                                 check_finite=False),
            "prepared solve": numkern.prepare_solve(lower, diag, lower, rhs, out, workers=2),
            "delay_line": lambda: numkern.delay_line(buffer, pos, pos, pos, pos, frac,
                                                     workers=2),
            "prepared delay_line": numkern.prepare_delay_line(buffer, pos, pos, pos, pos, frac,
                                                              np.empty(lines)),
            "calculate_g": lambda: numkern.calculate_g(a, a, a, a, a, a, a, 2.0, workers=2),
            "prepared g": lambda run=numkern.prepare_g(a, a, a, a, a, a, a, np.empty_like(a)):
                run(2.0),
        }
        call = calls[kind]
        started.wait()
        while True:
            call()

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("exiting")
""")

KINDS = ["solve, one worker", "solve, two workers", "solve, unchecked", "prepared solve",
         "delay_line", "prepared delay_line", "calculate_g", "prepared g"]


@pytest.mark.parametrize("kind", KINDS)
def test_exit_with_daemon_threads_inside_calls(kind):
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", SCRIPT, kind], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        assert done.stdout.strip() == "exiting"
