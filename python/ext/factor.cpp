// factor.cpp: the compiled steps of numkern.factor_tridiagonal and
// TridiagonalFactor.solve (python/numkern/_factor.py), over numkern::batch's
// factor (numkern_factor.hpp). The Python layer converts and broadcasts the
// arguments; each stack reaches these functions as a C-contiguous float64
// array of `count` rows, or of one row shared by every system.
#include "factor.hpp"

#include <numeric>

#include "library.hpp"
#include "numkern_factor.hpp"

namespace numkern_python {
namespace {

std::vector<npy_intp> batch_of(PyObject *o) {
    ref seq(PySequence_Fast(o, "batch: must be a sequence of integers"));
    if (!seq) throw python_error{};
    std::vector<npy_intp> batch;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        const Py_ssize_t d = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(seq.get(), i),
                                                PyExc_OverflowError);
        if (d == -1 && PyErr_Occurred()) throw python_error{};
        batch.push_back(d);
    }
    return batch;
}

std::size_t systems(const std::vector<npy_intp> &batch) {
    return std::accumulate(batch.begin(), batch.end(), std::size_t{1},
                           [](std::size_t a, npy_intp b) { return a * static_cast<std::size_t>(b); });
}

// A stack prepared by the Python layer: 2-D, float64, C-contiguous, with
// `count` rows or one (then shared: stride 0).
template <class T>
numkern::rows<T> stack(const char *name, PyObject *o, std::size_t count, bool writable = false) {
    if (!PyArray_Check(o)) fail(PyExc_TypeError, std::string(name) + ": must be a numpy array");
    auto *a = reinterpret_cast<PyArrayObject *>(o);
    const auto rows_given = PyArray_NDIM(a) == 2 ? static_cast<std::size_t>(PyArray_DIM(a, 0)) : 0;
    if (PyArray_NDIM(a) != 2 || !is_native_double(a) || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || (rows_given != count && rows_given != 1) ||
        (writable && !PyArray_ISWRITEABLE(a))) {
        fail(PyExc_ValueError, std::string(name) + ": not a stack of " + std::to_string(count) +
                                   " float64 rows (got " + shape_text(a) + ")");
    }
    const auto n = static_cast<std::size_t>(PyArray_DIM(a, 1));
    return {static_cast<T *>(PyArray_DATA(a)), count, n,
            rows_given == 1 ? 0 : static_cast<std::ptrdiff_t>(n)};
}

// The C++ layer calls the solution x; Python calls it out.
template <class F>
void naming_out(F &&f) {
    try {
        f();
    } catch (const numkern::argument_error &e) {
        if (e.argument() != "x") throw;
        throw numkern::argument_error(e.function(), "out", e.detail());
    }
}

// _factor(lower, diag, upper, check_finite, batch) -> (m, w)
PyObject *factor_py(PyObject *, PyObject *args) {
    PyObject *given[3], *check, *batch_object;
    if (!PyArg_ParseTuple(args, "OOOOO:_factor", &given[0], &given[1], &given[2], &check,
                          &batch_object)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const bool finite = bool_value("check_finite", check, true);
        const std::vector<npy_intp> batch = batch_of(batch_object);
        const std::size_t count = systems(batch);
        const auto lower = stack<const double>("lower", given[0], count);
        const auto diag = stack<const double>("diag", given[1], count);
        const auto upper = stack<const double>("upper", given[2], count);
        const bool shared = lower.stride == 0 && diag.stride == 0 && upper.stride == 0;
        const npy_intp dims[2] = {shared ? 1 : static_cast<npy_intp>(count),
                                  static_cast<npy_intp>(diag.n)};
        ref m(new_doubles(2, dims)), w(new_doubles(2, dims));
        if (!m || !w) throw python_error{};
        const auto m_rows = stack<double>("m", m.get(), count, true);
        const auto w_rows = stack<double>("w", w.get(), count, true);
        const std::size_t pivot_rows = static_cast<std::size_t>(dims[0]);
        const bool ok = run_call(
            count * diag.n >= release_gil::solve_tridiagonal,
            [&] {
                numkern::factor_tridiagonal(lower.part(0, pivot_rows), diag.part(0, pivot_rows),
                                            upper.part(0, pivot_rows), m_rows.part(0, pivot_rows),
                                            w_rows.part(0, pivot_rows), finite);
            },
            &batch);
        if (!ok) return nullptr;
        return PyTuple_Pack(2, m.get(), w.get());
    });
}

