// args.cpp: errors, argument parsing and the values of scalar arguments.
#include "args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "numkern.hpp"
#include "numkern_batch.hpp"

namespace numkern_python {

// Null until assigned elsewhere. translate builds its exception from LinAlgError and workers_value
// reads workers_var, so both must be set before either function runs.
PyObject *LibraryNotFoundError = nullptr;
PyObject *LinAlgError = nullptr;
PyObject *workers_var = nullptr;

// Never returns. A python_error carries no text of its own: it means that Python's error indicator
// is already set, which is why translate leaves the indicator as it is when it catches one.
void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error{};
}

// Builds text for error messages, so it must not raise an error itself: when str() fails, as it
// can for an int with more digits than Python agrees to print, the error is cleared and "?" stands
// in, leaving the caller free to raise its own.
std::string text_of(PyObject *o) {
    ref s(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    // A str may hold lone surrogates, which strict UTF-8 refuses; backslashreplace writes them as
    // escapes instead of failing.
    ref bytes(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    return {PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// Built on the first call and kept for the life of the process; callers borrow it.
// PyErr_ExceptionMatches accepts a tuple and matches either member.
PyObject *type_or_value_error() {
    static PyObject *const both = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
    if (both == nullptr) throw python_error{};
    return both;
}

// Call only with a Python error set; it never returns. An error outside `types`, such as a
// KeyboardInterrupt raised inside the caller's __index__, goes on unchanged. One that matches
// becomes the cause of a new error of `type`, as with Python's "raise ... from".
void replace_error(PyObject *types, PyObject *type, const std::string &message) {
    if (!PyErr_ExceptionMatches(types)) throw python_error{};
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // The fetched value may not be an exception instance yet, and both the traceback and the cause
    // can be attached only to instances.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    // PyErr_Fetch handed over these three references; the refs release them on the way out,
    // including when the throw below unwinds.
    const ref cause_type(t), cause(v), trace(tb);
    PyErr_SetString(type, message.c_str());
    if (cause) {
        // PyErr_SetString leaves no instance to hold on to, so the new error is taken out,
        // normalized, given its cause and put back.
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // PyException_SetCause and PyException_SetContext each steal a reference, so each gets one
        // of its own while `cause` keeps the original.
        PyException_SetCause(v2, share(cause.get()).release());
        PyException_SetContext(v2, share(cause.get()).release());
        PyErr_Restore(t2, v2, tb2);
    }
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

namespace {

// Raises type(message); for a system of a stack, the exception's `system`
// attribute is its index as a tuple (numkern.dask adds a block's offset to
// it), else None.
void raise_at(PyObject *type, const std::string &message, const std::vector<npy_intp> *batch,
              std::size_t k) {
    // The instance is made before it is raised so that `system` can be set on it. Each early
    // return below leaves the error of the failed Python call pending, so the caller still finds
    // an exception set.
    ref value(PyObject_CallFunction(type, "s", message.c_str()));
    if (!value) return;
    ref where;
    if (batch != nullptr) {
        where = ref(PyTuple_New(static_cast<Py_ssize_t>(batch->size())));
        if (!where) return;
        // Splits k in row-major order, the last dimension varying fastest. For batch (2, 3) and k
        // = 5: 5 % 3 = 2 with 1 left over, then 1 % 2 = 1, giving (1, 2).
        for (std::size_t d = batch->size(); d-- > 0;) {
            const auto size = static_cast<std::size_t>((*batch)[d]);
            PyObject *i = PyLong_FromSize_t(k % size);
            if (i == nullptr) return;
            PyTuple_SET_ITEM(where.get(), static_cast<Py_ssize_t>(d), i);
            k /= size;
        }
    } else {
        where = share(Py_None);
    }
    if (PyObject_SetAttrString(value.get(), "system", where.get()) < 0) return;
    PyErr_SetObject(type, value.get());
}

}  // namespace

// Turns a C++ exception into the pending Python error. The first handler that matches wins, so the
// specific types must stay above std::exception, bad_alloc included, or they would end up as a
// RuntimeError.
void translate(std::exception_ptr error, const std::vector<npy_intp> *batch) {
    try {
        std::rethrow_exception(error);
    } catch (const python_error &) {
    } catch (const numkern::singular_error &e) {
        // An empty batch means a single system without batch dimensions: the message says "the
        // system" and the attribute is None, just as for a null batch.
        const bool stack = batch != nullptr && !batch->empty();
        const std::string which =
            stack ? "system " + system_index(*batch, e.system()) : std::string("the system");
        raise_at(LinAlgError, which + " " + e.detail(), stack ? batch : nullptr, e.system());
    } catch (const numkern::non_finite_error &e) {
        // In a stack the system is named even when it is the only one
        // (a block of numkern.dask's may hold one system of many).
        const bool stack = batch != nullptr && !batch->empty() &&
                           e.system() != numkern::non_finite_error::npos;
        const std::string where =
            (stack ? "system " + system_index(*batch, e.system()) + ", " : std::string()) +
            (e.element() == numkern::non_finite_error::npos
                 ? std::string("an element another thread has since changed")
                 : "element " + std::to_string(e.element()));
        raise_at(PyExc_ValueError,
                 e.argument() + ": holds a non-finite value (" + where +
                     "); pass check_finite=False to let it propagate",
                 stack ? batch : nullptr, e.system());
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

// The text form of the index raise_at stores: for batch (2, 3), k = 4 gives "(1, 1)", while a
// single dimension gives a bare number such as "4". No dimension may be 0, since k is divided by
// each.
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

int resolve_workers(PyObject *o) {
    // A bool is an int to Python and would pass as 0 or 1 thread, so it is refused by name.
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError,
             std::string("workers: must be an integer, got ") + Py_TYPE(o)->tp_name);
    }
    const ref index(PyNumber_Index(o));  // the caller's __index__ may raise anything
    if (!index) replace_error(type_or_value_error(), PyExc_TypeError, "workers: must be an integer");
    int overflow = 0;
    const long long w = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // On overflow w is -1, which would otherwise be read as "all CPUs".
    if (overflow != 0) {
        fail(PyExc_ValueError, "workers: " + text_of(index.get()) +
                                   " is not a number of threads (out of range)");
    }
    // Capped before the cast, so 5000000000 gives 1024 and not a truncated int.
    if (w > 0) return static_cast<int>(std::min<long long>(w, 1024));
    // Counting back: from the CPUs this process may run on. Only asked
    // here, as the kernel call that asks costs more than a small call.
    const auto cpus = static_cast<long long>(numkern::detail::usable_cpus());
    // With 8 CPUs, -1 gives 8, -8 gives 1 and -9 gives 0, which is refused. Zero needs its own
    // test because it would give 9. The sum cannot overflow, as w is not positive here.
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
    // Yields a new reference, which from_context holds until the value has been resolved.
    if (PyContextVar_Get(workers_var, nullptr, &value) < 0) throw python_error{};
    const ref from_context(value);
    return is_none(value) ? 1 : resolve_workers(value);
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
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        fail(PyExc_TypeError, std::string("stride: must be an integer, got ") + Py_TYPE(o)->tp_name);
    }
    int overflow = 0;
    ref index(PyNumber_Index(o));
    if (!index) replace_error(type_or_value_error(), PyExc_TypeError, "stride: must be an integer");
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // On overflow v is -1, which is within range, so the flag has to be tested as well. Negative
    // strides that fit are let through here.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        fail(PyExc_ValueError, "stride: " + text_of(index.get()) + " does not fit in 32 bits");
    }
    return v;
}

}  // namespace numkern_python
