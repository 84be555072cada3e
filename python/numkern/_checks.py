"""Argument checks shared by the checked calls and the prepared calls."""
import numbers

import numpy as np

INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1

_REAL_KINDS = "biuf"   # bool, signed, unsigned, floating: convertible to float64
_INTEGER_KINDS = "iu"


def _kind_name(arr):
    return "%s (%s)" % (arr.dtype, {"c": "complex", "O": "object", "U": "text", "S": "bytes",
                                    "M": "datetime", "m": "timedelta", "V": "record"}
                        .get(arr.dtype.kind, arr.dtype.kind))


def _as_array(name, value):
    if isinstance(value, np.ndarray):
        return value
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError("%s: cannot be read as an array (%s)" % (name, exc)) from None


def real_vector(name, value, exact=False):
    """A 1-D, C-contiguous float64 array for the input ``name``.

    Other real dtypes and array-likes are converted (a copy), unless
    ``exact``: a prepared call keeps the array it was given, so a copy would
    silently stop following the caller's later in-place updates.
    """
    arr = _as_array(name, value)
    if arr.dtype.kind not in _REAL_KINDS:
        raise TypeError("%s: must hold real numbers, got dtype %s" % (name, _kind_name(arr)))
    if arr.ndim != 1:
        raise ValueError("%s: must be 1-D, got shape %s" % (name, arr.shape))
    if exact:
        _require_exact(name, arr, value)
        return arr
    return np.ascontiguousarray(arr, dtype=np.float64)


def _require_exact(name, arr, value, dtype=np.float64):
    if not isinstance(value, np.ndarray) or arr.dtype != dtype or not arr.flags.c_contiguous:
        raise TypeError("%s: a prepared call needs a C-contiguous %s numpy array, so "
                        "that refilling it in place reaches the kernel (got %s)"
                        % (name, np.dtype(dtype).name, _describe(value)))


def _describe(value):
    if not isinstance(value, np.ndarray):
        return type(value).__name__
    return "%s array, %s" % (value.dtype,
                             "contiguous" if value.flags.c_contiguous else "non-contiguous")


def index_vector(name, value, exact=False):
    """A 1-D, C-contiguous int32 array for the index input ``name``."""
    arr = _as_array(name, value)
    if arr.size == 0 and arr.dtype.kind in _REAL_KINDS and not exact:
        arr = arr.astype(np.int32)  # [] reads as float64; an empty list holds no non-integer
    if arr.dtype.kind not in _INTEGER_KINDS:
        raise TypeError("%s: must hold integers, got dtype %s" % (name, _kind_name(arr)))
    if arr.ndim != 1:
        raise ValueError("%s: must be 1-D, got shape %s" % (name, arr.shape))
    if arr.size and arr.dtype.itemsize >= 4 and arr.dtype != np.int32:
        low, high = int(arr.min()), int(arr.max())
        if low < INT32_MIN or high > INT32_MAX:
            bad = int(np.flatnonzero((arr < INT32_MIN) | (arr > INT32_MAX))[0])
            raise ValueError("%s: index %s at [%d] does not fit in 32 bits"
                             % (name, arr[bad], bad))
    if exact:
        _require_exact(name, arr, value, np.int32)
        return arr
    return np.ascontiguousarray(arr, dtype=np.int32)


def same_length(n, first, named):
    """Every array in ``named`` (name -> array) has length ``n`` (that of ``first``)."""
    for name, arr in named.items():
        if arr.shape[0] != n:
            raise ValueError("%s: length %d differs from %s's length %d"
                             % (name, arr.shape[0], first, n))


def count(n, what="length"):
    if n > INT32_MAX:
        raise ValueError("%s %d exceeds the kernels' 32-bit limit %d" % (what, n, INT32_MAX))
    return n


def scalar(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.number)) \
            or isinstance(value, (complex, np.complexfloating)):
        raise TypeError("%s: must be a real number, got %s" % (name, type(value).__name__))
    return float(value)


