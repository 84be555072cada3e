// delay.cpp: delay_line and prepare_delay_line. The indices of a checked
// call are copied before they are checked (see index_copies), block by
// block on the call's workers, each block read by the kernel right after
// its check; the C++ layer checks lengths, every index against its row,
// and aliasing.
#include <climits>
#include <memory>
#include <optional>

#include "library.hpp"
#include "prepared.hpp"

namespace numkern_python {

namespace {

// Turns the arguments of two Python calls into spans of doubles and int32 indices for numkern's
// delay plan. delay_line copies the indices into index_copies memory, converts buffer and frac
// where needed, makes or checks out, then builds the plan and runs it at once. prepare_delay_line
// refuses arrays it would have to convert, builds the plan over the caller's own memory and hands
// it on with references that keep that memory alive. Both get the distance between rows from
// buffer_argument, which asks buffer_stride. The enum's values index the parsed arguments and the
// name table alike.
enum class delay_arg { buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride, workers, count };
// The order must be that of delay_arg, since name_of looks a name up by the enum's value: frac is
// 5 and delay_names[5] is its text. count has no entry and must not be passed.
constexpr const char *delay_names[] = {"buffer", "pos_m1", "pos_0", "pos_p1", "pos_p2", "frac",
                                       "out", "stride", "workers"};
// Stencil order -1, 0, +1, +2. The loops below use one k for positions[k], for the k-th block of
// copies and for the k-th index span of the plan, so a swap here would interpolate between the
// wrong samples.
constexpr delay_arg positions[] = {delay_arg::pos_m1, delay_arg::pos_0, delay_arg::pos_p1,
                                   delay_arg::pos_p2};
const char *name_of(delay_arg a) { return delay_names[static_cast<std::size_t>(a)]; }

std::optional<int64_t> optional_stride(PyObject *o) {
    return is_none(o) ? std::nullopt : std::optional<int64_t>(stride_value(o));
}

// The buffer as one flat run of doubles, and its stride.
struct delay_buffer {
    converted flat;
    int64_t stride = 0;
};

// delay_line passes exact as false, since it reads the buffer once and a converted copy serves.
// prepare_delay_line passes true: a copy would keep its old values when the caller refills the
// array. lines is the length of frac.
delay_buffer buffer_argument(PyObject *o, const int64_t *stride, npy_intp lines, bool exact) {
    if (exact) {
        if (!PyArray_Check(o) || !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject *>(o))) {
            fail(PyExc_TypeError, std::string("buffer: a prepared call needs an aligned, "
                                              "C-contiguous float64 numpy array, so that refilling "
                                              "it in place reaches the kernel (got ") +
                                      Py_TYPE(o)->tp_name + ")");
        }
        require_exact("buffer", o, NPY_DOUBLE);
    }
    ref a = as_array("buffer", o);
    require_real("buffer", a.array());
    delay_buffer b;
    // The shape is read before the next step moves the array out of a. After that the stride alone
    // tells where a row begins in the flat run.
    b.stride = buffer_stride(PyArray_NDIM(a.array()), PyArray_DIMS(a.array()), stride, lines);
    b.flat = to_doubles(std::move(a));
    return b;
}

// The indices of a checked call, copied into memory of the call's own:
// the check and the kernel then read the same values, whatever another
// thread does to the caller's arrays meanwhile.
//
// The memory is kept for the thread's next call, up to 16 MiB (a million
// lines): a fresh block of that size comes from mmap and costs a page fault
// per page on every call. The call owns it while it runs, so a call made
// meanwhile on the same thread (from an array-like's __array__, say) gets
// memory of its own.
class index_copies {
public:
    explicit index_copies(std::size_t lines) : n(lines) {
        kept_memory &k = cache();
        if (4 * n <= kept && k.size >= 4 * n) {
            own_ = std::move(k.memory);
            capacity_ = std::exchange(k.size, 0);
        } else {
            own_ = std::make_unique_for_overwrite<int32_t[]>(4 * n);
            capacity_ = 4 * n;
        }
    }
    ~index_copies() {
        kept_memory &k = cache();
        if (capacity_ <= kept && capacity_ > k.size) k = {std::move(own_), capacity_};
    }
    index_copies(const index_copies &) = delete;
    index_copies &operator=(const index_copies &) = delete;

    // The four blocks lie one after another: with n = 3, at(2) starts at element 6 and ends before
    // element 9. k runs from 0 to 3.
    int32_t *at(int k) const { return own_.get() + static_cast<std::size_t>(k) * n; }
    std::span<const int32_t> pos(int k) const { return {at(k), n}; }

