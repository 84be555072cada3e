// factor.cpp: the compiled steps of numkern.factor_tridiagonal and
// TridiagonalFactor.solve (python/numkern/_factor.py), over numkern::batch's
// factor (numkern_factor.hpp). A factor reaches _factor as C-contiguous
// float64 arrays of `count` rows, or of one row shared by every system; a
// solve describes the factor's views and rhs as one batch of stacks, read
// and written where they lie, as solve_tridiagonal does (stacks.hpp).
#include "factor.hpp"

#include <numeric>

#include "library.hpp"
#include "stacks.hpp"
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

// _solve_stack(lower, m, w, rhs, out, axis, workers, check_finite) -> out
// lower, m and w are views of the factor's arrays (float64, read in place)
// holding their systems along `axis` as rhs does, or 1-D when shared; the
// four are described as one batch as solve_tridiagonal describes its
// arguments (stacks.hpp), and out is made or checked as its out is.
PyObject *solve_stack_py(PyObject *, PyObject *args) {
    PyObject *given[4], *out_object, *workers_object, *check;
    int axis;
    if (!PyArg_ParseTuple(args, "OOOOOiOO:_solve_stack", &given[0], &given[1], &given[2],
                          &given[3], &out_object, &axis, &workers_object, &check)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const int workers = workers_value(workers_object);
        const bool finite = bool_value("check_finite", check, true);
        constexpr const char *names[3] = {"lower", "m", "w"};
        for (int k = 0; k < 3; ++k) {
            if (!PyArray_Check(given[k]) ||
                !readable_in_place(reinterpret_cast<PyArrayObject *>(given[k]))) {
                fail(PyExc_ValueError, std::string(names[k]) + ": not a view of a factor");
            }
        }
        converted rhs;
        rhs.original = as_array("rhs", given[3]);
        require_real("rhs", rhs.original.array());
        require_rows("rhs", PyArray_NDIM(rhs.original.array()));
        int ndim[4];
        const npy_intp *dims[4];
        for (int k = 0; k < 4; ++k) {
            auto *a = k < 3 ? reinterpret_cast<PyArrayObject *>(given[k]) : rhs.original.array();
            ndim[k] = PyArray_NDIM(a);
            dims[k] = PyArray_DIMS(a);
        }
        std::vector<npy_intp> batch;
        npy_intp n = 0;
        const int result_axis = solve_stack_shape(ndim, dims, axis, batch, n);
        const std::vector<npy_intp> shape = solve_result_shape(batch, n, result_axis);
        const int nd = static_cast<int>(shape.size());
        ref out;
        if (is_none(out_object)) {
            out = ref(new_doubles(nd, shape.data()));
            if (!out) throw python_error{};
        } else {
            PyArrayObject *o = output_array("out", out_object, true);
            if (PyArray_NDIM(o) != nd || !std::equal(shape.begin(), shape.end(), PyArray_DIMS(o))) {
                fail(PyExc_ValueError, "out: has shape " + shape_text(o) + ", expected " +
                                           shape_text(nd, shape.data()));
            }
            out = share(out_object);
        }
        if (readable_in_place(rhs.original.array())) {
            rhs.data = share(rhs.original.get());
        } else {
            rhs = to_doubles(std::move(rhs.original));
        }
        if (rhs.copied) no_overlap_with_converted(out.array(), "rhs", rhs.original.array());
        PyArrayObject *arrays[5] = {reinterpret_cast<PyArrayObject *>(given[0]),
                                    reinterpret_cast<PyArrayObject *>(given[1]),
                                    reinterpret_cast<PyArrayObject *>(given[2]), rhs.data.array(),
                                    out.array()};
        int axes[5];
        for (int k = 0; k < 4; ++k) axes[k] = own_axis(ndim[k], axis);
        axes[4] = result_axis;
        const stack_view view = describe_stack(arrays, axes, batch, n);
        if (!view.outer.empty() && PyArray_SIZE(out.array()) != 0 &&
            may_share(out.array(), arrays[3])) {
            // Each part checks its own overlaps; across parts, out may be
            // rhs itself and nothing else.
            PyArrayObject *b = arrays[3];
            const bool same = PyArray_DATA(b) == PyArray_DATA(out.array()) &&
                              PyArray_NDIM(b) == nd &&
                              std::equal(PyArray_STRIDES(b), PyArray_STRIDES(b) + nd,
                                         PyArray_STRIDES(out.array()));
            if (!same) {
                fail(PyExc_ValueError, std::string("out: ") + numkern::detail::overlaps_rhs);
            }
        }
        const std::size_t work = view.count * static_cast<std::size_t>(n);
        const bool ok = run_call(
            work >= release_gil::solve_tridiagonal || workers > 1,
            [&] {
                // Every part is solved; the error reported is the first
                // system's of the batch, a non-finite rhs before a
                // solution that is not finite.
                std::size_t bad_input = view.count, element = 0;
                std::size_t bad_solution = view.count, row = 0;
                std::string why;
                for (std::size_t j = 0; j < view.plans(); ++j) {
                    numkern::rows<const double> in[4];
                    numkern::rows<double> x;
                    view.part(j, in, x);
                    try {
                        naming_out([&] {
                            numkern::solve_factored(in[0], in[1], in[2], in[3], x,
                                                    {numkern::workers{workers}, finite});
                        });
                    } catch (const numkern::non_finite_error &e) {
                        const std::size_t at = view.system(j, e.system());
                        if (at < bad_input) {
                            bad_input = at;
                            element = e.element();
                        }
                    } catch (const numkern::singular_error &e) {
                        const std::size_t at = view.system(j, e.system());
                        if (at < bad_solution) {
                            bad_solution = at;
                            row = e.row();
                            why = e.detail();
                        }
                    }
                }
                if (bad_input < view.count) {
                    numkern::detail::non_finite_input("rhs", true, bad_input, element,
                                                      static_cast<std::size_t>(n));
                }
                if (bad_solution < view.count) throw numkern::singular_error(bad_solution, row, why);
            },
            &batch);
        if (!ok) return nullptr;
        return out.release();
    });
}

}  // namespace

PyMethodDef factor_methods[] = {
    {"_factor", factor_py, METH_VARARGS,
     "_factor(lower, diag, upper, check_finite, batch): the factor's m and w."},
    {"_solve_stack", solve_stack_py, METH_VARARGS,
     "_solve_stack(lower, m, w, rhs, out, axis, workers, check_finite): the solutions, in out."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace numkern_python
