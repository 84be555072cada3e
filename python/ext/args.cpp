// args.cpp: argument parsing and the resolvers of scalar arguments.
#include "args.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numkern.hpp"
#include "numkern_batch.hpp"

namespace numkern_python {

PyObject *workers_var = nullptr;

// ------------------------------------------------------ argument parsing

void parse(const signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **slots) {
    const std::size_t count = sig.names.size();
    // A null slot means "not given", which is how repeated and missing arguments are recognized
    // below. The slots hold borrowed references, valid as long as the caller's args.
    for (std::size_t i = 0; i < count; ++i) slots[i] = nullptr;
    // Tested before the copy below, which would otherwise write past the slots.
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
            // Already filled by position or by an earlier keyword, as in f(a, a=1).
            if (slots[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.function, sig.names[found]);
                throw python_error{};
            }
            // In the vectorcall layout keyword values follow the positional ones, in the order of
            // kwnames.
            slots[found] = args[nargs + k];
        }
    }
    // Required arguments are the first sig.required names, whether they came by position or by
    // keyword.
    for (std::size_t i = 0; i < static_cast<std::size_t>(sig.required); ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                         sig.function, sig.names[i], static_cast<int>(i) + 1);
            throw python_error{};
        }
    }
}

// ---------------------------------------------------------- scalar values

namespace {

// o as a Python int, by operator.index's rule; a bool (Python's or numpy's)
// is refused, being no count or place.
ref integer_of(const char *name, PyObject *o) {
    if (PyBool_Check(o) || PyArray_IsScalar(o, Bool) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError, std::string(name) + ": must be an integer, got " + Py_TYPE(o)->tp_name);
    }
    ref index(PyNumber_Index(o));  // the caller's __index__ may raise anything
    if (!index) {
        replace_error(type_or_value_error(), PyExc_TypeError, std::string(name) + ": must be an integer");
    }
    return index;
}

}  // namespace

int resolve_workers(PyObject *o) {
    const ref index = integer_of("workers", o);
    int overflow = 0;
    const long long w = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        fail(PyExc_ValueError, "workers: " + text_of(index.get()) +
                                   " is not a number of threads (out of range)");
    }
    if (w > 0) return static_cast<int>(std::min<long long>(w, 1024));
    // Counting back: from the CPUs this process may run on. Only asked
    // here, as the kernel call that asks costs more than a small call.
    const auto cpus = static_cast<long long>(numkern::detail::usable_cpus());
    const long long count = cpus + 1 + w;
    if (w == 0 || count <= 0) {
        fail(PyExc_ValueError, "workers: " + std::to_string(w) +
                                   " is not a number of threads (1 or more, or -1 ... -" +
                                   std::to_string(cpus) + " to count back from the " +
                                   std::to_string(cpus) + " CPUs)");
    }
    return static_cast<int>(std::min<long long>(count, 1024));
}

void axis_error(const std::string &message) {
    // numpy's own exception for an axis out of range (a ValueError and an
    // IndexError), where this numpy has it.
    PyObject *type = PyExc_ValueError;
    ref module(PyImport_ImportModule("numpy"));
    ref found(module ? PyObject_GetAttrString(module.get(), "AxisError") : nullptr);
    if (found && PyType_Check(found.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(found.get()),
                         reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
        type = found.get();
    }
    PyErr_Clear();
    fail(type, message);
}

int resolve_axis(PyObject *o) {
    if (o == nullptr) return -1;
    const ref index = integer_of("axis", o);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || v < -1024 || v > 1024) axis_error("axis: " + text_of(index.get()) + " is out of range");
    return static_cast<int>(v);
}

int workers_value(PyObject *o) {
    if (!is_none(o)) return resolve_workers(o);
    PyObject *value = nullptr;
    // Yields a new reference, which from_context holds until the value has been resolved.
    if (PyContextVar_Get(workers_var, nullptr, &value) < 0) throw python_error{};
    const ref from_context(value);
    return is_none(value) ? 1 : resolve_workers(value);
}

std::vector<npy_intp> sizes_of(const char *name, PyObject *o) {
    const std::string message = std::string(name) + ": must be a sequence of integers";
    ref seq(PySequence_Fast(o, message.c_str()));
    if (!seq) throw python_error{};
    std::vector<npy_intp> sizes;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        const Py_ssize_t d = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(seq.get(), i),
                                                PyExc_OverflowError);
        if (d == -1 && PyErr_Occurred()) throw python_error{};
        sizes.push_back(d);
    }
    return sizes;
}

PyObject *tuple_of(const std::vector<npy_intp> &sizes) {
    ref t(PyTuple_New(static_cast<Py_ssize_t>(sizes.size())));
    if (!t) throw python_error{};
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        PyObject *size = PyLong_FromSsize_t(sizes[d]);
        if (size == nullptr) throw python_error{};
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), size);
    }
    return t.release();
}

bool bool_value(const char *name, PyObject *o, bool default_value) {
    if (is_none(o)) return default_value;
    const int v = PyObject_IsTrue(o);
    if (v < 0) {
        // An array of several elements has no truth value (ValueError).
        replace_error(type_or_value_error(), PyExc_TypeError, std::string(name) + ": must be true or false");
    }
    return v != 0;
}

namespace {

// The scalar's bytes are copied into v in the scalar's own C type, so o must be a long double
// scalar; the caller tests that first.
long double long_double_of(PyObject *o) {
    npy_longdouble v = 0;
    PyArray_ScalarAsCtype(o, &v);
    return static_cast<long double>(v);
}

}  // namespace

double scalar_value(const char *name, PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // A timedelta64 is an integer to numpy, but a duration, not a number.
    const bool real_number = !PyBool_Check(o) && !PyArray_IsScalar(o, Bool) &&
                             !PyComplex_Check(o) && !PyArray_IsScalar(o, ComplexFloating) &&
                             !PyArray_IsScalar(o, Timedelta) && !PyArray_IsScalar(o, Datetime) &&
                             (PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Number));
    // Having __float__ is not enough: a Decimal, or an array with a single element, is refused
    // too.
    if (!real_number) {
        fail(PyExc_TypeError,
             std::string(name) + ": must be a real number, got " + Py_TYPE(o)->tp_name);
    }
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so only the error indicator tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) {
        // An int such as 10**400 ends here and stays an OverflowError, now naming the argument.
        // replace_error does not return, so the call below sees only other errors.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            replace_error(PyExc_OverflowError, PyExc_OverflowError,
                          std::string(name) + ": too large to convert to a double");
        }
        replace_error(type_or_value_error(), PyExc_TypeError,
                      std::string(name) + ": must be a real number");
    }
    // A long double beyond the doubles' range would become an infinity.
    if (std::isinf(v) && PyArray_IsScalar(o, LongDouble) && !std::isinf(long_double_of(o))) {
        fail(PyExc_OverflowError, std::string(name) + ": " + text_of(o) +
                                      " is too large to convert to a double");
    }
    return v;
}

int64_t stride_value(PyObject *o) {
    const ref index = integer_of("stride", o);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        fail(PyExc_ValueError, "stride: " + text_of(index.get()) + " does not fit in 32 bits");
    }
    return v;
}

}  // namespace numkern_python