    const std::size_t n;

private:
    static constexpr std::size_t kept = std::size_t{4} << 20;  // int32 elements
    struct kept_memory {
        std::unique_ptr<int32_t[]> memory;
        std::size_t size = 0;
    };
    static kept_memory &cache() {
        thread_local kept_memory k;
        return k;
    }

    std::size_t capacity_ = 0;
    std::unique_ptr<int32_t[]> own_;  // every element used is written by the copy
};

// Checks an index argument of a checked call. int32 values in native order
// and one run are copied by the call's own passes, each block next to its
// check (into `to` when the call does not split): `from` is set to them.
// Others are narrowed into `to` here, and from stays null.
ref copy_indices(const char *name, PyObject *o, npy_intp n, int32_t *to, const int32_t *&from) {
    ref a = as_array(name, o);
    PyArrayObject *arr = a.array();
    require_integers(name, PyArray_DESCR(arr), PyArray_SIZE(arr) == 0);
    require_ndim(name, arr, 1);
    numkern::detail::same_length("delay_line", name, static_cast<std::size_t>(PyArray_DIM(arr, 0)),
                                 "frac", static_cast<std::size_t>(n));
    if (n > 0) {
        if (PyArray_TYPE(arr) == NPY_INT32 && PyArray_ISNBO(PyArray_DESCR(arr)->byteorder) &&
            PyArray_ISCARRAY_RO(arr)) {
            from = static_cast<const int32_t *>(PyArray_DATA(arr));
        } else {
            narrow_indices(name, a.get(), 0, to);
        }
    }
    return a;
}

// An index argument of a prepared call, read where it is (`from`).
ref exact_indices(const char *name, PyObject *o, const int32_t *&from) {
    ref a = as_array(name, o);
    require_integers(name, PyArray_DESCR(a.array()), false);
    require_ndim(name, a.array(), 1);
    require_exact(name, o, NPY_INT32);
    from = static_cast<const int32_t *>(PyArray_DATA(a.array()));
    return a;
}

// A checked call's out may overlap no input as the caller gave it (the
// kernel reads copies of the indices, which the plan's checks cannot see).
void no_overlap_with_inputs(PyArrayObject *o, npy_intp n, const delay_buffer &b,
                            const converted &fr, const ref (&originals)[4]) {
    if (PyArray_SIZE(o) != n) return;
    if (b.flat.copied) no_overlap_with_converted(o, "buffer", b.flat.original.array());
    if (fr.copied) no_overlap_with_converted(o, "frac", fr.original.array());
    for (int k = 0; k < 4; ++k) {
        if (PyArray_SIZE(originals[k].array()) && n && may_share(o, originals[k].array())) {
            fail(PyExc_ValueError, std::string("out: overlaps ") + name_of(positions[k]) +
                                       "; the kernel would read values it has already "
                                       "overwritten");
        }
    }
}

}  // namespace

// A 2-D buffer of shape (3, 5) with 3 lines gives 5, and a stride passed along with it must be 5
// too. The shape of a 1-D buffer says nothing about rows, so there the caller's stride is returned
// as given. stride is null when the caller left it out.
int64_t buffer_stride(int ndim, const npy_intp *dims, const int64_t *stride, npy_intp lines) {
    if (ndim == 2) {
        const npy_intp rows = dims[0], length = dims[1];
        // The row length is the stride, and must fit the kernel's 32 bits.
        if (length > INT32_MAX) {
            fail(PyExc_ValueError, "buffer: rows of " + std::to_string(length) +
                                       " elements; the stride between rows does not fit in 32 bits");
        }
        if (stride != nullptr && *stride != length) {
            fail(PyExc_ValueError, "stride: " + std::to_string(*stride) +
                                       " differs from the 2-D buffer's row length " +
                                       std::to_string(length));
        }
        if (lines != rows) {
            fail(PyExc_ValueError, "frac: length " + std::to_string(lines) +
                                       " differs from the 2-D buffer's " + std::to_string(rows) +
                                       " rows");
        }
        return length;
    }
    if (ndim == 1) {
        if (stride == nullptr) fail(PyExc_ValueError, "stride: required with a 1-D buffer");
        return *stride;
    }
    fail(PyExc_ValueError,
         "buffer: must be 1-D (with stride) or 2-D, got shape " + shape_text(ndim, dims));
}

