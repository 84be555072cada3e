// numkern._numkern: the compiled Python layer over libnumkern.so.
//
// It loads a library file with dlopen (RTLD_LOCAL, so another library's
// symbols of the same names cannot take its place), resolves the three C
// functions by name, and calls them through the checked C++ layer of
// numkern.hpp and numkern_workers.hpp: every check of lengths, 32-bit
// limits, aliasing and delay indices is made there, and its exceptions
// become Python's here. What is Python's own stays here: dtypes,
// dimensions, conversion of array-likes, broadcasting of stacked systems,
// the workers keyword and the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "docstrings.h"
#include "numkern.hpp"
#include "numkern_workers.hpp"
#if NUMKERN_HAVE_LANES
#include "numkern_batch.hpp"
#endif

namespace {

// ------------------------------------------------------------ small helpers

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
    ~ref() { Py_XDECREF(o_); }
    PyObject *get() const { return o_; }
    PyArrayObject *array() const { return reinterpret_cast<PyArrayObject *>(o_); }
    PyObject *release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject *o_ = nullptr;
};

PyObject *LibraryNotFoundError = nullptr;
PyObject *LinAlgError = nullptr;
PyObject *workers_var = nullptr;  // contextvars.ContextVar behind set_workers

// Raised by this file's own checks: the Python exception is already set.
struct python_error {};

[[noreturn]] void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error{};
}

// Python's name for an argument: the C++ layer calls the outputs x and g.
std::string python_name(const char *function, const std::string &argument) {
    if ((argument == "x" && std::strcmp(function, "solve_tridiagonal") == 0) ||
        (argument == "g" && std::strcmp(function, "calculate_g") == 0)) {
        return "out";
    }
    return argument;
}

std::string system_index(const std::vector<npy_intp> &batch, std::size_t k);

// Sets the Python exception for whatever the C++ layer threw. `batch` is
// the shape of a stack of systems, to name a failed system by its index.
void translate(std::exception_ptr error, const std::vector<npy_intp> *batch = nullptr) {
    try {
        std::rethrow_exception(error);
    } catch (const python_error &) {
    } catch (const numkern::singular_error &e) {
        const std::string which = batch == nullptr || batch->empty()
                                      ? std::string("the system")
                                      : "system " + system_index(*batch, e.system());
        PyErr_Format(LinAlgError, "%s %s", which.c_str(), e.detail().c_str());
    } catch (const numkern::index_error &e) {
        PyErr_Format(PyExc_IndexError, "%s %s", e.argument().c_str(), e.detail().c_str());
    } catch (const numkern::limit_error &e) {
        PyErr_Format(PyExc_ValueError, "%s: %s", python_name(e.function(), e.argument()).c_str(),
                     e.detail().c_str());
    } catch (const numkern::argument_error &e) {
        PyErr_Format(PyExc_ValueError, "%s: %s", python_name(e.function(), e.argument()).c_str(),
                     e.detail().c_str());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "numkern: unknown C++ exception");
    }
}

// Runs f, with the GIL released when `release`; C++ exceptions come back
// as the Python exception set, and nullptr is returned.
template <class F>
bool run_call(bool release, F &&f, const std::vector<npy_intp> *batch = nullptr) {
    std::exception_ptr error;
    if (release) {
        PyThreadState *state = PyEval_SaveThread();
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
    } else {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        translate(error, batch);
        return false;
    }
    return true;
}

// Calls longer than this many elements of work hand the GIL to other
// threads for their duration; shorter ones keep it, because handing it over
// and taking it back costs more than the call, and Python threads making
// many small calls would otherwise spend their time passing it around.
constexpr std::size_t solve_release_rows = 4096;
constexpr std::size_t delay_release_lines = 16384;
constexpr std::size_t g_release_elements = 32768;

// Runs the body of a Python-facing function: every C++ exception becomes
// the Python exception it stands for, and the function returns nullptr.
template <class F>
PyObject *guarded(F &&body) {
    try {
        return body();
    } catch (const python_error &) {
        return nullptr;
    } catch (...) {
        translate(std::current_exception());
        return nullptr;
    }
}

// ------------------------------------------------------ argument parsing

// Positional-or-keyword parameters first, then keyword-only ones.
struct signature {
    const char *function;
    const char *const *names;
    int count;       // all parameters
    int positional;  // how many may be given by position
    int required;    // how many must be given
};

void parse(const signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **slots) {
    for (int i = 0; i < sig.count; ++i) slots[i] = nullptr;
    if (nargs > sig.positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)",
                     sig.function, sig.positional, nargs);
        throw python_error{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int found = -1;
            for (int i = 0; i < sig.count && found < 0; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) found = i;
            }
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             sig.function, key);
                throw python_error{};
            }
            if (slots[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.function, sig.names[found]);
                throw python_error{};
            }
            slots[found] = args[nargs + k];
        }
    }
    for (int i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                         sig.function, sig.names[i], i + 1);
            throw python_error{};
        }
    }
}

bool is_none(PyObject *o) { return o == nullptr || o == Py_None; }

// scipy.fft's convention: default 1 (or set_workers'), negative values
// count back from the number of CPUs (-1 = all of them).
int workers_value(PyObject *o) {
    ref from_context;
    if (is_none(o)) {
        PyObject *value = nullptr;
        if (PyContextVar_Get(workers_var, nullptr, &value) < 0) throw python_error{};
        from_context = ref(value);
        o = value;
        if (is_none(o)) return 1;
    }
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError,
             std::string("workers: must be an integer, got ") + Py_TYPE(o)->tp_name);
    }
    const long long w = PyLong_AsLongLong(o);
    if (w == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_ValueError, "workers: out of range");
    }
    const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    long long count = w;
    if (w < 0) count = cpus + 1 + w;
    if (w == 0 || count <= 0) {
        fail(PyExc_ValueError, "workers: " + std::to_string(w) +
                                   " is not a number of threads (1 or more, or -1 ... -" +
                                   std::to_string(cpus) + " to count back from the " +
                                   std::to_string(cpus) + " CPUs)");
    }
    return static_cast<int>(std::min<long long>(count, 1024));
}

