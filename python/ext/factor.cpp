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

// Solves the parts of a described stack with the factor (the views of its
// lower, m and w as the stack's three diagonals), every part in order. With
// check_finite the error is the first system's of the batch, a non-finite
// rhs before a solution that is not finite, and names the system always.
void solve_parts(const stack_view &view, int workers, bool finite) {
    first_failure seen(view);
    std::size_t row = 0, part, local, at;
    std::string why;
    for (std::size_t j = 0; j < view.plans(); ++j) {
        numkern::rows<const double> in[4];
        numkern::rows<double> x;
        view.part(j, in, x);
        numkern::finite_report f(view.inner);
        try {
            naming_out([&] {
                numkern::solve_factored(in[0], in[1], in[2], in[3], x,
                                        {numkern::workers{workers}, finite});
            });
        } catch (const numkern::non_finite_error &e) {
            f.input_system[3] = e.system();
            f.input_element[3] = e.element();
        } catch (const numkern::singular_error &e) {
            f.solution_system = e.system();
            seen.add(j, f);
            if (seen.solution(part, local, at) && part == j) row = e.row(), why = e.detail();
            continue;
        }
        seen.add(j, f);
    }
    seen.raise_input(true);
    if (seen.solution(part, local, at)) throw numkern::singular_error(at, row, why);
}

// _solve_stack(lower, m, w, rhs, out, axis, workers, check_finite) -> out
// lower, m and w are views of the factor's arrays (float64, read in place)
// holding their systems along `axis` as rhs does, or 1-D when shared: the
// four are one stack as solve_tridiagonal's arguments are (stacks.hpp).
PyObject *solve_stack_py(PyObject *, PyObject *args) {
    PyObject *given[4], *out, *workers_object, *check;
    int axis;
    if (!PyArg_ParseTuple(args, "OOOOOiOO:_solve_stack", &given[0], &given[1], &given[2],
                          &given[3], &out, &axis, &workers_object, &check)) {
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
        stack_args r;
        stack_arguments({given[0], given[1], given[2], given[3]}, out, axis, false, r);
        check_across_parts(r.view, r.arrays);
        const std::size_t work = r.view.count * static_cast<std::size_t>(r.n);
        const bool ok = run_call(work >= release_gil::solve_tridiagonal || workers > 1,
                                 [&] { solve_parts(r.view, workers, finite); }, &r.batch);
        if (!ok) return nullptr;
        return r.out.release();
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