// Integers of any width or layout, read as 64-bit values (unsigned ones as
// unsigned), refused where int32 cannot hold them, then narrowed. `offset`
// is added to the position a message names.
void narrow_indices(const char *name, PyObject *o, npy_intp offset, int32_t *to) {
    // Read as int64, an unsigned value could wrap: 2**64 - 1 would become -1 and pass the range
    // check. As uint64 it stays large and is refused.
    const bool is_unsigned = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(o))->kind == 'u';
    ref wide(PyArray_FromAny(o, PyArray_DescrFromType(is_unsigned ? NPY_UINT64 : NPY_INT64), 1, 1,
                             NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY,
                             nullptr));
    if (!wide) throw python_error{};
    const npy_intp n = PyArray_DIM(wide.array(), 0);
    auto too_wide = [&](const std::string &value, npy_intp i) {
        fail(PyExc_ValueError, std::string(name) + ": index " + value + " at [" +
                                   std::to_string(offset + i) + "] does not fit in 32 bits");
    };
    for (npy_intp i = 0; i < n; ++i) {
        long long v;
        if (is_unsigned) {
            const auto u = static_cast<const uint64_t *>(PyArray_DATA(wide.array()))[i];
            if (u > static_cast<uint64_t>(INT32_MAX)) too_wide(std::to_string(u), i);
            v = static_cast<long long>(u);
        } else {
            v = static_cast<const int64_t *>(PyArray_DATA(wide.array()))[i];
            // Negative values down to -2147483648 pass, because this function asks what int32 can
            // hold and not whether an index lies inside the buffer.
            if (v < INT32_MIN || v > INT32_MAX) too_wide(std::to_string(v), i);
        }
        if (to != nullptr) to[i] = static_cast<int32_t>(v);
    }
}

namespace docs {

// The example by hand: y0 = 1 and y1 = 4, so d = 3; t = 0.5 gives k = -0.5 * 0.1666667 =
// -0.08333335; with v = 6 the result is (-0.5000001 + 3) * 0.5 + 1 = 2.24999995.
const char *const delay_line = R"(delay_line($self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out=None, stride=None, *, workers=None)
--

Read n delay lines at fractional positions (four-point, third-order Lagrange).

Line i reads the four samples ``buffer[base + pos_k[i]]`` of its row,
``base = i * stride`` (32-bit arithmetic, as the kernel computes it), and
interpolates at ``t = frac[i]`` between the samples at positions 0 and +1:
``out[i] = ((v * k) + d) * t + y0`` with ``d = y1 - y0``,
``k = (t - 1) * 0.1666667`` and ``v`` the cubic's remaining term.

Parameters
----------
buffer : array_like
    2-D with one row per line (the stride is the row length), or 1-D with
    an explicit ``stride``.
pos_m1, pos_0, pos_p1, pos_p2 : array_like of int, shape (n,)
    Row-relative indices of the samples at stencil positions -1, 0, +1
    and +2. Every element they name must lie inside the buffer.
frac : array_like, shape (n,)
    The fractional offset of each line's read point from position 0.
out : ndarray, optional
    float64, C-contiguous, shape (n,), overlapping no input. A call that
    refuses an index may have written other lines of it already.
stride : int, optional
    Elements from one row's start to the next (required with a 1-D
    buffer, and equal to the row length with a 2-D one).
workers : int, optional
    Threads (default 1, or :func:`set_workers`'s).

Returns
-------
out : ndarray, shape (n,)

Raises
------
TypeError
    Inputs that are not real numbers, indices that are not integers, a
    ``stride`` or ``out`` of the wrong type.
ValueError
    Lengths that differ, a length, stride or index beyond 32 bits, a bad
    ``out``.
IndexError
    An element outside the buffer, naming the line and the stencil
    position. The indices are checked on a private copy, which is what the
    kernel reads.

Examples
--------
>>> import numpy as np, numkern
>>> rows = np.array([[0.0, 1.0, 4.0, 9.0, 16.0]])      # the squares of 0 ... 4
>>> numkern.delay_line(rows, [0], [1], [2], [3], [0.5]).tolist()   # 2.25 but for K = 0.1666667
[2.24999995]
)";

const char *const prepare_delay_line = R"(prepare_delay_line($self, buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride=None, *, workers=None)
--

Check a :func:`delay_line` once; return ``run()``, which reads into ``out``.

``run()`` calls the kernel on these arrays with no checks and returns
``out``. The index check covers the indices as they are now: a loop that
rewrites the index arrays must keep every element they name inside the
buffer.

Parameters
----------
buffer, pos_m1, pos_0, pos_p1, pos_p2, frac, out, stride, workers
    As in :func:`delay_line`, but every array aligned, C-contiguous and of
    the kernel's dtype (float64; int32 for the indices), and ``out`` required.