bool bool_value(const char *name, PyObject *o, bool default_value) {
    if (is_none(o)) return default_value;
    const int v = PyObject_IsTrue(o);
    if (v < 0) {
        PyErr_Clear();
        fail(PyExc_TypeError, std::string(name) + ": must be true or false");
    }
    return v != 0;
}

double scalar_value(const char *name, PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const bool real_number = !PyBool_Check(o) && !PyArray_IsScalar(o, Bool) &&
                             !PyComplex_Check(o) && !PyArray_IsScalar(o, ComplexFloating) &&
                             (PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Number));
    if (!real_number) {
        fail(PyExc_TypeError,
             std::string(name) + ": must be a real number, got " + Py_TYPE(o)->tp_name);
    }
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_OverflowError, std::string(name) + ": too large to convert to a double");
    }
    return v;
}

// ------------------------------------------------------------- arrays

const char *kind_name(char kind) {
    switch (kind) {
        case 'c': return "complex";
        case 'O': return "object";
        case 'U': return "text";
        case 'S': return "bytes";
        case 'M': return "datetime";
        case 'm': return "timedelta";
        case 'V': return "record";
        default: return "other";
    }
}

std::string dtype_text(PyArrayObject *a) {
    ref s(PyObject_Str(reinterpret_cast<PyObject *>(PyArray_DESCR(a))));
    std::string text = s ? PyUnicode_AsUTF8(s.get()) : "?";
    if (!s) PyErr_Clear();
    return text;
}

bool real_kind(char kind) { return std::strchr("biuf", kind) != nullptr; }
bool integer_kind(char kind) { return kind == 'i' || kind == 'u'; }

// The bytes an array's elements occupy, as [first, last).
std::pair<std::uintptr_t, std::uintptr_t> memory_extent(PyArrayObject *a) {
    auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    auto hi = lo;
    if (PyArray_SIZE(a) == 0) return {lo, lo};
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp span = (PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
        else hi += static_cast<std::uintptr_t>(span);
    }
    return {lo, hi + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

bool may_share(PyArrayObject *p, PyArrayObject *q) {
    const auto [p0, p1] = memory_extent(p);
    const auto [q0, q1] = memory_extent(q);
    return p0 < q1 && q0 < p1;
}

// The caller's object as an array, without converting its elements: a
// view where numpy can make one.
ref as_array(const char *name, PyObject *o) {
    if (PyArray_Check(o)) {
        Py_INCREF(o);
        return ref(o);
    }
    PyObject *a = PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr);
    if (a == nullptr) {
        ref type, value, trace;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        type = ref(t), value = ref(v), trace = ref(tb);
        ref text(value ? PyObject_Str(value.get()) : nullptr);
        if (!text) PyErr_Clear();
        fail(PyExc_TypeError, std::string(name) + ": cannot be read as an array (" +
                                  (text ? PyUnicode_AsUTF8(text.get()) : "?") + ")");
    }
    return ref(a);
}

void require_real(const char *name, PyArrayObject *a) {
    const char kind = PyArray_DESCR(a)->kind;
    if (!real_kind(kind)) {
        fail(PyExc_TypeError, std::string(name) + ": must hold real numbers, got dtype " +
                                  dtype_text(a) + " (" + kind_name(kind) + ")");
    }
}

std::string shape_text(PyArrayObject *a) {
    std::string s = "(";
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        s += std::to_string(PyArray_DIM(a, d));
        if (d + 1 < PyArray_NDIM(a) || PyArray_NDIM(a) == 1) s += d + 1 < PyArray_NDIM(a) ? ", " : ",";
    }
    return s + ")";
}

void require_ndim(const char *name, PyArrayObject *a, int ndim) {
    if (PyArray_NDIM(a) != ndim) {
        fail(PyExc_ValueError, std::string(name) + ": must be " + std::to_string(ndim) +
                                   "-D, got shape " + shape_text(a));
    }
}

bool is_native_double(PyArrayObject *a) {
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
}

