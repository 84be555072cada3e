// checks.cpp: the module's own functions, all private: the extension's
// checks, so that set_workers and numkern.dask (which knows dtypes and
// shapes before it has any elements) raise what a call raises from this
// one place, and the build's lane count. The table at the end says what
// each one takes and does.
#include "library.hpp"
#include "stacks.hpp"
#include "numkern_lanes.hpp"

namespace numkern_python {

namespace {

ref descr_of(PyObject *o) {
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(o, &descr)) throw python_error{};
    return ref(reinterpret_cast<PyObject *>(descr));
}

PyArray_Descr *descr(const ref &r) { return reinterpret_cast<PyArray_Descr *>(r.get()); }

PyObject *none() { Py_RETURN_NONE; }

PyObject *resolve_workers_py(PyObject *, PyObject *workers) {
    return guarded([&] { return PyLong_FromLong(resolve_workers(workers)); });
}

PyObject *resolve_axis_py(PyObject *, PyObject *axis) {
    return guarded([&] { return PyLong_FromLong(resolve_axis(axis)); });
}

PyObject *check_delay_indices_py(PyObject *, PyObject *args) {
    Py_ssize_t size, start;
    long long stride;
    PyObject *given[4];
    if (!PyArg_ParseTuple(args, "nLnOOOO:_check_delay_indices", &size, &stride, &start, &given[0],
                          &given[1], &given[2], &given[3])) {
        return nullptr;
    }
    return guarded([&] {
        ref narrowed[4];
        std::span<const int32_t> pos[4];
        npy_intp lines = -1;
        for (int k = 0; k < 4; ++k) {
            const char *name = numkern::detail::delay_names[k];
            const ref a = as_array(name, given[k]);
            require_ndim(name, a.array(), 1);
            const npy_intp n = PyArray_DIM(a.array(), 0);
            if (lines >= 0 && n != lines) fail(PyExc_ValueError, std::string(name) + ": not one index per line");
            lines = n;
            narrowed[k] = ref(PyArray_SimpleNew(1, const_cast<npy_intp *>(&n), NPY_INT32));
            if (!narrowed[k]) throw python_error{};
            auto *to = static_cast<int32_t *>(PyArray_DATA(narrowed[k].array()));
            if (n > 0) narrow_indices(name, a.get(), start, to);
            pos[k] = {to, static_cast<std::size_t>(n)};
        }
        const int32_t *const read[4] = {pos[0].data(), pos[1].data(), pos[2].data(),
                                        pos[3].data()};
        numkern::detail::throw_first_outside(static_cast<std::size_t>(size), read,
                                             static_cast<int32_t>(stride),
                                             static_cast<std::size_t>(start), pos[0].size());
        return PyTuple_Pack(4, narrowed[0].get(), narrowed[1].get(), narrowed[2].get(),
                            narrowed[3].get());
    });
}

// A check of (name, value): f's result, or nullptr with the exception set.
template <PyObject *(*f)(const char *, PyObject *)>
PyObject *named_py(PyObject *, PyObject *args) {
    const char *name;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "sO", &name, &value)) return nullptr;
    return guarded([&] { return f(name, value); });
}

PyObject *check_scalar(const char *name, PyObject *value) {
    return PyFloat_FromDouble(scalar_value(name, value));
}
PyObject *as_array_of(const char *name, PyObject *value) { return as_array(name, value).release(); }
PyObject *check_real(const char *name, PyObject *dtype) {
    require_real(name, descr(descr_of(dtype)));
    return none();
}

PyObject *check_ndim_py(PyObject *, PyObject *args) {
    const char *name;
    PyObject *shape, *ndim;
    if (!PyArg_ParseTuple(args, "sOO:_check_ndim", &name, &shape, &ndim)) return nullptr;
    return guarded([&] {
        const std::vector<npy_intp> dims = sizes_of("shape", shape);
        const int nd = static_cast<int>(dims.size());
        if (is_none(ndim)) {
            require_rows(name, nd);
        } else {
            const long want = PyLong_AsLong(ndim);
            if (want == -1 && PyErr_Occurred()) throw python_error{};
            require_ndim(name, nd, dims.data(), static_cast<int>(want));
        }
        return none();
    });
}

