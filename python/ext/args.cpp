// args.cpp: errors, argument parsing and the values of scalar arguments.
#include "args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "numkern.hpp"
#include "numkern_batch.hpp"

namespace numkern_python {

PyObject *LibraryNotFoundError = nullptr;
PyObject *LinAlgError = nullptr;
PyObject *workers_var = nullptr;

void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error{};
}

namespace {

// Python's name for an argument: the C++ layer calls the outputs x and g.
std::string python_name(const char *function, const std::string &argument) {
    if ((argument == "x" && std::strcmp(function, "solve_tridiagonal") == 0) ||
        (argument == "g" && std::strcmp(function, "calculate_g") == 0)) {
        return "out";
    }
    return argument;
}

}  // namespace

void translate(std::exception_ptr error, const std::vector<npy_intp> *batch) {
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

// ------------------------------------------------------ argument parsing

void parse(const signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **slots) {
    const std::size_t count = sig.names.size();
    for (std::size_t i = 0; i < count; ++i) slots[i] = nullptr;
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
            std::size_t found = count;
            for (std::size_t i = 0; i < count && found == count; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) found = i;
            }
            if (found == count) {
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
    for (std::size_t i = 0; i < static_cast<std::size_t>(sig.required); ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                         sig.function, sig.names[i], static_cast<int>(i) + 1);
            throw python_error{};
        }
    }
}

// ---------------------------------------------------------- scalar values

int resolve_workers(PyObject *o) {
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError,
             std::string("workers: must be an integer, got ") + Py_TYPE(o)->tp_name);
    }
    const long long w = PyLong_AsLongLong(o);
    if (w == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_ValueError, "workers: out of range");
    }
    if (w > 0) return static_cast<int>(std::min<long long>(w, 1024));
    // Asked only here: sysconf reads the CPUs online from /sys, some
    // microseconds that a call with a count of its own should not pay.
    const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const long long count = cpus + 1 + w;
    if (w == 0 || count <= 0) {
        fail(PyExc_ValueError, "workers: " + std::to_string(w) +
                                   " is not a number of threads (1 or more, or -1 ... -" +
                                   std::to_string(cpus) + " to count back from the " +
                                   std::to_string(cpus) + " CPUs)");
    }
    return static_cast<int>(std::min<long long>(count, 1024));
}

int workers_value(PyObject *o) {
    if (!is_none(o)) return resolve_workers(o);
    PyObject *value = nullptr;
    if (PyContextVar_Get(workers_var, nullptr, &value) < 0) throw python_error{};
    const ref from_context(value);
    return is_none(value) ? 1 : resolve_workers(value);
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

}  // namespace numkern_python
