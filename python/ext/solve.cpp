// solve.cpp: solve_tridiagonal and prepare_solve. Stacks of systems are
// broadcast in numpy's way and read in place where their rows step evenly
// through memory; the C++ layer's plan checks lengths, the 32-bit limit and
// aliasing.
#include <algorithm>
#include <array>

#include "library.hpp"
#include "prepared.hpp"
#if NUMKERN_HAVE_LANES
#include "numkern_lanes.hpp"
#endif

namespace numkern_python {

namespace {

#if NUMKERN_HAVE_LANES
// The batch solver that advances several systems per vector register.
constexpr numkern::solve_rows_fn batch_solver = numkern::solve_rows_in_lanes;
#else
constexpr numkern::solve_rows_fn batch_solver = &numkern::solve_rows_one_by_one;
#endif

enum class solve_arg { lower, diag, upper, rhs, out, workers, check_finite, count };
constexpr const char *solve_names[] = {"lower", "diag", "upper", "rhs", "out", "workers",
                                       "check_finite"};
enum class prepare_arg { lower, diag, upper, rhs, out, workers, count };
constexpr const char *prepare_names[] = {"lower", "diag", "upper", "rhs", "out", "workers"};

// One stack of systems seen as rows: the leading axes broadcast to `batch`
// and folded into one row stride, which numpy's strides allow when they
// step evenly (a contiguous stack, or one row shared through stride 0).
bool fold_rows(PyArrayObject *a, const std::vector<npy_intp> &batch, std::ptrdiff_t &stride) {
    // Strides of a broadcast onto batch + (n,), leading axes only.
    const int nd = PyArray_NDIM(a);
    const int lead = static_cast<int>(batch.size());
    std::vector<npy_intp> s(batch.size(), 0);
    for (int d = 0; d < nd - 1; ++d) {
        const int to = lead - (nd - 1) + d;
        s[static_cast<std::size_t>(to)] = PyArray_DIM(a, d) == 1 ? 0 : PyArray_STRIDE(a, d);
    }
    // Fold from the innermost axis out: each axis must step by the size of
    // everything inside it, or everything must be shared.
    npy_intp step = -1, inner = 1;
    bool shared = true;
    for (int d = lead - 1; d >= 0; --d) {
        const npy_intp size = batch[static_cast<std::size_t>(d)];
        if (size == 1) continue;
        const npy_intp sd = s[static_cast<std::size_t>(d)];
        if (step < 0) {
            step = sd;
            shared = sd == 0;
        } else if (shared ? sd != 0 : sd != step * inner) {
            return false;
        }
        inner *= size;
    }
    if (step < 0) step = 0;
    if (step % static_cast<npy_intp>(sizeof(double)) != 0) return false;
    stride = static_cast<std::ptrdiff_t>(step / static_cast<npy_intp>(sizeof(double)));
    return true;
}

void check_broadcast(const char *name, int ndim, const npy_intp *dims,
                     std::vector<npy_intp> &batch) {
    const int lead = ndim - 1;
    if (static_cast<std::size_t>(lead) > batch.size()) {
        batch.insert(batch.begin(), static_cast<std::size_t>(lead) - batch.size(), 1);
    }
    const std::size_t offset = batch.size() - static_cast<std::size_t>(lead);
    for (int d = 0; d < lead; ++d) {
        npy_intp &b = batch[offset + static_cast<std::size_t>(d)];
        const npy_intp size = dims[d];
        if (size == b || size == 1) continue;
        if (b == 1) {
            b = size;
            continue;
        }
        fail(PyExc_ValueError, std::string(name) + ": shape " + shape_text(ndim, dims) +
                                   " does not broadcast with the other arguments' systems");
    }
}

struct solve_args {
    converted in[4];
    std::vector<npy_intp> batch;
    npy_intp n = 0;
    std::size_t count = 1;
    ref out;
    numkern::rows<const double> rows_in[4];
    numkern::rows<double> rows_out;
};

// Dtypes, dimensions, conversion and broadcasting; what remains (lengths,
// the 32-bit limit, aliasing) is checked by the C++ layer's plan.
void solve_arguments(const std::array<PyObject *, 4> &given, PyObject *out_object, bool exact,
                     solve_args &r) {
    int ndim[4];
    const npy_intp *dims[4];
    for (int k = 0; k < 4; ++k) {
        const char *name = solve_names[k];
        if (exact) require_exact(name, given[static_cast<std::size_t>(k)], NPY_DOUBLE);
        r.in[k].original = as_array(name, given[static_cast<std::size_t>(k)]);
    }
    // Shapes are read once every conversion (and every __array__ of the
    // caller's) has run: one of them may have resized another input.
    for (int k = 0; k < 4; ++k) {
        PyArrayObject *a = r.in[k].original.array();
        require_real(solve_names[k], a);
        require_rows(solve_names[k], PyArray_NDIM(a));
        ndim[k] = PyArray_NDIM(a);
        dims[k] = PyArray_DIMS(a);
    }
    solve_stack_shape(ndim, dims, r.batch, r.n);
    r.count = 1;
    for (npy_intp b : r.batch) r.count *= static_cast<std::size_t>(b);
    std::vector<npy_intp> shape(r.batch);
    shape.push_back(r.n);
    const int nd = static_cast<int>(shape.size());
    if (is_none(out_object)) {
        r.out = ref(new_doubles(nd, shape.data()));
    } else {
        PyArrayObject *o = output_array("out", out_object);
        if (PyArray_NDIM(o) != nd || !std::equal(shape.begin(), shape.end(), PyArray_DIMS(o))) {
            std::string want = "(";
            for (std::size_t d = 0; d < shape.size(); ++d) {
                want += std::to_string(shape[d]) + (d + 1 < shape.size() || d == 0 ? "," : "");
                if (d + 1 < shape.size()) want += " ";
            }
            fail(PyExc_ValueError, "out: has shape " + shape_text(o) + ", expected " + want + ")");
        }
        r.out = share(out_object);
    }
    for (int k = 0; k < 4; ++k) {
        converted &in = r.in[k];
        PyArrayObject *a = in.original.array();
        const bool rows_ok = is_native_double(a) && PyArray_ISALIGNED(a) &&
                             (r.n <= 1 || PyArray_STRIDE(a, PyArray_NDIM(a) - 1) ==
                                              static_cast<npy_intp>(sizeof(double)));
        std::ptrdiff_t stride = 0;
        if (rows_ok && fold_rows(a, r.batch, stride)) {
            in.data = share(in.original.get());
        } else {
            if (exact) {
                fail(PyExc_TypeError,
                     std::string(solve_names[k]) +
                         ": a prepared call needs a stack whose rows step evenly through memory "
                         "(or one row shared by every system), so that it can read the array "
                         "in place; got shape " + shape_text(a));
            }
            // A contiguous float64 copy of the input as given, or, when its
            // broadcast cannot be folded into one row stride, of the whole
            // broadcast stack.
            in = to_doubles(std::move(in.original));
            if (!fold_rows(in.data.array(), r.batch, stride)) {
                ref full(new_doubles(nd, shape.data()));
                if (PyArray_CopyInto(full.array(), in.data.array()) < 0) throw python_error{};
                in.data = std::move(full);
                in.copied = true;
                stride = static_cast<std::ptrdiff_t>(r.n);
            }
            a = in.original.array();
        }
        if (in.copied) no_overlap_with_converted(r.out.array(), solve_names[k], a);
        r.rows_in[k] = {static_cast<const double *>(PyArray_DATA(in.data.array())), r.count,
                        static_cast<std::size_t>(r.n), stride};
    }
    r.rows_out = {static_cast<double *>(PyArray_DATA(r.out.array())), r.count,
                  static_cast<std::size_t>(r.n), static_cast<std::ptrdiff_t>(r.n)};
}

}  // namespace

void solve_stack_shape(const int ndim[4], const npy_intp *const dims[4],
                       std::vector<npy_intp> &batch, npy_intp &n) {
    n = dims[1][ndim[1] - 1];
    for (int k = 0; k < 4; ++k) {
        numkern::detail::same_length("solve_tridiagonal", solve_names[k],
                                     static_cast<std::size_t>(dims[k][ndim[k] - 1]), "diag",
                                     static_cast<std::size_t>(n));
        check_broadcast(solve_names[k], ndim[k], dims[k], batch);
    }
    numkern::detail::count("solve_tridiagonal", "diag", static_cast<std::size_t>(n));
}

// The methods' docstrings, in numpydoc sections. The first lines give the
// signature that help() and inspect.signature show.
namespace docs {

const char *const solve_tridiagonal = R"(solve_tridiagonal($self, lower, diag, upper, rhs, out=None, *, workers=None, check_finite=True)
--

Solve the tridiagonal systems T x = rhs by elimination without pivoting.

Row i of a system reads ``lower[i] * x[i-1] + diag[i] * x[i] +
upper[i] * x[i+1] = rhs[i]``; ``lower[0]`` and ``upper[n-1]`` lie outside
the matrix and have no effect. Each pivot is divided by as one reciprocal
followed by multiplications, every operation rounded on its own: the bits
are the same on every machine and for every number of workers.

Parameters
----------
lower, diag, upper, rhs : array_like, shape (..., n)
    The three diagonals and the right-hand side. The leading axes are a
    stack of independent systems and broadcast against each other in
    numpy's way: a diagonal of shape (n,) is shared by every system and
    read in place. Other real dtypes and array-likes are converted to
    float64.
out : ndarray, optional
    float64, C-contiguous, of the broadcast shape; written in place and
    returned. It may be ``rhs`` itself (an in-place solve) and may overlap
    no other input.
workers : int, optional
    Threads for a stack of systems (default 1, or :func:`set_workers`'s;
    negative counts back from the CPUs this process may run on, its affinity mask).
check_finite : bool, default True
    Refuse non-finite inputs, and a non-finite solution from finite
    inputs. With False both propagate as IEEE arithmetic makes them.

Returns
-------
x : ndarray, shape (..., n)
    The solutions (``out`` when given).

Raises
------
TypeError
    An input that is not real numbers, or an ``out`` that is not a
    float64 array.
ValueError
    Lengths that differ, shapes that do not broadcast, a length beyond 32
    bits, a bad ``out`` (read-only, strided, unaligned, of the wrong shape,
    overlapping an input), a bad ``workers``, or (``check_finite``) an
    input that is not finite.
numpy.linalg.LinAlgError
    (``check_finite``) A solution that is not finite from finite inputs: a
    zero pivot, or a matrix that elimination without pivoting cannot
    handle. The message names the system and the row.

Examples
--------
>>> import numpy as np, numkern
>>> numkern.solve_tridiagonal([0, 1, 1, 1], [4, 4, 4, 4], [1, 1, 1, 0], [5, 6, 6, 5]).tolist()
[1.0, 1.0, 1.0, 1.0]
>>> rhs = np.ones((1000, 64))       # 1,000 systems sharing their diagonals
>>> x = numkern.solve_tridiagonal(np.full(64, -1.0), np.full(64, 4.0), np.full(64, -1.0), rhs,
...                               workers=2)
>>> x.shape
(1000, 64)
)";

const char *const prepare_solve = R"(prepare_solve($self, lower, diag, upper, rhs, out, *, workers=None)
--

Check a :func:`solve_tridiagonal` once; return ``run()``, which solves into ``out``.

For loops that refill the arrays in place: ``run()`` calls the kernel on
the arrays given here with no checks at all, and no finite checks either
(non-finite values propagate), and returns ``out``. It keeps the arrays
alive.

Parameters
----------
lower, diag, upper, rhs : ndarray, shape (..., n)
    float64 arrays, aligned, with contiguous rows (a converted copy would
    not see the loop's refills); stacks broadcast as in
    :func:`solve_tridiagonal`.
out : ndarray
    As in :func:`solve_tridiagonal`; required.
workers : int, optional
    Threads for every run.

Returns
-------
run : PreparedCall
    ``run()`` solves and returns ``out``.

Raises
------
TypeError
    An input that is not an aligned float64 array with contiguous rows, or
    no ``out``.
ValueError
    As :func:`solve_tridiagonal`.

Examples
--------
>>> import numpy as np, numkern
>>> u = np.ones(8)
>>> step = numkern.prepare_solve(np.full(8, -0.5), np.full(8, 2.0), np.full(8, -0.5), u, u)
>>> for _ in range(3):
...     _ = step()                      # one backward-Euler step, in place
>>> bool(u.max() < 1.0)
True
)";

}  // namespace docs