def output(name, out, n):
    """``out`` as given by the caller: it is written in place, never copied."""
    if not isinstance(out, np.ndarray):
        raise TypeError("%s: must be a numpy array, got %s" % (name, type(out).__name__))
    if out.dtype != np.float64:
        raise TypeError("%s: must be float64, got %s" % (name, out.dtype))
    if out.ndim != 1:
        raise ValueError("%s: must be 1-D, got shape %s" % (name, out.shape))
    if not out.flags.c_contiguous:
        raise ValueError("%s: must be C-contiguous (a strided view would receive a copy)" % name)
    if not out.flags.writeable:
        raise ValueError("%s: is read-only" % name)
    if out.shape[0] != n:
        raise ValueError("%s: length %d, expected %d" % (name, out.shape[0], n))
    return out


def no_overlap(out_name, out, named):
    """``out`` shares no memory with any array in ``named``."""
    for name, arr in named.items():
        if np.may_share_memory(out, arr):
            raise ValueError("%s: overlaps %s; the kernel would read values it has already "
                             "overwritten" % (out_name, name))


def delay_buffer(buffer, stride, n_frac, exact=False):
    """The flat buffer, the stride and the line count of a ``delay_line`` call.

    A 2-D buffer has one row per line: n is its number of rows and the
    stride its row length. A 1-D buffer needs an explicit stride.
    """
    arr = _as_array("buffer", buffer)
    if arr.dtype.kind not in _REAL_KINDS:
        raise TypeError("buffer: must hold real numbers, got dtype %s" % _kind_name(arr))
    if arr.ndim == 2:
        rows, length = arr.shape
        if stride is not None and int_stride(stride) != length:
            raise ValueError("stride: %s differs from the 2-D buffer's row length %d"
                             % (stride, length))
        if n_frac != rows:
            raise ValueError("frac: length %d differs from the 2-D buffer's %d rows"
                             % (n_frac, rows))
        stride = length
    elif arr.ndim == 1:
        if stride is None:
            raise ValueError("stride: required with a 1-D buffer")
        stride = int_stride(stride)
    else:
        raise ValueError("buffer: must be 1-D (with stride) or 2-D, got shape %s" % (arr.shape,))
    if exact:
        _require_exact("buffer", arr, buffer)
        flat = arr.reshape(-1)
    else:
        flat = np.ascontiguousarray(arr, dtype=np.float64).reshape(-1)
    return flat, stride, n_frac


def int_stride(stride):
    if isinstance(stride, (bool, np.bool_)) or not isinstance(stride, (numbers.Integral, np.integer)):
        raise TypeError("stride: must be an integer, got %s" % type(stride).__name__)
    stride = int(stride)
    if stride < INT32_MIN or stride > INT32_MAX:
        raise ValueError("stride: %d does not fit in 32 bits" % stride)
    return stride


def _wrap32(values):
    return ((values + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)


def delay_indices_inside(size, stride, positions):
    """Every element the kernel reads lies in ``[0, size)``.

    The kernel's index is the 32-bit sum of the row base (line * stride,
    itself 32-bit) and the row-relative index; this computes the same, for
    the four stencil positions at once. When every exact sum already lies
    in [0, min(size, 2^31)), no 32-bit wrap happened and the check is done.
    """
    pos = np.array([p for _, p in positions], dtype=np.int64)
    n = pos.shape[1]
    base = np.arange(n, dtype=np.int64) * stride
    if stride < 0 or (n - 1) * stride > INT32_MAX:
        base = _wrap32(base)
    index = pos + base
    if index.min() >= 0 and index.max() < min(size, INT32_MAX + 1):
        return
    index = _wrap32(index)
    bad = (index < 0) | (index >= size)
    if not bad.any():
        return
    # Report the first line that reads outside, and its first bad position.
    bad_k, bad_line = np.nonzero(bad)
    first = np.lexsort((bad_k, bad_line))[0]
    k, line = int(bad_k[first]), int(bad_line[first])
    raise IndexError("%s[%d] = %d reads element %d of the buffer for line %d, outside its %d "
                     "elements" % (positions[k][0], line, int(pos[k, line]),
                                   int(index[k, line]), line, size))
