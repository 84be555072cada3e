from contextlib import AbstractContextManager
from os import PathLike
from typing import Any, Optional, Union, final

import numpy as np
import numpy.typing as npt

from ._factor import TridiagonalFactor as TridiagonalFactor
from ._factor import factor_tridiagonal as factor_tridiagonal

__version__: str

_Path = Union[str, "PathLike[str]"]
_Real = npt.ArrayLike
_Out = Optional[npt.NDArray[np.float64]]
_Workers = Optional[int]

class LibraryNotFoundError(OSError): ...

@final
class PreparedCall:
    @property
    def out(self) -> npt.NDArray[np.float64]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> npt.NDArray[np.float64]: ...

@final
class Library:
    def __init__(self, path: _Path, *, lazy: bool = ...) -> None: ...
    @property
    def path(self) -> str: ...
    def solve_tridiagonal(self, lower: _Real, diag: _Real, upper: _Real, rhs: _Real,
                          out: _Out = ..., *, workers: _Workers = ...,
                          check_finite: bool = ..., axis: int = ...) -> npt.NDArray[np.float64]: ...
    def delay_line(self, buffer: _Real, pos_m1: _Real, pos_0: _Real, pos_p1: _Real,
                   pos_p2: _Real, frac: _Real, out: _Out = ..., stride: Optional[int] = ...,
                   *, workers: _Workers = ...) -> npt.NDArray[np.float64]: ...
    def calculate_g(self, a: _Real, b: _Real, c: _Real, d: _Real, e: _Real, f: _Real,
                    h: _Real, s: float, out: _Out = ..., *,
                    workers: _Workers = ...) -> npt.NDArray[np.float64]: ...
    def prepare_solve(self, lower: npt.NDArray[np.float64], diag: npt.NDArray[np.float64],
                      upper: npt.NDArray[np.float64], rhs: npt.NDArray[np.float64],
                      out: npt.NDArray[np.float64], *, workers: _Workers = ...,
                      axis: int = ...) -> PreparedCall: ...
    def prepare_delay_line(self, buffer: npt.NDArray[np.float64], pos_m1: npt.NDArray[np.int32],
                           pos_0: npt.NDArray[np.int32], pos_p1: npt.NDArray[np.int32],
                           pos_p2: npt.NDArray[np.int32], frac: npt.NDArray[np.float64],
                           out: npt.NDArray[np.float64], stride: Optional[int] = ..., *,
                           workers: _Workers = ...) -> PreparedCall: ...
    def prepare_g(self, a: npt.NDArray[np.float64], b: npt.NDArray[np.float64],
                  c: npt.NDArray[np.float64], d: npt.NDArray[np.float64],
                  e: npt.NDArray[np.float64], f: npt.NDArray[np.float64],
                  h: npt.NDArray[np.float64], out: npt.NDArray[np.float64], *,
                  workers: _Workers = ...) -> PreparedCall: ...

def solve_tridiagonal(lower: _Real, diag: _Real, upper: _Real, rhs: _Real, out: _Out = ..., *,
                      workers: _Workers = ..., check_finite: bool = ...,
                      axis: int = ...) -> npt.NDArray[np.float64]: ...
def delay_line(buffer: _Real, pos_m1: _Real, pos_0: _Real, pos_p1: _Real, pos_p2: _Real,
               frac: _Real, out: _Out = ..., stride: Optional[int] = ..., *,
               workers: _Workers = ...) -> npt.NDArray[np.float64]: ...
def calculate_g(a: _Real, b: _Real, c: _Real, d: _Real, e: _Real, f: _Real, h: _Real, s: float,
                out: _Out = ..., *, workers: _Workers = ...) -> npt.NDArray[np.float64]: ...
def prepare_solve(lower: npt.NDArray[np.float64], diag: npt.NDArray[np.float64],
                  upper: npt.NDArray[np.float64], rhs: npt.NDArray[np.float64],
                  out: npt.NDArray[np.float64], *, workers: _Workers = ...,
                  axis: int = ...) -> PreparedCall: ...
def prepare_delay_line(buffer: npt.NDArray[np.float64], pos_m1: npt.NDArray[np.int32],
                       pos_0: npt.NDArray[np.int32], pos_p1: npt.NDArray[np.int32],
                       pos_p2: npt.NDArray[np.int32], frac: npt.NDArray[np.float64],
                       out: npt.NDArray[np.float64], stride: Optional[int] = ..., *,
                       workers: _Workers = ...) -> PreparedCall: ...
def prepare_g(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64],
              c: npt.NDArray[np.float64], d: npt.NDArray[np.float64],
              e: npt.NDArray[np.float64], f: npt.NDArray[np.float64],
              h: npt.NDArray[np.float64], out: npt.NDArray[np.float64], *,
              workers: _Workers = ...) -> PreparedCall: ...
def load(path: Optional[_Path] = ...) -> Library: ...
def default_library() -> Library: ...
def get_workers() -> int: ...
# numkern's equivalent of threadpoolctl.threadpool_limits, which cannot
# register numkern's pool (threadpoolctl 3.1 has no public way to).
def set_workers(workers: int) -> AbstractContextManager[None]: ...
