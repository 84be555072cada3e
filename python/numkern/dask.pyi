from typing import Optional, Union

import dask.array as da
import numpy.typing as npt

__all__ = ["solve_tridiagonal", "delay_line", "calculate_g"]

# Dask arrays, numpy arrays and anything numpy reads as an array, mixed.
_Real = Union[da.Array, npt.ArrayLike]
_Workers = Optional[int]

def solve_tridiagonal(lower: _Real, diag: _Real, upper: _Real, rhs: _Real, out: None = ..., *,
                      workers: _Workers = ..., check_finite: bool = ...,
                      allow_rechunk: bool = ..., axis: int = ...) -> da.Array: ...
def calculate_g(a: _Real, b: _Real, c: _Real, d: _Real, e: _Real, f: _Real, h: _Real,
                s: float, out: None = ..., *, workers: _Workers = ...) -> da.Array: ...
def delay_line(buffer: _Real, pos_m1: _Real, pos_0: _Real, pos_p1: _Real, pos_p2: _Real,
               frac: _Real, out: None = ..., stride: Optional[int] = ..., *,
               workers: _Workers = ...) -> da.Array: ...
