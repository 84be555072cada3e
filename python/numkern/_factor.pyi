from typing import Any, Optional, final

import numpy as np
import numpy.typing as npt

__all__ = ["factor_tridiagonal", "TridiagonalFactor"]

@final
class TridiagonalFactor:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    def solve(self, rhs: npt.ArrayLike, *, out: Optional[npt.NDArray[np.float64]] = ...,
              axis: int = ..., workers: Optional[int] = ...,
              check_finite: bool = ...) -> npt.NDArray[np.float64]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

def factor_tridiagonal(lower: npt.ArrayLike, diag: npt.ArrayLike, upper: npt.ArrayLike, *,
                       axis: int = ..., check_finite: bool = ...) -> TridiagonalFactor: ...
