// args.hpp: what every binding of the extension shares. References that
// release themselves, errors (a Python exception already set, and the C++
// layer's exceptions turned into Python's), the GIL around a call,
// arguments parsed by name into slots named by an enum, the values of
// scalar arguments, and arrays converted into what the kernels read.
#ifndef NUMKERN_PYTHON_ARGS_HPP
#define NUMKERN_PYTHON_ARGS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// numpy's table of functions is filled in by the module's init, in
// numkern_module.cpp; every other file of the extension uses it.
#ifndef NUMKERN_PYTHON_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL numkern_python_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace numkern_python {

// A strong reference that is released on every path.
class ref {
public:
    ref() = default;
    explicit ref(PyObject *o) : o_(o) {}
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    ref &operator=(ref &&r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = std::exchange(r.o_, nullptr);
        }
        return *this;
    }
    // A thread that Python ends while it takes the GIL back (a daemon
    // thread at exit) unwinds without the GIL: its references are left as
    // they are, as Python leaves those of its own frames.
    ~ref() {
        if (!thread_ending()) Py_XDECREF(o_);
    }
    static bool &thread_ending() {
        thread_local bool ending = false;
        return ending;
    }
    PyObject *get() const { return o_; }
    PyArrayObject *array() const { return reinterpret_cast<PyArrayObject *>(o_); }
    PyObject *release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject *o_ = nullptr;
};

// A new reference to o.
inline ref share(PyObject *o) {
    Py_INCREF(o);
    return ref(o);
}

extern PyObject *LibraryNotFoundError;
extern PyObject *LinAlgError;
extern PyObject *workers_var;  // contextvars.ContextVar behind set_workers

// ------------------------------------------------------------ errors, GIL

// Raised by the extension's own checks: the Python exception is already set.
struct python_error {};

[[noreturn]] void fail(PyObject *type, const std::string &message);

// str(o) as UTF-8, whatever it holds (a lone surrogate is written as an
// escape); "?" if str() itself fails.
std::string text_of(PyObject *o);

// Replaces the Python exception set, if it is one of `types` (a class or a
// tuple of classes), by `type` with this message, chained to it as its
// cause; any other exception (KeyboardInterrupt, MemoryError, the caller's
// own) stays as it is. Throws python_error either way.
[[noreturn]] void replace_error(PyObject *types, PyObject *type, const std::string &message);
PyObject *type_or_value_error();  // (TypeError, ValueError), borrowed

// Sets the Python exception for whatever the C++ layer threw. `batch` is
// the shape of a stack of systems, to name a failed system by its index.
void translate(std::exception_ptr error, const std::vector<npy_intp> *batch = nullptr);

// The position of flat system k in the batch, as numpy prints an index.
std::string system_index(const std::vector<npy_intp> &batch, std::size_t k);

// Runs f, with the GIL released when `release`; a C++ exception comes back
// as the Python exception set, and false is returned.
template <class F>
bool run_call(bool release, F &&f, const std::vector<npy_intp> *batch = nullptr) {
    std::exception_ptr error;
    PyThreadState *state = release ? PyEval_SaveThread() : nullptr;
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
    if (release) {
        // Outside any handler: at exit, Python ends a daemon thread here
        // (pthread_exit), and that unwinding must run through to the end.
        ref::thread_ending() = true;
        PyEval_RestoreThread(state);
        ref::thread_ending() = false;
    }
    if (error) {
        translate(error, batch);
        return false;
    }
    return true;
}

// Runs the body of a Python-facing function: every C++ exception becomes
// the Python exception it stands for, and the function returns nullptr.
template <class F>
PyObject *guarded(F &&body) {
    try {
        return body();
    } catch (const python_error &) {
        return nullptr;
    } catch (abi::__forced_unwind &) {
        throw;  // a thread being ended, not an error
    } catch (...) {
        translate(std::current_exception());
        return nullptr;
    }
}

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
    arguments<Arg> a;
    parse(sig, args, nargs, kwnames, a.slot);
    return a;
}

inline bool is_none(PyObject *o) { return o == nullptr || o == Py_None; }

// ---------------------------------------------------------- scalar values

// The threads a call uses: scipy.fft's convention, 1 or more, or negative
// to count back from the number of CPUs (-1 = all of them), at most 1024.
// None is refused here; a call given none takes set_workers' value or 1.
int resolve_workers(PyObject *o);
int workers_value(PyObject *o);  // a call's `workers`, None included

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