PyObject *check_indices_py(PyObject *, PyObject *args) {
    const char *name;
    PyObject *dtype, *shape;
    if (!PyArg_ParseTuple(args, "sOO:_check_indices", &name, &dtype, &shape)) return nullptr;
    return guarded([&] {
        const std::vector<npy_intp> dims = sizes_of("shape", shape);
        npy_intp size = 1;
        for (npy_intp d : dims) size *= d;
        require_integers(name, descr(descr_of(dtype)), size == 0);
        require_ndim(name, static_cast<int>(dims.size()), dims.data(), 1);
        return none();
    });
}

PyObject *solve_shape_py(PyObject *, PyObject *args) {
    PyObject *shapes[4];
    int axis = -1;
    if (!PyArg_ParseTuple(args, "OOOO|i:_solve_shape", &shapes[0], &shapes[1], &shapes[2],
                          &shapes[3], &axis)) {
        return nullptr;
    }
    return guarded([&] {
        std::vector<npy_intp> dims[4];
        int ndim[4];
        const npy_intp *data[4];
        for (int k = 0; k < 4; ++k) {
            dims[k] = sizes_of("shape", shapes[k]);
            ndim[k] = static_cast<int>(dims[k].size());
            data[k] = dims[k].data();
        }
        std::vector<npy_intp> batch;
        npy_intp n = 0;
        const int result_axis = solve_stack_shape(ndim, data, axis, batch, n);
        return tuple_of(solve_result_shape(batch, n, result_axis));
    });
}

PyObject *buffer_stride_py(PyObject *, PyObject *args) {
    PyObject *shape, *stride;
    Py_ssize_t lines;
    if (!PyArg_ParseTuple(args, "OOn:_buffer_stride", &shape, &stride, &lines)) return nullptr;
    return guarded([&] {
        const std::vector<npy_intp> dims = sizes_of("shape", shape);
        const int64_t given = is_none(stride) ? 0 : stride_value(stride);
        return PyLong_FromLongLong(buffer_stride(static_cast<int>(dims.size()), dims.data(),
                                                 is_none(stride) ? nullptr : &given, lines));
    });
}

PyObject *lane_count_py(PyObject *, PyObject *) {
    return PyLong_FromLong(numkern::solve_tridiagonal_lane_count());
}

}  // namespace

PyMethodDef module_methods[] = {
    {"_lane_count", lane_count_py, METH_NOARGS,
     "Systems the batched solve advances per vector register in this build."},
    {"_resolve_workers", resolve_workers_py, METH_O,
     "The threads a call given this `workers` uses; raises what the call raises."},
    {"_resolve_axis", resolve_axis_py, METH_O,
     "The axis a call given this `axis` uses; raises what the call raises."},
    {"_check_delay_indices", check_delay_indices_py, METH_VARARGS,
     "_check_delay_indices(size, stride, start, pos_m1, pos_0, pos_p1, pos_p2): the indices of "
     "lines start, start + 1, ... (integers of any width) as int32, refused as delay_line "
     "refuses them: where int32 cannot hold them, then where they read outside a buffer of "
     "`size` elements."},
    {"_check_scalar", named_py<check_scalar>, METH_VARARGS,
     "_check_scalar(name, value): value as a float, checked as a call checks it."},
    {"_as_array", named_py<as_array_of>, METH_VARARGS,
     "_as_array(name, value): value as a numpy array, converted as a call converts it."},
    {"_check_real", named_py<check_real>, METH_VARARGS,
     "_check_real(name, dtype): an input of real numbers."},
    {"_check_ndim", check_ndim_py, METH_VARARGS,
     "_check_ndim(name, shape, ndim): an input of ndim axes (None: one or more, the rows of a "
     "stack of systems)."},
    {"_check_indices", check_indices_py, METH_VARARGS,
     "_check_indices(name, dtype, shape): a 1-D input of delay indices."},
    {"_solve_shape", solve_shape_py, METH_VARARGS,
     "_solve_shape(lower, diag, upper, rhs, axis=-1): solve_tridiagonal's result shape for "
     "inputs of these shapes."},
    {"_buffer_stride", buffer_stride_py, METH_VARARGS,
     "_buffer_stride(shape, stride, lines): delay_line's stride for a buffer of this shape, "
     "given `stride` (or None) and `lines` lines."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace numkern_python