// An input the kernels can read: float64 in native byte order, aligned,
// C-contiguous. Other arrays are converted (a copy); `copied` says so.
ref as_doubles(ref a, bool &copied) {
    copied = false;
    if (is_native_double(a.array()) && PyArray_ISCARRAY_RO(a.array())) return a;
    PyObject *c = PyArray_FromAny(a.get(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                  NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr);
    if (c == nullptr) throw python_error{};
    copied = true;
    return ref(c);
}

// A caller's output: written in place, so never converted.
void require_output(const char *name, PyArrayObject *out) {
    if (!is_native_double(out)) {
        fail(PyExc_TypeError,
             std::string(name) + ": must be float64 in native byte order, got " + dtype_text(out));
    }
    if (!PyArray_ISWRITEABLE(out)) fail(PyExc_ValueError, std::string(name) + ": is read-only");
    if (!PyArray_ISALIGNED(out)) {
        fail(PyExc_ValueError, std::string(name) +
                                   ": is not aligned to 8 bytes; it is written in place, and a "
                                   "copy would not be written back");
    }
    if (!PyArray_IS_C_CONTIGUOUS(out)) {
        fail(PyExc_ValueError,
             std::string(name) + ": must be C-contiguous (a strided view would receive a copy)");
    }
}

PyArrayObject *output_array(const char *name, PyObject *o) {
    if (!PyArray_Check(o)) {
        fail(PyExc_TypeError,
             std::string(name) + ": must be a numpy array, got " + Py_TYPE(o)->tp_name);
    }
    auto *out = reinterpret_cast<PyArrayObject *>(o);
    require_output(name, out);
    return out;
}

// A copy taken before the call would not see what the call writes to out.
void no_overlap_with_converted(PyArrayObject *out, const char *name, PyArrayObject *original) {
    if (PyArray_SIZE(out) != 0 && PyArray_SIZE(original) != 0 && may_share(out, original)) {
        fail(PyExc_ValueError,
             std::string("out: overlaps ") + name +
                 ", which has to be converted to C-contiguous float64 first; the copy would not "
                 "follow what the call writes to out");
    }
}

// The exact-array rule of prepared calls: they keep the array they were
// given and read it on every run, so a converted copy would silently stop
// following the caller's in-place refills.
void require_exact(const char *name, PyObject *o, int type) {
    bool ok = PyArray_Check(o);
    if (ok) {
        auto *a = reinterpret_cast<PyArrayObject *>(o);
        ok = PyArray_TYPE(a) == type && PyArray_ISNBO(PyArray_DESCR(a)->byteorder) &&
             PyArray_ISALIGNED(a);
        if (ok && type == NPY_DOUBLE && PyArray_NDIM(a) >= 1) {
            // Stacks of systems may be strided between rows, not within one.
            ok = PyArray_DIM(a, PyArray_NDIM(a) - 1) <= 1 ||
                 PyArray_STRIDE(a, PyArray_NDIM(a) - 1) == static_cast<npy_intp>(sizeof(double));
            if (PyArray_NDIM(a) == 1) ok = ok && PyArray_IS_C_CONTIGUOUS(a);
        } else if (ok) {
            ok = PyArray_IS_C_CONTIGUOUS(a);
        }
    }
    if (!ok) {
        std::string got = Py_TYPE(o)->tp_name;
        if (PyArray_Check(o)) {
            auto *a = reinterpret_cast<PyArrayObject *>(o);
            got = dtype_text(a) + " array, " +
                  (PyArray_IS_C_CONTIGUOUS(a) ? "contiguous" : "non-contiguous") +
                  (PyArray_ISALIGNED(a) ? "" : ", unaligned");
        }
        fail(PyExc_TypeError, std::string(name) + ": a prepared call needs an aligned, "
                                                  "C-contiguous " +
                                  (type == NPY_DOUBLE ? "float64" : "int32") +
                                  " numpy array, so that refilling it in place reaches the kernel "
                                  "(got " + got + ")");
    }
}

std::span<const double> doubles(PyArrayObject *a) {
    return {static_cast<const double *>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}

std::span<double> doubles_out(PyArrayObject *a) {
    return {static_cast<double *>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}

PyObject *new_doubles(int ndim, const npy_intp *dims) {
    PyObject *a = PyArray_SimpleNew(ndim, const_cast<npy_intp *>(dims), NPY_DOUBLE);
    if (a == nullptr) throw python_error{};
    return a;
}

// A 1-D real input of a checked call, with its length checked against the
// 32-bit limit before anything is converted.
struct vector_input {
    ref original;   // as the caller gave it (a view)
    ref converted;  // what the kernel reads
    bool copied = false;
};

vector_input real_vector(const char *function, const char *name, PyObject *o) {
    vector_input v;
    v.original = as_array(name, o);
    require_real(name, v.original.array());
    require_ndim(name, v.original.array(), 1);
    numkern::detail::count(function, name, static_cast<std::size_t>(PyArray_DIM(v.original.array(), 0)));
    Py_INCREF(v.original.get());
    v.converted = as_doubles(ref(v.original.get()), v.copied);
    return v;
}

// ------------------------------------------------------------ the library

struct library_object {
    PyObject_HEAD
    void *handle;
    PyObject *path;  // str, or nullptr until a lazy library is loaded
    PyObject *lazy_path;
    numkern::solve_tridiagonal_fn solve;
    numkern::delay_line_fn delay;
    numkern::calculate_g_fn g;
};

PyTypeObject *LibraryType = nullptr;
PyTypeObject *PreparedType = nullptr;

[[noreturn]] void not_found(const std::string &message) { fail(LibraryNotFoundError, message); }

void load_into(library_object *lib, PyObject *path_object) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path_object, &encoded)) throw python_error{};
    const ref bytes(encoded);
    const char *given = PyBytes_AS_STRING(bytes.get());
    // The loader searches its own folders for a name without a slash, so
    // the file is named by its absolute path: the one checked is the one
    // loaded.
    char resolved[PATH_MAX];
    if (realpath(given, resolved) == nullptr) {
        not_found(std::string("numkern: no library file at ") + given);
    }
    void *handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        not_found(std::string("numkern: cannot load ") + resolved + ": " + (why ? why : "?"));
    }
    void *fns[3];
    const char *names[3] = {"solve_tridiagonal", "delay_line", "calculate_g"};
    for (int k = 0; k < 3; ++k) {
        fns[k] = dlsym(handle, names[k]);
        if (fns[k] == nullptr) {
            dlclose(handle);
            not_found(std::string("numkern: ") + resolved + " does not export " + names[k]);
        }
    }
    PyObject *p = PyUnicode_DecodeFSDefault(resolved);
    if (p == nullptr) {
        dlclose(handle);
        throw python_error{};
    }
    lib->handle = handle;
    lib->path = p;
    lib->solve = reinterpret_cast<numkern::solve_tridiagonal_fn>(fns[0]);
    lib->delay = reinterpret_cast<numkern::delay_line_fn>(fns[1]);
    lib->g = reinterpret_cast<numkern::calculate_g_fn>(fns[2]);
}

// The package's default library is made at import and loaded on its first
// call, so that importing numkern never fails and never loads anything.
library_object *loaded(PyObject *self) {
    auto *lib = reinterpret_cast<library_object *>(self);
    if (lib->handle == nullptr) load_into(lib, lib->lazy_path);
    return lib;
}

PyObject *library_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"path", "lazy", nullptr};
    PyObject *path = nullptr;
    int lazy = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:Library", const_cast<char **>(keywords),
                                     &path, &lazy)) {
        return nullptr;
    }
    ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *lib = reinterpret_cast<library_object *>(self.get());
    PyObject *fspath = PyOS_FSPath(path);
    if (fspath == nullptr) return nullptr;
    lib->lazy_path = fspath;
    if (!lazy) {
        try {
            load_into(lib, fspath);
        } catch (const python_error &) {
            return nullptr;
        }
    }
    return self.release();
}

