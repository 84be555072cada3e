// solve.cpp: solve_tridiagonal and prepare_solve. Stacks of systems lie
// along any axis, broadcast in numpy's way and are read in place
// (stacks.hpp); the C++ layer's plan checks lengths, the 32-bit limit and
// aliasing.
#include <array>

#include "library.hpp"
#include "prepared.hpp"
#include "stacks.hpp"
#include "numkern_lanes.hpp"

namespace numkern_python {

namespace {

// The batch solver that advances several systems per vector register, and
// the same looking at the inputs for check_finite as it reads them.
constexpr numkern::solve_rows_fn batch_solver = numkern::solve_rows_in_lanes;
constexpr numkern::solve_rows_finite_fn batch_finite_solver = numkern::solve_rows_in_lanes_finite;

// prepare_solve takes the first seven: all but check_finite.
enum class solve_arg { lower, diag, upper, rhs, out, workers, axis, check_finite, count };
constexpr const char *solve_names[] = {"lower", "diag",    "upper", "rhs",
                                       "out",   "workers", "axis",  "check_finite"};

}  // namespace

namespace docs {

// CPython takes the signature from the text before the "--" line and the blank line after it, so
// that layout and the leading function name must stay as they are. The parameter list has to
// follow the names and order in solve_names.
const char *const solve_tridiagonal = R"(solve_tridiagonal($self, lower, diag, upper, rhs, out=None, *, workers=None, check_finite=True, axis=-1)
--

Solve the tridiagonal systems T x = rhs by elimination without pivoting.

Row i of a system reads ``lower[i] * x[i-1] + diag[i] * x[i] +
upper[i] * x[i+1] = rhs[i]``; ``lower[0]`` and ``upper[n-1]`` lie outside
the matrix and have no effect. Each pivot is divided by as one reciprocal
followed by multiplications, every operation rounded on its own: the bits
are the same on every machine, for every number of workers and for every
layout of the arrays.

Parameters
----------
lower, diag, upper, rhs : array_like
    The three diagonals and the right-hand side, each n long along its
    axis ``axis``. The other axes are a stack of independent systems and
    broadcast against each other in numpy's way. An argument of one
    dimension is always one system's worth, whatever ``axis`` says: a
    diagonal of shape (n,) is shared by every system. float64 arrays
    that are aligned are read in place whatever their strides (reversed,
    transposed, broadcast); other real dtypes and array-likes are
    converted to float64 first.
out : ndarray, optional
    float64, aligned, writeable, of the result's shape (any strides, its
    elements distinct); written in place and returned. It may be ``rhs``
    itself (an in-place solve, along any axis) and may overlap no other
    input.
workers : int, optional
    Threads for a stack of systems (default 1, or :func:`set_workers`'s;
    negative counts back from the CPUs this process may run on, its affinity mask).
check_finite : bool, default True
    Refuse non-finite inputs, and a non-finite solution from finite
    inputs. With False both propagate as IEEE arithmetic makes them. The
    checks run with the solve, a block of systems at a time: when the call
    raises, ``out`` (if given, or ``rhs`` when solving in place) may have
    been written in part.
axis : int, default -1
    The axis along which each argument holds its systems, counted in that
    argument's own shape, as numpy's generalised ufuncs count it; the
    result has the broadcast shape with its systems along ``axis``. With
    ``axis=0`` the columns of a C-ordered (n, m) array are m systems.

Returns
-------
x : ndarray
    The solutions (``out`` when given), C-ordered when new.

Raises
------
TypeError
    An input that is not real numbers, or an ``out`` that is not a
    float64 array.
ValueError
    Lengths that differ, shapes that do not broadcast, an ``axis`` out of
    range (``numpy.AxisError``), a length beyond 32 bits, a bad ``out``
    (read-only, unaligned, of the wrong shape, overlapping an input or
    itself), a bad ``workers``, or (``check_finite``) an input that is not
    finite.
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
>>> cols = numkern.solve_tridiagonal(np.full(64, -1.0), np.full(64, 4.0), np.full(64, -1.0),
...                                  rhs.T, axis=0)  # the same systems as columns
>>> bool((cols == x.T).all())
True
)";

// The signature differs from the one above in two ways that the code mirrors: out has no default,
// and there is no check_finite.
const char *const prepare_solve = R"(prepare_solve($self, lower, diag, upper, rhs, out, *, workers=None, axis=-1)
--

Check a :func:`solve_tridiagonal` once; return ``run()``, which solves into ``out``.

For loops that refill the arrays in place: ``run()`` calls the kernel on
the arrays given here with no checks at all, and no finite checks either
(non-finite values propagate), and returns ``out``. It keeps the arrays
alive.

Parameters
----------
lower, diag, upper, rhs, out, workers, axis
    As in :func:`solve_tridiagonal`, for every run, but the inputs must be
    aligned float64 arrays (of any strides: a converted copy would not see
    the loop's refills), and ``out`` is required.

Returns
-------
run : PreparedCall
    ``run()`` solves and returns ``out``.

Raises
------
TypeError
    An input that is not an aligned float64 array, or no ``out``.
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

// solve_tridiagonal, or (`prepared`) prepare_solve: the same checks, then
// the solve now or a PreparedCall that makes it on every run.
template <bool prepared>
PyObject *solve_tridiagonal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    using enum solve_arg;
    static const signature sig{prepared ? "prepare_solve" : "solve_tridiagonal",
                               names_of<solve_arg>(solve_names).first(prepared ? 7 : 8), 5, 4};
    return guarded([&]() -> PyObject * {
        const auto a = parse<solve_arg>(sig, args, nargs, kwnames);
        if (prepared) required_out(a[out]);
        library_object *lib = loaded(self);
        const int w = workers_value(a[workers]);
        const bool finite = bool_value("check_finite", a[check_finite], true);
        const int ax = resolve_axis(a[axis]);
        stack_args r;
        stack_arguments({a[lower], a[diag], a[upper], a[rhs]}, a[out], ax, prepared, r);
        solve_stack_plan plan =
            plan_stack(r.view, r.arrays, numkern::workers{w}, batch_solver, batch_finite_solver,
                       lib->solve_tridiagonal);
        const bool release = plan.work() >= release_gil::solve_tridiagonal || plan.splits();
        if constexpr (prepared) {
            return prepared_call(std::move(plan),
                                 keep(r.in[0].data, r.in[1].data, r.in[2].data, r.in[3].data),
                                 r.out.get(), release);
        } else {
            const bool ok =
                run_call(release, [&] { finite ? plan.run_checked() : plan.run(); }, &r.batch);
            if (!ok) return nullptr;
            return r.out.release();
        }
    });
}

template PyObject *solve_tridiagonal<false>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
template PyObject *solve_tridiagonal<true>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

}  // namespace bindings

}  // namespace numkern_python
