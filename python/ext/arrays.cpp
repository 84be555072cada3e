// arrays.cpp: the checks of dtypes and shapes, and the conversion of
// array-likes into what the kernels read.
#include "args.hpp"

#include "numkern.hpp"

namespace numkern_python {

const char *kind_name(char kind) {
    switch (kind) {
        case 'c': return "complex";
        case 'O': return "object";
        case 'U': return "text";
        case 'S': return "bytes";
        case 'M': return "datetime";
        case 'm': return "timedelta";
        case 'V': return "record";
        default: return "other";
    }
}

std::string dtype_text(PyArray_Descr *descr) {
    return text_of(reinterpret_cast<PyObject *>(descr));
}

// Follows Python's tuple notation: dims {3, 4} give "(3, 4)", a single dim 5 gives "(5,)" with its
// trailing comma, and ndim 0 gives "()" without reading dims.
std::string shape_text(int ndim, const npy_intp *dims) {
    std::string s = "(";
    for (int d = 0; d < ndim; ++d) {
        s += std::to_string(dims[d]);
        if (d + 1 < ndim || ndim == 1) s += d + 1 < ndim ? ", " : ",";
    }
    return s + ")";
}

namespace {

// The bytes an array's elements occupy, as [first, last).
std::pair<std::uintptr_t, std::uintptr_t> memory_extent(PyArrayObject *a) {
    // PyArray_DATA is the address of element [0, 0, ...], which a negative stride places above
    // other elements, so the walk below may move either bound. Five doubles reversed have stride
    // -8 and span 4 * -8 = -32: lo drops by 32, hi stays, and the item size added at the end gives
    // the full 40 bytes.
    auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    auto hi = lo;
    // A zero-length axis would make the span below (0 - 1) * stride and push a bound outside the
    // array.
    if (PyArray_SIZE(a) == 0) return {lo, lo};
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp span = (PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
        else hi += static_cast<std::uintptr_t>(span);
    }
    return {lo, hi + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

}  // namespace

// Compares bounds only, so the answer may be a false yes: a[::2] and a[1::2] interleave without a
// common element and still count as sharing. The ranges are half-open, so arrays that merely touch
// end to end do not.
bool may_share(PyArrayObject *p, PyArrayObject *q) {
    const auto [p0, p1] = memory_extent(p);
    const auto [q0, q1] = memory_extent(q);
    return p0 < q1 && q0 < p1;
}

namespace {

// numpy's masked arrays: their mask is a meaning the kernels would drop.
bool is_masked(PyObject *o) {
    // Looked up on the first call and kept for the life of the process. If the lookup fails, the
    // null is kept too, the Python error is cleared so that none is left pending, and no array is
    // treated as masked from then on.
    static PyObject *masked_type = [] {
        ref ma(PyImport_ImportModule("numpy.ma"));
        PyObject *t = ma ? PyObject_GetAttrString(ma.get(), "MaskedArray") : nullptr;
        if (t == nullptr) PyErr_Clear();
        return t;
    }();
    // An exact ndarray cannot be an instance of a subclass, so the usual input skips the
    // isinstance call.
    if (masked_type == nullptr || !PyArray_Check(o) || PyArray_CheckExact(o)) return false;
    const int found = PyObject_IsInstance(o, masked_type);
    if (found < 0) throw python_error{};
    return found != 0;
}

}  // namespace

void refuse_masked(const char *name, PyObject *o) {
    if (is_masked(o)) {
        fail(PyExc_TypeError, std::string(name) +
                                  ": is a masked array; the kernels would ignore its mask (pass "
                                  "a.filled(value) or a.data to say which values to use)");
    }
}

// An array, subclass included, comes back as the same object with one more reference. Anything
// else goes through numpy, which picks the dtype itself because none is requested; the dtype
// checks are left to the caller.
ref as_array(const char *name, PyObject *o) {
    if (PyArray_Check(o)) {
        refuse_masked(name, o);
        return share(o);
    }
    PyObject *a = PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr);
    if (a == nullptr) {
        // What numpy raises for an object it cannot read names the
        // argument; anything else (KeyboardInterrupt, MemoryError, the
        // caller's own exception from __array__) goes through unchanged.
        PyObject *const unreadable = type_or_value_error();
        std::string why = "?";
        if (PyErr_ExceptionMatches(unreadable)) {
            // Fetching clears the error indicator, so that text_of can call str() with no
            // exception pending. PyErr_Restore then takes the three references back and sets the
            // error again, which replace_error needs in order to test and chain it.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            if (v != nullptr) why = text_of(v);
            PyErr_Restore(t, v, tb);
        }
        replace_error(unreadable, PyExc_TypeError,
                      std::string(name) + ": cannot be read as an array (" + why + ")");
    }
    // Owned before the masked check, which may throw; the new array is then released on that path
    // as well.
    ref result(a);
    refuse_masked(name, a);
    return result;
}

void require_real(const char *name, PyArray_Descr *descr) {
    if (!real_kind(descr->kind)) {
        fail(PyExc_TypeError, std::string(name) + ": must hold real numbers, got dtype " +
                                  dtype_text(descr) + " (" + kind_name(descr->kind) + ")");
    }
}

// The exception for empty arrays matters because numpy reads an empty list as float64: [] passes
// as indices, while [1.0] is refused.
void require_integers(const char *name, PyArray_Descr *descr, bool empty) {
    if (!integer_kind(descr->kind) && !(empty && real_kind(descr->kind))) {
        fail(PyExc_TypeError, std::string(name) + ": must hold integers, got dtype " +
                                  dtype_text(descr) + " (" + kind_name(descr->kind) + ")");
    }
}

void require_ndim(const char *name, int ndim, const npy_intp *dims, int want) {
    if (ndim != want) {
        fail(PyExc_ValueError, std::string(name) + ": must be " + std::to_string(want) +
                                   "-D, got shape " + shape_text(ndim, dims));
    }
}

void require_rows(const char *name, int ndim) {
    if (ndim < 1) {
        fail(PyExc_ValueError, std::string(name) + ": must have at least one dimension "
                                                   "(the rows of a system), got a scalar");
    }
}

// Callers check the dtype first: the forced cast below would silently drop the imaginary part of
// complex input.
converted to_doubles(ref original) {
    converted c;
    c.original = std::move(original);
    PyArrayObject *a = c.original.array();
    // Already what the kernel reads, so both members refer to one object and later in-place
    // changes by the caller stay visible. A read-only array qualifies too, since inputs are not
    // written.
    if (is_native_double(a) && PyArray_ISCARRAY_RO(a)) {
        c.data = share(c.original.get());
        return c;
    }
    // The call consumes the descriptor reference. FORCECAST admits casts that lose precision, such
    // as int64 to float64, where 2^53 + 1 becomes 2^53.
    PyObject *d = PyArray_FromAny(c.original.get(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                  NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr);
    if (d == nullptr) throw python_error{};
    c.data = ref(d);
    c.copied = true;
    return c;
}

converted real_vector(const char *function, const char *name, PyObject *o) {
    ref a = as_array(name, o);
    require_real(name, a.array());
    require_ndim(name, a.array(), 1);
    // Reading axis 0 relies on require_ndim having already refused a 0-D array.
    numkern::detail::count(function, name, static_cast<std::size_t>(PyArray_DIM(a.array(), 0)));
    return to_doubles(std::move(a));
}

// Returns the caller's own object as a borrowed pointer, so the caller must keep it alive while it
// is written. None is refused like any other non-array; a binding with an optional output has to
// test for it beforehand.
PyArrayObject *output_array(const char *name, PyObject *o, bool any_strides) {
    if (!PyArray_Check(o)) {
        fail(PyExc_TypeError,
             std::string(name) + ": must be a numpy array, got " + Py_TYPE(o)->tp_name);
    }
    refuse_masked(name, o);
    auto *out = reinterpret_cast<PyArrayObject *>(o);
    if (!is_native_double(out)) {
        fail(PyExc_TypeError, std::string(name) + ": must be float64 in native byte order, got " +
                                  dtype_text(PyArray_DESCR(out)));
    }
    if (!PyArray_ISWRITEABLE(out)) fail(PyExc_ValueError, std::string(name) + ": is read-only");
    if (!PyArray_ISALIGNED(out)) {
        fail(PyExc_ValueError, std::string(name) +
                                   ": is not aligned to 8 bytes; it is written in place, and a "
                                   "copy would not be written back");
    }
    if (!any_strides && !PyArray_IS_C_CONTIGUOUS(out)) {
        fail(PyExc_ValueError,
             std::string(name) + ": must be C-contiguous (a strided view would receive a copy)");
    }
    return out;
}

void required_out(PyObject *out) {
    if (is_none(out)) {
        fail(PyExc_TypeError, "out: required by a prepared call (the array it writes on every run)");
    }
}

// Takes the array as it was before conversion, since the converted copy has memory of its own and
// would not reveal the overlap.
void no_overlap_with_converted(PyArrayObject *out, const char *name, PyArrayObject *original) {
    // The size tests are needed because may_share can say yes for an empty array whose address
    // lies strictly inside the other's range.
    if (PyArray_SIZE(out) != 0 && PyArray_SIZE(original) != 0 && may_share(out, original)) {
        fail(PyExc_ValueError,
             std::string("out: overlaps ") + name +
                 ", which has to be converted to C-contiguous float64 first; the copy would not "
                 "follow what the call writes to out");
    }
}

void require_exact(const char *name, PyObject *o, int type) {
    auto *a = reinterpret_cast<PyArrayObject *>(o);
    bool ok = PyArray_Check(o) && PyArray_TYPE(a) == type &&
              PyArray_ISNBO(PyArray_DESCR(a)->byteorder) && PyArray_ISALIGNED(a);
    if (ok && type == NPY_DOUBLE && PyArray_NDIM(a) >= 2) {
        // Rows may lie apart, the elements of a row not: the shape check
        // that follows then names what is wrong with such an array.
        ok = PyArray_DIM(a, PyArray_NDIM(a) - 1) <= 1 ||
             PyArray_STRIDE(a, PyArray_NDIM(a) - 1) == static_cast<npy_intp>(sizeof(double));
    } else if (ok) {
        ok = PyArray_IS_C_CONTIGUOUS(a);
    }
    if (!ok) {
        std::string got = Py_TYPE(o)->tp_name;
        if (PyArray_Check(o)) {
            got = dtype_text(PyArray_DESCR(a)) + " array, " +
                  (PyArray_IS_C_CONTIGUOUS(a) ? "contiguous" : "non-contiguous") +
                  (PyArray_ISALIGNED(a) ? "" : ", unaligned");
        }
        fail(PyExc_TypeError, std::string(name) + ": a prepared call needs an aligned, "
                                                  "C-contiguous " +
                                  (type == NPY_DOUBLE ? "float64" : "int32") +
                                  " numpy array, so that refilling it in place reaches the kernel "
                                  "(got " + got + ")");
    }
}

// Returns a new reference to an array whose elements are uninitialised, so the caller must fill
// all of it. Failure throws, so the result is never null.
PyObject *new_doubles(int ndim, const npy_intp *dims) {
    PyObject *a = PyArray_SimpleNew(ndim, const_cast<npy_intp *>(dims), NPY_DOUBLE);
    if (a == nullptr) throw python_error{};
    return a;
}

}  // namespace numkern_python