void library_dealloc(PyObject *self) {
    auto *lib = reinterpret_cast<library_object *>(self);
    // The handle stays open: prepared calls and other threads may still
    // hold the functions, and unloading buys nothing.
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(lib->path);
    Py_XDECREF(lib->lazy_path);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *library_repr(PyObject *self) {
    auto *lib = reinterpret_cast<library_object *>(self);
    return PyUnicode_FromFormat("numkern.Library(%R)", lib->path ? lib->path : lib->lazy_path);
}

PyObject *library_path(PyObject *self, void *) {
    auto *lib = reinterpret_cast<library_object *>(self);
    try {
        loaded(self);
    } catch (const python_error &) {
        return nullptr;
    }
    Py_INCREF(lib->path);
    return lib->path;
}

// --------------------------------------------------------- prepared calls

void required_out(PyObject *out) {
    if (is_none(out)) {
        fail(PyExc_TypeError, "out: required by a prepared call (the array it writes on every run)");
    }
}

enum class kernel { solve, delay, g };

struct prepared_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    kernel which;
    numkern::solve_plan solve;
    numkern::delay_plan delay;
    numkern::g_plan g;
    bool release;
    PyObject *keep;  // the arrays behind the plan's addresses
    PyObject *out;
};

PyObject *prepared_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    double s = 0.0;
    if (p->which == kernel::g) {
        if (nargs + nkw != 1 || (nkw == 1 && PyUnicode_CompareWithASCIIString(
                                                 PyTuple_GET_ITEM(kwnames, 0), "s") != 0)) {
            PyErr_SetString(PyExc_TypeError, "run(s) takes exactly one argument, s");
            return nullptr;
        }
        try {
            s = scalar_value("s", args[0]);
        } catch (const python_error &) {
            return nullptr;
        }
    } else if (nargs + nkw != 0) {
        PyErr_SetString(PyExc_TypeError, "run() takes no arguments");
        return nullptr;
    }
    const bool ok = run_call(p->release, [&] {
        switch (p->which) {
            case kernel::solve: p->solve.run(); break;
            case kernel::delay: p->delay.run(); break;
            case kernel::g: p->g.run(s); break;
        }
    });
    if (!ok) return nullptr;
    Py_INCREF(p->out);
    return p->out;
}

PyObject *make_prepared(kernel which, PyObject *keep, PyObject *out) {
    auto *p = PyObject_New(prepared_object, PreparedType);
    if (p == nullptr) return nullptr;
    p->vectorcall = prepared_vectorcall;
    p->which = which;
    new (&p->solve) numkern::solve_plan();
    new (&p->delay) numkern::delay_plan();
    new (&p->g) numkern::g_plan();
    p->release = false;
    Py_INCREF(keep);
    p->keep = keep;
    Py_INCREF(out);
    p->out = out;
    return reinterpret_cast<PyObject *>(p);
}

// A prepared call over `keep` (the arrays behind the plan) that writes
// `out`; `install` puts the plan into it.
template <class Install>
PyObject *prepared_call(kernel which, ref keep, PyObject *out, bool release, Install &&install) {
    if (!keep) return nullptr;
    PyObject *p = make_prepared(which, keep.get(), out);
    if (p == nullptr) return nullptr;
    auto *prepared = reinterpret_cast<prepared_object *>(p);
    install(*prepared);
    prepared->release = release;
    return p;
}

void prepared_dealloc(PyObject *self) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(p->keep);
    Py_XDECREF(p->out);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject *prepared_out(PyObject *self, void *) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    Py_INCREF(p->out);
    return p->out;
}

// ------------------------------------------------------ solve_tridiagonal

#if NUMKERN_HAVE_LANES
// The batch solver that advances several systems per vector register.
void solve_rows_in_lanes(numkern::rows<const double> lower, numkern::rows<const double> diag,
                         numkern::rows<const double> upper, numkern::rows<const double> rhs,
                         numkern::rows<double> x, numkern::solve_tridiagonal_fn one) {
    auto in = [](const numkern::rows<const double> &r) {
        return numkern::const_rows{r.data, r.stride};
    };
    numkern::solve_tridiagonal_lanes(in(lower), in(diag), in(upper), in(rhs),
                                     numkern::mut_rows{x.data, x.stride}, x.count,
                                     static_cast<int32_t>(x.n), one);
}
constexpr numkern::solve_rows_fn batch_solver = &solve_rows_in_lanes;
#else
constexpr numkern::solve_rows_fn batch_solver = &numkern::solve_rows_one_by_one;
#endif

const char *const solve_names[] = {"lower", "diag", "upper", "rhs", "out", "workers",
                                   "check_finite"};

// One stack of systems seen as rows: the leading axes broadcast to `batch`
// and folded into one row stride, which numpy's strides allow when they
// step evenly (a contiguous stack, or one row shared through stride 0).
struct stack_input {
    ref original;
    ref array;  // float64, rows contiguous
    bool copied = false;
};

bool fold_rows(PyArrayObject *a, const std::vector<npy_intp> &batch, npy_intp n,
               std::ptrdiff_t &stride) {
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
    (void)n;
    if (step < 0) step = 0;
    if (step % static_cast<npy_intp>(sizeof(double)) != 0) return false;
    stride = static_cast<std::ptrdiff_t>(step / static_cast<npy_intp>(sizeof(double)));
    return true;
}

struct solve_args {
    stack_input in[4];
    std::vector<npy_intp> batch;
    npy_intp n = 0;
    std::size_t count = 1;
    ref out;
    numkern::rows<const double> rows_in[4];
    numkern::rows<double> rows_out;
};

void check_broadcast(const char *name, PyArrayObject *a, std::vector<npy_intp> &batch) {
    const int lead = PyArray_NDIM(a) - 1;
    if (static_cast<std::size_t>(lead) > batch.size()) {
        batch.insert(batch.begin(), static_cast<std::size_t>(lead) - batch.size(), 1);
    }
    const std::size_t offset = batch.size() - static_cast<std::size_t>(lead);
    for (int d = 0; d < lead; ++d) {
        npy_intp &b = batch[offset + static_cast<std::size_t>(d)];
        const npy_intp size = PyArray_DIM(a, d);
        if (size == b || size == 1) continue;
        if (b == 1) {
            b = size;
            continue;
        }
        fail(PyExc_ValueError, std::string(name) + ": shape " + shape_text(a) +
                                   " does not broadcast with the other arguments' systems");
    }
}