// _solve_factored(lower, m, w, rhs, out, rhs_copied_from, workers,
//                 check_finite, batch) -> out
// out is the caller's array of shape batch + (n,) (checked here as
// solve_tridiagonal checks its out), or None for a new one.
// rhs_copied_from is the caller's rhs when rhs is a converted copy of it
// (None otherwise), which out may then not overlap.
PyObject *solve_factored_py(PyObject *, PyObject *args) {
    PyObject *given[4], *out_object, *original, *workers_object, *check, *batch_object;
    if (!PyArg_ParseTuple(args, "OOOOOOOOO:_solve_factored", &given[0], &given[1], &given[2],
                          &given[3], &out_object, &original, &workers_object, &check,
                          &batch_object)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const int workers = workers_value(workers_object);
        const bool finite = bool_value("check_finite", check, true);
        const std::vector<npy_intp> batch = batch_of(batch_object);
        const std::size_t count = systems(batch);
        const auto lower = stack<const double>("lower", given[0], count);
        const auto m = stack<const double>("m", given[1], count);
        const auto w = stack<const double>("w", given[2], count);
        const auto rhs = stack<const double>("rhs", given[3], count);
        std::vector<npy_intp> shape(batch);
        shape.push_back(static_cast<npy_intp>(m.n));
        const int nd = static_cast<int>(shape.size());
        ref out;
        if (is_none(out_object)) {
            out = ref(new_doubles(nd, shape.data()));
            if (!out) throw python_error{};
        } else {
            PyArrayObject *o = output_array("out", out_object);
            if (PyArray_NDIM(o) != nd || !std::equal(shape.begin(), shape.end(), PyArray_DIMS(o))) {
                fail(PyExc_ValueError, "out: has shape " + shape_text(o) + ", expected " +
                                           shape_text(nd, shape.data()));
            }
            if (!is_none(original) && PyArray_Check(original)) {
                no_overlap_with_converted(o, "rhs", reinterpret_cast<PyArrayObject *>(original));
            }
            out = share(out_object);
        }
        const numkern::rows<double> x{static_cast<double *>(PyArray_DATA(out.array())), count,
                                      m.n, static_cast<std::ptrdiff_t>(m.n)};
        const bool ok = run_call(
            count * m.n >= release_gil::solve_tridiagonal || workers > 1,
            [&] {
                naming_out([&] {
                    numkern::solve_factored(lower, m, w, rhs, x,
                                            {numkern::workers{workers}, finite});
                });
            },
            &batch);
        if (!ok) return nullptr;
        return out.release();
    });
}

// _solve_side_by_side(lower, m, w, rhs, out, axis, workers, check_finite) -> out
// One shared factor (rows of one) and an rhs that is C-contiguous float64
// with its systems along `axis` (0 <= axis < ndim - 1); out None, or of
// rhs's shape.
PyObject *solve_side_by_side_py(PyObject *, PyObject *args) {
    PyObject *given[4], *out_object, *workers_object, *check;
    int axis;
    if (!PyArg_ParseTuple(args, "OOOOOiOO:_solve_side_by_side", &given[0], &given[1], &given[2],
                          &given[3], &out_object, &axis, &workers_object, &check)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const int workers = workers_value(workers_object);
        const bool finite = bool_value("check_finite", check, true);
        const auto lower = stack<const double>("lower", given[0], 1);
        const auto m = stack<const double>("m", given[1], 1);
        const auto w = stack<const double>("w", given[2], 1);
        if (!PyArray_Check(given[3])) fail(PyExc_TypeError, "rhs: must be a numpy array");
        auto *rhs = reinterpret_cast<PyArrayObject *>(given[3]);
        const int nd = PyArray_NDIM(rhs);
        if (!is_native_double(rhs) || !PyArray_IS_C_CONTIGUOUS(rhs) || !PyArray_ISALIGNED(rhs) ||
            axis < 0 || axis >= nd - 1 || PyArray_DIM(rhs, axis) != static_cast<npy_intp>(m.n)) {
            fail(PyExc_ValueError, "rhs: not a C-contiguous float64 stack along axis " +
                                       std::to_string(axis) + " (got " + shape_text(rhs) + ")");
        }
        numkern::side_by_side shape{1, m.n, 1};
        std::vector<npy_intp> batch;  // the systems' stack: every axis but `axis`
        for (int d = 0; d < nd; ++d) {
            const auto size = static_cast<std::size_t>(PyArray_DIM(rhs, d));
            if (d < axis) shape.blocks *= size;
            if (d > axis) shape.width *= size;
            if (d != axis) batch.push_back(PyArray_DIM(rhs, d));
        }
        ref out;
        if (is_none(out_object)) {
            out = ref(new_doubles(nd, PyArray_DIMS(rhs)));
            if (!out) throw python_error{};
        } else {
            PyArrayObject *o = output_array("out", out_object);
            if (PyArray_NDIM(o) != nd ||
                !std::equal(PyArray_DIMS(rhs), PyArray_DIMS(rhs) + nd, PyArray_DIMS(o))) {
                fail(PyExc_ValueError, "out: has shape " + shape_text(o) + ", expected " +
                                           shape_text(rhs));
            }
            out = share(out_object);
        }
        const auto *b = static_cast<const double *>(PyArray_DATA(rhs));
        auto *x = static_cast<double *>(PyArray_DATA(out.array()));
        const std::size_t work = shape.blocks * shape.n * shape.width;
        const bool ok = run_call(
            work >= release_gil::solve_tridiagonal || workers > 1,
            [&] {
                naming_out([&] {
                    numkern::solve_factored_side_by_side(lower.data, m.data, w.data, b, x, shape,
                                                         {numkern::workers{workers}, finite});
                });
            },
            &batch);
        if (!ok) return nullptr;
        return out.release();
    });
}

}  // namespace

PyMethodDef factor_methods[] = {
    {"_solve_side_by_side", solve_side_by_side_py, METH_VARARGS,
     "_solve_side_by_side(lower, m, w, rhs, out, axis, workers, check_finite): the solutions "
     "of systems along an axis before the last, in out."},
    {"_factor", factor_py, METH_VARARGS,
     "_factor(lower, diag, upper, check_finite, batch): the factor's m and w."},
    {"_solve_factored", solve_factored_py, METH_VARARGS,
     "_solve_factored(lower, m, w, rhs, out, rhs_copied_from, workers, check_finite, batch): "
     "the solutions, in out."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace numkern_python
