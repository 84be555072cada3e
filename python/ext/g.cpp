// g.cpp: calculate_g and prepare_g, over seven 1-D inputs of one length.
#include "library.hpp"
#include "prepared.hpp"

namespace numkern_python {

namespace {

// The order is shared with g_names, and a to h must stay first: g_arguments walks the parsed slots
// with k from 0 to 6 and names slot k by g_names[k]. A new argument therefore goes after h, in
// both the enum and the array.
enum class g_arg { a, b, c, d, e, f, h, s, out, workers, count };
constexpr const char *g_names[] = {"a", "b", "c", "d", "e", "f", "h", "s", "out", "workers"};
enum class prepare_arg { a, b, c, d, e, f, h, out, workers, count };
constexpr const char *prepare_names[] = {"a", "b", "c", "d", "e", "f", "h", "out", "workers"};
constexpr int inputs = 7;  // a ... h, the first arguments of both

// The spans in data point into arrays that in keeps alive, so a g_args has to outlive each use of
// its spans, or its references must be handed on first, as prepare_g does.
struct g_args {
    converted in[inputs];
    ref out;
    std::span<const double> data[inputs];
};

// Fills r in a fixed order: conversions, spans, lengths, then the output. With exact set, as
// prepare_g calls it, an input that would need converting is refused, because a plan built on a
// converted copy would miss what the caller later writes to the original.
void g_arguments(const char *function, PyObject *const *given, PyObject *out_object, bool exact,
                 g_args &r) {
    for (int k = 0; k < inputs; ++k) {
        if (exact) require_exact(g_names[k], given[k], NPY_DOUBLE);
        r.in[k] = real_vector(function, g_names[k], given[k]);
    }
    // Read once every conversion (and so every __array__ of the caller's)
    // has run: one of them may have resized an array converted before it.
    for (int k = 0; k < inputs; ++k) r.data[k] = doubles(r.in[k].data.array());
    const npy_intp n = PyArray_DIM(r.in[0].original.array(), 0);
    // Each of b to h is compared with a, so with lengths 3, 3, 4 the message is about c against a.
    // The same n sizes a newly made output.
    for (int k = 1; k < inputs; ++k) {
        numkern::detail::same_length(function, g_names[k],
                                     static_cast<std::size_t>(PyArray_DIM(r.in[k].original.array(), 0)),
                                     "a", static_cast<std::size_t>(n));
    }
    // A fresh array cannot share memory with an input, so this path needs none of the overlap
    // checks below.
    if (is_none(out_object)) {
        r.out = ref(new_doubles(1, &n));
        return;
    }
    PyArrayObject *o = output_array("out", out_object);
    // Only the number of dimensions is settled here; the length of out travels in the span given
    // to plan_calculate_g.
    require_ndim("out", o, 1);
    r.out = share(out_object);
    for (int k = 0; k < inputs; ++k) {
        // A converted input is a snapshot: elements written to out during the run would not show
        // in it, though the docstring promises inputs read as they stand. An input used without a
        // copy may share memory with out.
        if (r.in[k].copied) no_overlap_with_converted(o, g_names[k], r.in[k].original.array());
    }
}

}  // namespace

namespace docs {

// The example by hand: g[0] = 5 * 1 = 5, and g[1] = ((1*1) + 1) * (2*2) + ((2*3) * 1) = 8 + 6 =
// 14. Python takes the signature from the text before the "--" line, so that line and the blank
// one after it must stay.
const char *const calculate_g = R"(calculate_g($self, a, b, c, d, e, f, h, s, out=None, *, workers=None)
--

Compute ``g[0] = s * a[0]`` and ``g[i] = ((e*f) + b) * (h*h) + ((c*d) * a)``.

Every operation is rounded on its own in that grouping; element 0 comes
from ``s`` and ``a[0]`` alone.

Parameters
----------
a, b, c, d, e, f, h : array_like, shape (n,)
    The seven inputs, converted to float64 if needed.
s : float
    The scalar of element 0.
out : ndarray, optional
    float64, C-contiguous, shape (n,). It may be one of the inputs: the
    result is then that of computing the elements one at a time in
    increasing order, each from the inputs as they stand (on one thread;
    written over its own input, as ``out=a``, still several at a time).
workers : int, optional
    Threads (default 1, or :func:`set_workers`'s).

Returns
-------
g : ndarray, shape (n,)

Raises
------
TypeError
    Inputs that are not real numbers, an ``s`` that is not a real number,
    an ``out`` of the wrong type.
ValueError
    Lengths that differ, a length beyond 32 bits, a bad ``out``, or an
    ``out`` overlapping an input that has to be converted first.
OverflowError
    An ``s`` too large for a double.

Examples
--------
>>> import numkern
>>> numkern.calculate_g([1, 1], [1, 1], [2, 2], [3, 3], [1, 1], [1, 1], [2, 2], 5.0).tolist()
[5.0, 14.0]
)";

// In the example each element after the first is ((1*1) + 1) * (1*1) + ((1*1) * 1) = 3, while
// element 0 is 2 * 1 = 2.
const char *const prepare_g = R"(prepare_g($self, a, b, c, d, e, f, h, out, *, workers=None)
--

Check a :func:`calculate_g` once; return ``run(s)``, which computes into ``out``.

``run(s)`` calls the kernel on these arrays with no checks and returns
``out``.

Parameters
----------
a, b, c, d, e, f, h, out, workers
    As in :func:`calculate_g`, but the inputs aligned, C-contiguous float64
    arrays, and ``out`` required (it may be one of the inputs).

Returns
-------
run : PreparedCall
    ``run(s)`` computes g for the scalar ``s``.

Raises
------
TypeError
    An array that is not an aligned, C-contiguous float64 array, or no
    ``out``.
ValueError
    As :func:`calculate_g`.

Examples
--------
>>> import numpy as np, numkern
>>> ones = np.ones(3)
>>> run = numkern.prepare_g(ones, ones, ones, ones, ones, ones, ones, np.empty(3))
>>> run(2.0).tolist()
[2.0, 3.0, 3.0]
)";

}  // namespace docs