// Dtypes, dimensions, conversion and broadcasting; what remains (lengths,
// the 32-bit limit, aliasing) is checked by the C++ layer's plan.
void solve_arguments(PyObject *const *given, PyObject *out_object, bool exact, solve_args &r) {
    for (int k = 0; k < 4; ++k) {
        const char *name = solve_names[k];
        if (exact) require_exact(name, given[k], NPY_DOUBLE);
        r.in[k].original = as_array(name, given[k]);
        PyArrayObject *a = r.in[k].original.array();
        require_real(name, a);
        if (PyArray_NDIM(a) < 1) {
            fail(PyExc_ValueError, std::string(name) + ": must have at least one dimension "
                                                       "(the rows of a system), got a scalar");
        }
    }
    r.n = PyArray_DIM(r.in[1].original.array(), PyArray_NDIM(r.in[1].original.array()) - 1);
    for (int k = 0; k < 4; ++k) {
        PyArrayObject *a = r.in[k].original.array();
        numkern::detail::same_length("solve_tridiagonal", solve_names[k],
                                     static_cast<std::size_t>(PyArray_DIM(a, PyArray_NDIM(a) - 1)),
                                     "diag", static_cast<std::size_t>(r.n));
        check_broadcast(solve_names[k], a, r.batch);
    }
    numkern::detail::count("solve_tridiagonal", "diag", static_cast<std::size_t>(r.n));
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
        Py_INCREF(out_object);
        r.out = ref(out_object);
    }
    for (int k = 0; k < 4; ++k) {
        stack_input &in = r.in[k];
        PyArrayObject *a = in.original.array();
        const bool rows_ok = is_native_double(a) && PyArray_ISALIGNED(a) &&
                             (r.n <= 1 || PyArray_STRIDE(a, PyArray_NDIM(a) - 1) ==
                                              static_cast<npy_intp>(sizeof(double)));
        std::ptrdiff_t stride = 0;
        if (rows_ok && fold_rows(a, r.batch, r.n, stride)) {
            Py_INCREF(in.original.get());
            in.array = ref(in.original.get());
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
            Py_INCREF(in.original.get());
            in.array = as_doubles(ref(in.original.get()), in.copied);
            if (!fold_rows(in.array.array(), r.batch, r.n, stride)) {
                ref full(new_doubles(nd, shape.data()));
                if (PyArray_CopyInto(full.array(), in.array.array()) < 0) throw python_error{};
                in.array = std::move(full);
                in.copied = true;
                stride = static_cast<std::ptrdiff_t>(r.n);
            }
        }
        if (in.copied) no_overlap_with_converted(r.out.array(), solve_names[k], a);
        r.rows_in[k] = {static_cast<const double *>(PyArray_DATA(in.array.array())), r.count,
                        static_cast<std::size_t>(r.n), stride};
    }
    r.rows_out = {static_cast<double *>(PyArray_DATA(r.out.array())), r.count,
                  static_cast<std::size_t>(r.n), static_cast<std::ptrdiff_t>(r.n)};
}

// The position of flat system k in the batch, as numpy prints an index.
std::string system_index(const std::vector<npy_intp> &batch, std::size_t k) {
    if (batch.empty()) return "";
    std::vector<npy_intp> at(batch.size());
    for (std::size_t d = batch.size(); d-- > 0;) {
        at[d] = static_cast<npy_intp>(k % static_cast<std::size_t>(batch[d]));
        k /= static_cast<std::size_t>(batch[d]);
    }
    std::string s = batch.size() == 1 ? "" : "(";
    for (std::size_t d = 0; d < at.size(); ++d) {
        s += std::to_string(at[d]) + (d + 1 < at.size() ? ", " : "");
    }
    return s + (batch.size() == 1 ? "" : ")");
}

PyObject *lib_solve(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const signature sig{"solve_tridiagonal", solve_names, 7, 5, 4};
    PyObject *slot[7];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[5]);
        const bool finite = bool_value("check_finite", slot[6], true);
        solve_args r;
        solve_arguments(slot, slot[4], false, r);
        std::vector<npy_intp> batch = r.batch;
        const bool ok = run_call(r.count * static_cast<std::size_t>(r.n) >= solve_release_rows ||
                                     w > 1,
                                 [&] {
            numkern::solve_tridiagonal_batch(r.rows_in[0], r.rows_in[1], r.rows_in[2],
                                             r.rows_in[3], r.rows_out,
                                             {numkern::workers{w}, finite, batch_solver},
                                             lib->solve);
        }, &batch);
        if (!ok) return nullptr;
        return r.out.release();
    });
}

PyObject *lib_prepare_solve(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const char *const names[] = {"lower", "diag", "upper", "rhs", "out", "workers"};
    static const signature sig{"prepare_solve", names, 6, 5, 4};
    PyObject *slot[6];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        required_out(slot[4]);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[5]);
        solve_args r;
        solve_arguments(slot, slot[4], true, r);
        numkern::solve_plan plan = numkern::plan_solve_tridiagonal(
            r.rows_in[0], r.rows_in[1], r.rows_in[2], r.rows_in[3], r.rows_out,
            numkern::workers{w}, batch_solver, lib->solve);
        return prepared_call(kernel::solve,
                             ref(PyTuple_Pack(4, r.in[0].array.get(), r.in[1].array.get(),
                                              r.in[2].array.get(), r.in[3].array.get())),
                             r.out.get(), plan.work() >= solve_release_rows || w > 1,
                             [&](prepared_object &p) { p.solve = plan; });
    });
}

// ----------------------------------------------------------- delay_line

const char *const delay_names[] = {"buffer", "pos_m1", "pos_0", "pos_p1", "pos_p2", "frac",
                                   "out", "stride", "workers"};

int64_t stride_value(PyObject *o) {
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError, std::string("stride: must be an integer, got ") + Py_TYPE(o)->tp_name);
    }
    int overflow = 0;
    ref index(PyNumber_Index(o));
    if (!index) throw python_error{};
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        ref text(PyObject_Str(index.get()));
        fail(PyExc_ValueError, std::string("stride: ") + (text ? PyUnicode_AsUTF8(text.get()) : "?") +
                                   " does not fit in 32 bits");
    }
    return v;
}

// The buffer as one flat run of doubles, its stride and its line count.
struct delay_buffer {
    ref original;
    ref flat;
    bool copied = false;
    int64_t stride = 0;
};