namespace bindings {

PyObject *solve_tridiagonal(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    using enum solve_arg;
    static const signature sig{"solve_tridiagonal", names_of<solve_arg>(solve_names), 5, 4};
    return guarded([&]() -> PyObject * {
        const auto a = parse<solve_arg>(sig, args, nargs, kwnames);
        library_object *lib = loaded(self);
        const int w = workers_value(a[workers]);
        const bool finite = bool_value("check_finite", a[check_finite], true);
        solve_args r;
        solve_arguments({a[lower], a[diag], a[upper], a[rhs]}, a[out], false, r);
        const std::vector<npy_intp> batch = r.batch;
        const bool ok = run_call(
            r.count * static_cast<std::size_t>(r.n) >= release_gil::solve_tridiagonal || w > 1,
            [&] {
                numkern::solve_tridiagonal_batch(r.rows_in[0], r.rows_in[1], r.rows_in[2],
                                                 r.rows_in[3], r.rows_out,
                                                 {numkern::workers{w}, finite, batch_solver},
                                                 lib->solve_tridiagonal);
            },
            &batch);
        if (!ok) return nullptr;
        return r.out.release();
    });
}

PyObject *prepare_solve(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    using enum prepare_arg;
    static const signature sig{"prepare_solve", names_of<prepare_arg>(prepare_names), 5, 4};
    return guarded([&]() -> PyObject * {
        const auto a = parse<prepare_arg>(sig, args, nargs, kwnames);
        required_out(a[out]);
        library_object *lib = loaded(self);
        const int w = workers_value(a[workers]);
        solve_args r;
        solve_arguments({a[lower], a[diag], a[upper], a[rhs]}, a[out], true, r);
        numkern::solve_plan plan = numkern::plan_solve_tridiagonal(
            r.rows_in[0], r.rows_in[1], r.rows_in[2], r.rows_in[3], r.rows_out,
            numkern::workers{w}, batch_solver, lib->solve_tridiagonal);
        const bool release = plan.work() >= release_gil::solve_tridiagonal || w > 1;
        return prepared_call(plan,
                             ref(PyTuple_Pack(4, r.in[0].data.get(), r.in[1].data.get(),
                                              r.in[2].data.get(), r.in[3].data.get())),
                             r.out.get(), release);
    });
}

}  // namespace bindings

}  // namespace numkern_python
