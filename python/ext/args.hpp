// args.hpp: what every binding of the extension reads its arguments with:
// arguments parsed by name into slots named by an enum, one resolver per
// kind of scalar argument, and arrays converted into what the kernels read.
#ifndef NUMKERN_PYTHON_ARGS_HPP
#define NUMKERN_PYTHON_ARGS_HPP

#include "errors.hpp"

#include <cstdint>
#include <iterator>
#include <span>

namespace numkern_python {

extern PyObject *workers_var;  // contextvars.ContextVar behind set_workers

// ------------------------------------------------------ argument parsing

// Positional-or-keyword parameters first, then keyword-only ones.
struct signature {
    const char *function;
    std::span<const char *const> names;
    int positional;  // how many may be given by position
    int required;    // how many must be given
};

void parse(const signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **slots);

// A function's arguments after parsing, looked up by the enum that names
// them (its last member is `count`); nullptr for one not given.
template <class Arg>
struct arguments {
    PyObject *slot[static_cast<std::size_t>(Arg::count)];
    PyObject *operator[](Arg a) const { return slot[static_cast<std::size_t>(a)]; }
};

// The names of an enum's arguments, checked against its member count.
template <class Arg, std::size_t N>
constexpr std::span<const char *const> names_of(const char *const (&names)[N]) {
    static_assert(N == static_cast<std::size_t>(Arg::count), "one name per argument");
    return {names, N};
}

template <class Arg>
arguments<Arg> parse(const signature &sig, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) {
    arguments<Arg> a{};  // slots beyond sig.names (a shorter twin's) stay null
    parse(sig, args, nargs, kwnames, a.slot);
    return a;
}

inline bool is_none(PyObject *o) { return o == nullptr || o == Py_None; }

// ---------------------------------------------------------- scalar values

// One resolver per kind of integer argument, used by every binding, the
// factor and numkern.dask (checks.cpp exposes them to Python): Python's and
// numpy's integers are taken by operator.index's rule, a bool (Python's or
// numpy's) is refused with TypeError, and a message starts with the name.

// The threads a call uses: scipy.fft's convention, 1 or more, or negative
// to count back from the number of CPUs (-1 = all of them), at most 1024.
// None is refused here; a call given none takes set_workers' value or 1.
int resolve_workers(PyObject *o);
int workers_value(PyObject *o);  // a call's `workers`, None included

// The axis of systems (nullptr, not given: -1), within -1024 ... 1024, else
// numpy.AxisError; None is refused. An axis out of an argument's bounds is
// refused by the stack's checks (stacks.hpp), with axis_error.
int resolve_axis(PyObject *o);
[[noreturn]] void axis_error(const std::string &message);

// A shape, or a batch's sizes, given as a sequence of integers.
std::vector<npy_intp> sizes_of(const char *name, PyObject *o);
PyObject *tuple_of(const std::vector<npy_intp> &sizes);  // and back, a new reference
bool bool_value(const char *name, PyObject *o, bool default_value);
double scalar_value(const char *name, PyObject *o);
int64_t stride_value(PyObject *o);  // an integer that fits in 32 bits

// ------------------------------------------------------------- arrays

const char *kind_name(char kind);
std::string dtype_text(PyArray_Descr *descr);
std::string shape_text(int ndim, const npy_intp *dims);
inline std::string shape_text(PyArrayObject *a) {
    return shape_text(PyArray_NDIM(a), PyArray_DIMS(a));
}
inline bool real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }
inline bool integer_kind(char kind) { return kind == 'i' || kind == 'u'; }
inline bool is_native_double(PyArrayObject *a) {
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
}

bool may_share(PyArrayObject *p, PyArrayObject *q);

// The caller's object as an array, without converting its elements: a
// view where numpy can make one. A subclass of ndarray is read as its
// elements (as numpy's functions read one); a masked array is refused.
ref as_array(const char *name, PyObject *o);
void refuse_masked(const char *name, PyObject *o);

// Checks of a dtype and a shape alone, so that a layer that knows them
// before it has the elements (numkern.dask) makes the same checks.
void require_real(const char *name, PyArray_Descr *descr);
// Indices are integers; an empty array (`empty`) of any real dtype holds
// none to refuse.
void require_integers(const char *name, PyArray_Descr *descr, bool empty);
void require_ndim(const char *name, int ndim, const npy_intp *dims, int want);
void require_rows(const char *name, int ndim);  // a stack of systems: 1-D or more
inline void require_real(const char *name, PyArrayObject *a) {
    require_real(name, PyArray_DESCR(a));
}
inline void require_ndim(const char *name, PyArrayObject *a, int want) {
    require_ndim(name, PyArray_NDIM(a), PyArray_DIMS(a), want);
}

// An input as the caller gave it, and what the kernel reads: float64 in
// native byte order, aligned, C-contiguous. `copied` says the two differ.
struct converted {
    ref original;
    ref data;
    bool copied = false;
};
converted to_doubles(ref original);

// A 1-D real input of a checked call, its length checked against the
// 32-bit limit before anything is converted.
converted real_vector(const char *function, const char *name, PyObject *o);

// A caller's output: written in place, so never converted. C-contiguous
// unless `any_strides` (a binding that writes any layout in place).
PyArrayObject *output_array(const char *name, PyObject *o, bool any_strides = false);
void required_out(PyObject *out);  // a prepared call's, which is not optional

// A copy taken before the call would not see what the call writes to out.
void no_overlap_with_converted(PyArrayObject *out, const char *name, PyArrayObject *original);

// The exact-array rule of prepared calls: they keep the array they were
// given and read it on every run, so a converted copy would silently stop
// following the caller's in-place refills.
void require_exact(const char *name, PyObject *o, int type);

inline std::span<const double> doubles(PyArrayObject *a) {
    return {static_cast<const double *>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}
inline std::span<double> doubles_out(PyArrayObject *a) {
    return {static_cast<double *>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}
PyObject *new_doubles(int ndim, const npy_intp *dims);

}  // namespace numkern_python

#endif