delay_buffer buffer_argument(PyObject *o, PyObject *stride_object, npy_intp lines, bool exact) {
    delay_buffer b;
    if (exact) {
        if (!PyArray_Check(o) || !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject *>(o))) {
            fail(PyExc_TypeError, std::string("buffer: a prepared call needs an aligned, "
                                              "C-contiguous float64 numpy array, so that refilling "
                                              "it in place reaches the kernel (got ") +
                                      Py_TYPE(o)->tp_name + ")");
        }
        require_exact("buffer", o, NPY_DOUBLE);
    }
    b.original = as_array("buffer", o);
    PyArrayObject *a = b.original.array();
    require_real("buffer", a);
    if (PyArray_NDIM(a) == 2) {
        const npy_intp rows = PyArray_DIM(a, 0), length = PyArray_DIM(a, 1);
        // The row length is the stride, and must fit the kernel's 32 bits.
        if (length > INT32_MAX) {
            fail(PyExc_ValueError, "buffer: rows of " + std::to_string(length) +
                                       " elements; the stride between rows does not fit in 32 bits");
        }
        if (!is_none(stride_object) && stride_value(stride_object) != length) {
            fail(PyExc_ValueError, "stride: " + std::to_string(stride_value(stride_object)) +
                                       " differs from the 2-D buffer's row length " +
                                       std::to_string(length));
        }
        if (lines != rows) {
            fail(PyExc_ValueError, "frac: length " + std::to_string(lines) +
                                       " differs from the 2-D buffer's " + std::to_string(rows) +
                                       " rows");
        }
        b.stride = length;
    } else if (PyArray_NDIM(a) == 1) {
        if (is_none(stride_object)) fail(PyExc_ValueError, "stride: required with a 1-D buffer");
        b.stride = stride_value(stride_object);
    } else {
        fail(PyExc_ValueError, "buffer: must be 1-D (with stride) or 2-D, got shape " + shape_text(a));
    }
    Py_INCREF(b.original.get());
    b.flat = as_doubles(ref(b.original.get()), b.copied);
    return b;
}

// The indices of a checked call, copied into memory of the call's own:
// the check and the kernel then read the same values, whatever another
// thread does to the caller's arrays meanwhile.
//
// The memory is kept for the thread's next call, up to 16 MiB (a million
// lines): a fresh block of that size comes from mmap and costs a page fault
// per page on every call. The call owns it while it runs, so a call made
// meanwhile on the same thread (from an array-like's __array__, say) gets
// memory of its own.
class index_copies {
public:
    explicit index_copies(std::size_t lines) : n(lines), size_(4 * lines) {
        if (size_ <= kept && cached_size() >= size_) {
            own_ = std::move(cache());
        } else {
            own_ = std::make_unique_for_overwrite<int32_t[]>(size_);
            capacity_ = size_;
            return;
        }
        capacity_ = std::exchange(cached_size(), 0);
    }
    ~index_copies() {
        if (capacity_ <= kept && capacity_ > cached_size()) {
            cache() = std::move(own_);
            cached_size() = capacity_;
        }
    }
    index_copies(const index_copies &) = delete;
    index_copies &operator=(const index_copies &) = delete;

    int32_t *at(int k) const { return own_.get() + static_cast<std::size_t>(k) * n; }
    std::span<const int32_t> pos(int k) const { return {at(k), n}; }

    const std::size_t n;

private:
    static constexpr std::size_t kept = std::size_t{4} << 20;  // int32 elements
    static std::unique_ptr<int32_t[]> &cache() {
        thread_local std::unique_ptr<int32_t[]> memory;
        return memory;
    }
    static std::size_t &cached_size() {
        thread_local std::size_t size = 0;
        return size;
    }

    std::size_t size_;
    std::size_t capacity_ = 0;
    std::unique_ptr<int32_t[]> own_;  // every element used is written by the copy
};

void copy_indices(const char *name, PyObject *o, npy_intp n, int32_t *to,
                  std::vector<ref> &originals) {
    ref a = as_array(name, o);
    PyArrayObject *arr = a.array();
    const char kind = PyArray_DESCR(arr)->kind;
    const bool empty_real = PyArray_SIZE(arr) == 0 && real_kind(kind);
    if (!integer_kind(kind) && !empty_real) {
        fail(PyExc_TypeError, std::string(name) + ": must hold integers, got dtype " +
                                  dtype_text(arr) + " (" + kind_name(kind) + ")");
    }
    require_ndim(name, arr, 1);
    numkern::detail::same_length("delay_line", name, static_cast<std::size_t>(PyArray_DIM(arr, 0)),
                                 "frac", static_cast<std::size_t>(n));
    if (n > 0) {
        if (PyArray_TYPE(arr) == NPY_INT32 && PyArray_ISNBO(PyArray_DESCR(arr)->byteorder) &&
            PyArray_ISCARRAY_RO(arr)) {
            std::memcpy(to, PyArray_DATA(arr), static_cast<std::size_t>(n) * sizeof(int32_t));
        } else {
            // Wider or differently laid out integers: read them as 64-bit
            // values (unsigned ones as unsigned), refuse what int32 cannot
            // hold, then narrow.
            const bool is_unsigned = kind == 'u';
            ref wide(PyArray_FromAny(a.get(), PyArray_DescrFromType(is_unsigned ? NPY_UINT64 : NPY_INT64),
                                     1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
            if (!wide) throw python_error{};
            for (npy_intp i = 0; i < n; ++i) {
                long long v;
                bool fits;
                if (is_unsigned) {
                    const auto u = static_cast<const uint64_t *>(PyArray_DATA(wide.array()))[i];
                    fits = u <= static_cast<uint64_t>(INT32_MAX);
                    v = static_cast<long long>(std::min<uint64_t>(u, LLONG_MAX));
                    if (!fits) {
                        fail(PyExc_ValueError, std::string(name) + ": index " + std::to_string(u) +
                                                   " at [" + std::to_string(i) +
                                                   "] does not fit in 32 bits");
                    }
                } else {
                    v = static_cast<const int64_t *>(PyArray_DATA(wide.array()))[i];
                    fits = v >= INT32_MIN && v <= INT32_MAX;
                    if (!fits) {
                        fail(PyExc_ValueError, std::string(name) + ": index " + std::to_string(v) +
                                                   " at [" + std::to_string(i) +
                                                   "] does not fit in 32 bits");
                    }
                }
                to[i] = static_cast<int32_t>(v);
            }
        }
    }
    originals.push_back(std::move(a));
}

PyObject *lib_delay(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const signature sig{"delay_line", delay_names, 9, 8, 6};
    PyObject *slot[9];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[8]);
        vector_input frac = real_vector("delay_line", "frac", slot[5]);
        const npy_intp n = PyArray_DIM(frac.original.array(), 0);
        const index_copies idx(static_cast<std::size_t>(n));
        std::vector<ref> originals;
        for (int k = 0; k < 4; ++k) copy_indices(delay_names[1 + k], slot[1 + k], n, idx.at(k), originals);
        delay_buffer b = buffer_argument(slot[0], slot[7], n, false);
        ref out;
        if (is_none(slot[6])) {
            out = ref(new_doubles(1, &n));
        } else {
            PyArrayObject *o = output_array("out", slot[6]);
            require_ndim("out", o, 1);
            Py_INCREF(slot[6]);
            out = ref(slot[6]);
        }
        // out may not overlap any input as the caller gave it.
        PyArrayObject *o = out.array();
        if (PyArray_SIZE(o) == n) {
            if (b.copied) no_overlap_with_converted(o, "buffer", b.original.array());
            if (frac.copied) no_overlap_with_converted(o, "frac", frac.original.array());
            for (int k = 0; k < 4; ++k) {
                if (PyArray_SIZE(originals[static_cast<std::size_t>(k)].array()) && n &&
                    may_share(o, originals[static_cast<std::size_t>(k)].array())) {
                    fail(PyExc_ValueError, std::string("out: overlaps ") + delay_names[1 + k] +
                                               "; the kernel would read values it has already "
                                               "overwritten");
                }
            }
        }
        const std::span<const double> buffer = doubles(b.flat.array());
        const std::span<const double> fr = doubles(frac.converted.array());
        const std::span<double> dst = doubles_out(o);
        const bool ok = run_call(static_cast<std::size_t>(n) >= delay_release_lines || w > 1, [&] {
            numkern::plan_delay_line(buffer, idx.pos(0), idx.pos(1), idx.pos(2), idx.pos(3), fr,
                                     dst, b.stride, numkern::workers{w}, lib->delay)
                .run();
        });
        if (!ok) return nullptr;
        return out.release();
    });
}

