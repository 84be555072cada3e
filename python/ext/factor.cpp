// factor.cpp: the compiled steps of numkern.factor_tridiagonal and
// TridiagonalFactor.solve (python/numkern/_factor.py), over numkern::batch's
// factor (numkern_factor.hpp). Both take their arguments through the stack
// description of solve_tridiagonal (stacks.hpp): the factor keeps its
// diagonals as C-contiguous rows, one per system or one shared by all, and
// a solve reads the factor's views and rhs, and writes out, where they lie.
#include "library.hpp"
#include "stacks.hpp"
#include "numkern_factor.hpp"

namespace numkern_python {
namespace {

// Input k of a described stack gathered into C-contiguous rows, one per
// system in the batch's C order, or one row when every system shares it.
ref gathered(const stack_view &v, int k) {
    const std::size_t count = v.count == 0 ? 0 : v.shared[k] ? 1 : v.count, n = v.out.n;
    const npy_intp dims[2] = {static_cast<npy_intp>(count), static_cast<npy_intp>(n)};
    ref a(new_doubles(2, dims));
    auto *to = static_cast<double *>(PyArray_DATA(a.array()));
    for (std::size_t j = 0; j < v.plans() && count > 0; ++j) {
        numkern::rows<const double> in[4];
        numkern::rows<double> out;
        v.part(j, in, out);
        for (std::size_t s = 0; s < (count == 1 ? 1 : v.inner); ++s) {
            double *row = to + (count == 1 ? 0 : v.system(j, s)) * n;
            for (std::size_t i = 0; i < n; ++i) row[i] = in[k].at(s, i);
        }
    }
    return a;
}

// A factor's array as `count` rows of n, or one row shared by all (stride 0).
template <class T>
numkern::rows<T> rows_of(const ref &a, std::size_t count) {
    const auto n = static_cast<std::size_t>(PyArray_DIM(a.array(), 1));
    return {static_cast<T *>(PyArray_DATA(a.array())), count, n,
            PyArray_DIM(a.array(), 0) == 1 ? 0 : static_cast<std::ptrdiff_t>(n)};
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

// _factor: the diagonals are checked, converted and broadcast as solve_tridiagonal's
// are (stacks.hpp, diag standing in for rhs), and kept as C-contiguous rows
// with the systems last, of the factor's shape: the batch, then n.
PyObject *factor_py(PyObject *, PyObject *args) {
    PyObject *given[3], *axis, *check;
    if (!PyArg_ParseTuple(args, "OOOOO:_factor", &given[0], &given[1], &given[2], &axis, &check)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject * {
        const int ax = resolve_axis(axis);
        const bool finite = bool_value("check_finite", check, true);
        ref arrays[3];
        for (int k = 0; k < 3; ++k) arrays[k] = as_array(k == 0 ? "lower" : k == 1 ? "diag" : "upper", given[k]);
        stack_args r;
        stack_arguments({arrays[0].get(), arrays[1].get(), arrays[2].get(), arrays[1].get()},
                        nullptr, ax, false, r, false);
        const ref lower = gathered(r.view, 0), diag = gathered(r.view, 1),
                  upper = gathered(r.view, 2);
        // One row of pivots when every diagonal is one row for all; a
        // diagonal's single row is shared by every system (stride 0).
        const bool shared = PyArray_DIM(lower.array(), 0) == 1 && PyArray_DIM(diag.array(), 0) == 1 &&
                            PyArray_DIM(upper.array(), 0) == 1;
        const npy_intp dims[2] = {shared ? 1 : static_cast<npy_intp>(r.view.count), r.n};
        ref m(new_doubles(2, dims)), w(new_doubles(2, dims));
        const auto count = static_cast<std::size_t>(dims[0]);
        const bool ok = run_call(
            r.view.count * static_cast<std::size_t>(r.n) >= release_gil::solve_tridiagonal,
            [&] {
                numkern::factor_tridiagonal(
                    rows_of<const double>(lower, count), rows_of<const double>(diag, count),
                    rows_of<const double>(upper, count), rows_of<double>(m, count),
                    rows_of<double>(w, count), finite);
            },
            &r.batch);
        if (!ok) return nullptr;
        std::vector<npy_intp> shape = r.batch;
        shape.push_back(r.n);
        const ref shape_tuple(tuple_of(shape));
        return PyTuple_Pack(4, shape_tuple.get(), lower.get(), m.get(), w.get());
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

// _solve_stack: lower, m and w are views of the factor's arrays (float64, read in place)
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
     "_factor(lower, diag, upper, axis, check_finite): the factor's shape, lower, m and w."},
    {"_solve_stack", solve_stack_py, METH_VARARGS,
     "_solve_stack(lower, m, w, rhs, out, axis, workers, check_finite): the solutions, in out."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace numkern_python