Returns
-------
run : PreparedCall

Raises
------
TypeError
    An array that is not of the kernel's dtype, aligned and C-contiguous,
    or no ``out``.
ValueError, IndexError
    As :func:`delay_line`.

Examples
--------
>>> import numpy as np, numkern
>>> rows = np.arange(10.0).reshape(2, 5)
>>> pos = [np.array([k, k], np.int32) for k in range(4)]
>>> read = numkern.prepare_delay_line(rows, *pos, np.zeros(2), np.empty(2))
>>> read().tolist()
[1.0, 6.0]
)";

}  // namespace docs

namespace bindings {

// delay_line, or (`prepared`) prepare_delay_line: the same checks, then the
// call now or a PreparedCall that makes it on every run.
template <bool prepared>
PyObject *delay_line(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    using enum delay_arg;
    static const signature sig{prepared ? "prepare_delay_line" : "delay_line",
                               names_of<delay_arg>(delay_names), 8, 6};
    return guarded([&]() -> PyObject * {
        const auto a = parse<delay_arg>(sig, args, nargs, kwnames);
        if (prepared) required_out(a[out]);
        library_object *lib = loaded(self);
        const int w = workers_value(a[workers]);
        // Scalars first: their __index__ is the caller's code, which must
        // run before any array is read.
        const std::optional<int64_t> s = optional_stride(a[stride]);
        if (prepared) require_exact("frac", a[frac], NPY_DOUBLE);
        const converted fr = real_vector(sig.function, "frac", a[frac]);
        const npy_intp n = PyArray_DIM(fr.original.array(), 0);
        const index_copies idx(prepared ? 0 : static_cast<std::size_t>(n));
        ref originals[4];
        const int32_t *from[4] = {};
        for (int k = 0; k < 4; ++k) {
            const char *name = name_of(positions[k]);
            if constexpr (prepared) {
                originals[k] = exact_indices(name, a[positions[k]], from[k]);
            } else {
                originals[k] = copy_indices(name, a[positions[k]], n, idx.at(k), from[k]);
            }
        }
        const delay_buffer b = buffer_argument(a[buffer], s ? &*s : nullptr, n, prepared);
        ref result;
        if (is_none(a[out])) {
            result = ref(new_doubles(1, &n));
        } else {
            PyArrayObject *o = output_array("out", a[out]);
            require_ndim("out", o, 1);
            result = share(a[out]);
        }
        PyArrayObject *o = result.array();
        const std::span<const double> buf = doubles(b.flat.data.array());
        const std::span<const double> f = doubles(fr.data.array());
        const std::span<double> dst = doubles_out(o);
        if constexpr (prepared) {
            std::span<const int32_t> pos[4];
            for (int k = 0; k < 4; ++k) {
                pos[k] = {from[k], static_cast<std::size_t>(PyArray_DIM(originals[k].array(), 0))};
            }
            const numkern::delay_plan plan =
                numkern::plan_delay_line(buf, pos[0], pos[1], pos[2], pos[3], f, dst, b.stride,
                                         numkern::workers{w}, lib->delay_line);
            const bool release = plan.work() >= release_gil::delay_line || plan.pieces > 1;
            return prepared_call(plan,
                                 keep(b.flat.data, originals[0], originals[1], originals[2],
                                      originals[3], fr.data),
                                 a[out], release);
        } else {
            no_overlap_with_inputs(o, n, b, fr, originals);
            // Each block of lines is copied, checked and read in one go, on
            // the call's workers. The originals are kept alive by `originals`.
            numkern::detail::index_source src;
            for (int k = 0; k < 4; ++k) {
                src.from[k] = from[k];
                src.to[k] = idx.at(k);
            }
            const numkern::delay_plan plan = numkern::detail::plan_delay_shapes(
                buf, idx.pos(0), idx.pos(1), idx.pos(2), idx.pos(3), f, dst, b.stride,
                numkern::workers{w}, lib->delay_line);
            // Other Python threads run meanwhile when the call is long, or
            // waits for its helpers; a call on one thread is too short to hand
            // the GIL over, whatever its workers.
            const bool ok = run_call(plan.work() >= release_gil::delay_line || plan.pieces > 1,
                                     [&] { numkern::detail::check_and_run(plan, buf.size(), src); });
            if (!ok) return nullptr;
            return result.release();
        }
    });
}
template PyObject *delay_line<false>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
template PyObject *delay_line<true>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

}  // namespace bindings

}  // namespace numkern_python