PyObject *lib_prepare_delay(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static const signature sig{"prepare_delay_line", delay_names, 9, 8, 6};
    PyObject *slot[9];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        required_out(slot[6]);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[8]);
        require_exact("frac", slot[5], NPY_DOUBLE);
        vector_input frac = real_vector("prepare_delay_line", "frac", slot[5]);
        const npy_intp n = PyArray_DIM(frac.original.array(), 0);
        std::span<const int32_t> pos[4];
        std::vector<ref> keep_index;
        for (int k = 0; k < 4; ++k) {
            const char *name = delay_names[1 + k];
            ref a = as_array(name, slot[1 + k]);
            const char kind = PyArray_DESCR(a.array())->kind;
            if (!integer_kind(kind)) {
                fail(PyExc_TypeError, std::string(name) + ": must hold integers, got dtype " +
                                          dtype_text(a.array()) + " (" + kind_name(kind) + ")");
            }
            require_ndim(name, a.array(), 1);
            require_exact(name, slot[1 + k], NPY_INT32);
            pos[k] = {static_cast<const int32_t *>(PyArray_DATA(a.array())),
                      static_cast<std::size_t>(PyArray_DIM(a.array(), 0))};
            keep_index.push_back(std::move(a));
        }
        delay_buffer b = buffer_argument(slot[0], slot[7], n, true);
        PyArrayObject *o = output_array("out", slot[6]);
        require_ndim("out", o, 1);
        numkern::delay_plan plan = numkern::plan_delay_line(
            doubles(b.flat.array()), pos[0], pos[1], pos[2], pos[3],
            doubles(frac.converted.array()), doubles_out(o), b.stride, numkern::workers{w},
            lib->delay);
        return prepared_call(kernel::delay,
                             ref(PyTuple_Pack(6, b.flat.get(), keep_index[0].get(),
                                              keep_index[1].get(), keep_index[2].get(),
                                              keep_index[3].get(), frac.converted.get())),
                             slot[6], plan.work() >= delay_release_lines || w > 1,
                             [&](prepared_object &p) { p.delay = plan; });
    });
}

// ---------------------------------------------------------- calculate_g

const char *const g_names[] = {"a", "b", "c", "d", "e", "f", "h", "s", "out", "workers"};

struct g_args {
    vector_input in[7];
    ref out;
};

void g_arguments(const char *function, PyObject *const *slot, PyObject *out_object, bool exact,
                 g_args &r) {
    for (int k = 0; k < 7; ++k) {
        if (exact) require_exact(g_names[k], slot[k], NPY_DOUBLE);
        r.in[k] = real_vector(function, g_names[k], slot[k]);
    }
    const npy_intp n = PyArray_DIM(r.in[0].original.array(), 0);
    for (int k = 1; k < 7; ++k) {
        numkern::detail::same_length(function, g_names[k],
                                     static_cast<std::size_t>(PyArray_DIM(r.in[k].original.array(), 0)),
                                     "a", static_cast<std::size_t>(n));
    }
    if (is_none(out_object)) {
        r.out = ref(new_doubles(1, &n));
        return;
    }
    PyArrayObject *o = output_array("out", out_object);
    require_ndim("out", o, 1);
    Py_INCREF(out_object);
    r.out = ref(out_object);
    for (int k = 0; k < 7; ++k) {
        if (r.in[k].copied) no_overlap_with_converted(o, g_names[k], r.in[k].original.array());
    }
}

PyObject *lib_g(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const signature sig{"calculate_g", g_names, 10, 9, 8};
    PyObject *slot[10];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[9]);
        g_args r;
        g_arguments("calculate_g", slot, slot[8], false, r);
        const double s = scalar_value("s", slot[7]);
        std::span<const double> in[7];
        for (int k = 0; k < 7; ++k) in[k] = doubles(r.in[k].converted.array());
        const std::span<double> g = doubles_out(r.out.array());
        const bool ok = run_call(g.size() >= g_release_elements || w > 1, [&] {
            numkern::plan_calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6], g,
                                      numkern::workers{w}, lib->g)
                .run(s);
        });
        if (!ok) return nullptr;
        return r.out.release();
    });
}