namespace bindings {

template <>
PyObject *calculate_g<false>(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static const signature sig{"calculate_g", names_of<g_arg>(g_names), 9, 8};
    return guarded([&]() -> PyObject * {
        const auto a = parse<g_arg>(sig, args, nargs, kwnames);
        library_object *lib = loaded(self);
        const int w = workers_value(a[g_arg::workers]);
        // Before the arrays: converting s may run the caller's code.
        const double s = scalar_value("s", a[g_arg::s]);
        g_args r;
        g_arguments("calculate_g", a.slot, a[g_arg::out], false, r);
        const auto &in = r.data;
        const std::span<double> g = doubles_out(r.out.array());
        const numkern::g_plan plan = numkern::plan_calculate_g(
            in[0], in[1], in[2], in[3], in[4], in[5], in[6], g, numkern::workers{w},
            lib->calculate_g);
        // A call on one thread is too short to hand the GIL over, whatever
        // its workers.
        const bool ok = run_call(plan.work() >= release_gil::calculate_g || plan.pieces > 1,
                                 [&] { plan.run(s); });
        if (!ok) return nullptr;
        return r.out.release();
    });
}

template <>
PyObject *calculate_g<true>(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const signature sig{"prepare_g", names_of<prepare_arg>(prepare_names), 8, 7};
    return guarded([&]() -> PyObject * {
        const auto a = parse<prepare_arg>(sig, args, nargs, kwnames);
        required_out(a[prepare_arg::out]);
        library_object *lib = loaded(self);
        const int w = workers_value(a[prepare_arg::workers]);
        g_args r;
        g_arguments("prepare_g", a.slot, a[prepare_arg::out], true, r);
        const auto &in = r.data;
        numkern::g_plan plan =
            numkern::plan_calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6],
                                      doubles_out(r.out.array()), numkern::workers{w},
                                      lib->calculate_g);
        const bool release = plan.work() >= release_gil::calculate_g || plan.pieces > 1;
        return prepared_call(plan,
                             keep(r.in[0].data, r.in[1].data, r.in[2].data, r.in[3].data,
                                  r.in[4].data, r.in[5].data, r.in[6].data),
                             r.out.get(), release);
    });
}

}  // namespace bindings

}  // namespace numkern_python
