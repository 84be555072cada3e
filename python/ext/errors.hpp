// errors.hpp: the one funnel from errors to Python exceptions. References
// that release themselves on every path, errors included; the extension's
// own checks (a Python exception already set); and the C++ layer's
// exceptions turned into the Python exceptions they stand for.
#ifndef NUMKERN_PYTHON_ERRORS_HPP
#define NUMKERN_PYTHON_ERRORS_HPP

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
#include <exception>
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

// Runs the body of a Python-facing function: every C++ exception becomes
// the Python exception it stands for, and the function returns nullptr.
template <class F>
PyObject *guarded(F &&body) {
    try {
        return body();
    } catch (const python_error &) {
        return nullptr;
    } catch (...) {
        // A thread being ended (pthread_exit's forced unwind, which Python
        // uses for a daemon thread that takes the GIL back at exit) is no
        // C++ exception, so current_exception() holds none: it must go on,
        // not become an error. Told apart this way rather than caught as
        // abi::__forced_unwind, whose reference binds to no object.
        std::exception_ptr error = std::current_exception();
        if (!error) throw;
        translate(error);
        return nullptr;
    }
}

}  // namespace numkern_python

#endif