PyObject *lib_prepare_g(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static const char *const names[] = {"a", "b", "c", "d", "e", "f", "h", "out", "workers"};
    static const signature sig{"prepare_g", names, 9, 8, 7};
    PyObject *slot[9];
    return guarded([&]() -> PyObject * {
        parse(sig, args, nargs, kwnames, slot);
        required_out(slot[7]);
        library_object *lib = loaded(self);
        const int w = workers_value(slot[8]);
        g_args r;
        g_arguments("prepare_g", slot, slot[7], true, r);
        std::span<const double> in[7];
        for (int k = 0; k < 7; ++k) in[k] = doubles(r.in[k].converted.array());
        numkern::g_plan plan =
            numkern::plan_calculate_g(in[0], in[1], in[2], in[3], in[4], in[5], in[6],
                                      doubles_out(r.out.array()), numkern::workers{w}, lib->g);
        return prepared_call(kernel::g,
                             ref(PyTuple_Pack(7, r.in[0].converted.get(), r.in[1].converted.get(),
                                              r.in[2].converted.get(), r.in[3].converted.get(),
                                              r.in[4].converted.get(), r.in[5].converted.get(),
                                              r.in[6].converted.get())),
                             r.out.get(), plan.work() >= g_release_elements || w > 1,
                             [&](prepared_object &p) { p.g = plan; });
    });
}

// ------------------------------------------------------------- the module

#define NK_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef library_methods[] = {
    {"solve_tridiagonal", NK_FASTCALL(lib_solve), METH_FASTCALL | METH_KEYWORDS,
     numkern_doc::solve_tridiagonal},
    {"delay_line", NK_FASTCALL(lib_delay), METH_FASTCALL | METH_KEYWORDS, numkern_doc::delay_line},
    {"calculate_g", NK_FASTCALL(lib_g), METH_FASTCALL | METH_KEYWORDS, numkern_doc::calculate_g},
    {"prepare_solve", NK_FASTCALL(lib_prepare_solve), METH_FASTCALL | METH_KEYWORDS,
     numkern_doc::prepare_solve},
    {"prepare_delay_line", NK_FASTCALL(lib_prepare_delay), METH_FASTCALL | METH_KEYWORDS,
     numkern_doc::prepare_delay_line},
    {"prepare_g", NK_FASTCALL(lib_prepare_g), METH_FASTCALL | METH_KEYWORDS,
     numkern_doc::prepare_g},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef library_getset[] = {
    {"path", library_path, nullptr, "The absolute path of the loaded library file.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef prepared_getset[] = {
    {"out", prepared_out, nullptr, "The array every run writes (and returns).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject *module_lane_count(PyObject *, PyObject *) {
#if NUMKERN_HAVE_LANES
    return PyLong_FromLong(numkern::solve_tridiagonal_lane_count());
#else
    return PyLong_FromLong(1);
#endif
}

PyMethodDef module_methods[] = {
    {"_lane_count", module_lane_count, METH_NOARGS,
     "Systems the batched solve advances per vector register in this build."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMODINIT_FUNC PyInit__numkern(void) {
    import_array();

    static PyType_Slot library_slots[] = {
        {Py_tp_doc, const_cast<char *>(
                        "Library(path, *, lazy=False)\n--\n\n"
                        "The three kernels of one libnumkern.so file, loaded by its absolute path "
                        "(on first use when lazy).")},
        {Py_tp_new, reinterpret_cast<void *>(library_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(library_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(library_repr)},
        {Py_tp_methods, library_methods},
        {Py_tp_getset, library_getset},
        {0, nullptr}};
    static PyType_Spec library_spec = {"numkern.Library", sizeof(library_object), 0,
                                       Py_TPFLAGS_DEFAULT, library_slots};
    static PyMemberDef prepared_members[] = {
        {"__vectorcalloffset__", T_PYSSIZET,
         static_cast<Py_ssize_t>(offsetof(prepared_object, vectorcall)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot prepared_slots[] = {
        {Py_tp_doc, const_cast<char *>("A checked call, ready to run on the arrays it was made "
                                       "for, with no further checks.")},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_dealloc, reinterpret_cast<void *>(prepared_dealloc)},
        {Py_tp_getset, prepared_getset},
        {Py_tp_members, prepared_members},
        {0, nullptr}};
    static PyType_Spec prepared_spec = {"numkern.PreparedCall", sizeof(prepared_object), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                        prepared_slots};
    LibraryType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&library_spec));
    if (LibraryType == nullptr) return nullptr;
    PreparedType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&prepared_spec));
    if (PreparedType == nullptr) return nullptr;

    ref linalg(PyImport_ImportModule("numpy.linalg"));
    if (!linalg) return nullptr;
    LinAlgError = PyObject_GetAttrString(linalg.get(), "LinAlgError");
    if (LinAlgError == nullptr) return nullptr;
    LibraryNotFoundError = PyErr_NewExceptionWithDoc(
        "numkern.LibraryNotFoundError",
        "libnumkern.so could not be found or loaded; the message says where and why.",
        PyExc_OSError, nullptr);
    if (LibraryNotFoundError == nullptr) return nullptr;
    workers_var = PyContextVar_New("numkern.workers", nullptr);
    if (workers_var == nullptr) return nullptr;

    static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "numkern._numkern",
                                     "The compiled layer of numkern over libnumkern.so.", -1,
                                     module_methods, nullptr, nullptr, nullptr, nullptr};
    PyObject *m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    Py_INCREF(LibraryType);
    Py_INCREF(PreparedType);
    Py_INCREF(LibraryNotFoundError);
    Py_INCREF(workers_var);
    if (PyModule_AddObject(m, "Library", reinterpret_cast<PyObject *>(LibraryType)) < 0 ||
        PyModule_AddObject(m, "PreparedCall", reinterpret_cast<PyObject *>(PreparedType)) < 0 ||
        PyModule_AddObject(m, "LibraryNotFoundError", LibraryNotFoundError) < 0 ||
        PyModule_AddObject(m, "workers_var", workers_var) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
