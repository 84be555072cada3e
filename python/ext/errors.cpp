// errors.cpp: see errors.hpp.
#include "errors.hpp"

#include <cstring>
#include <new>

#include "numkern.hpp"
#include "numkern_checks.hpp"

namespace numkern_python {

PyObject *LibraryNotFoundError = nullptr;
PyObject *LinAlgError = nullptr;

void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error{};
}

std::string text_of(PyObject *o) {
    ref s(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    ref bytes(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    return {PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

PyObject *type_or_value_error() {
    static PyObject *const both = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
    if (both == nullptr) throw python_error{};
    return both;
}

void replace_error(PyObject *types, PyObject *type, const std::string &message) {
    if (!PyErr_ExceptionMatches(types)) throw python_error{};
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    const ref cause_type(t), cause(v), trace(tb);
    PyErr_SetString(type, message.c_str());
    if (cause) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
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

// The position of flat system k in the batch, axis by axis.
std::vector<std::size_t> place_of(const std::vector<npy_intp> &batch, std::size_t k) {
    std::vector<std::size_t> at(batch.size());
    for (std::size_t d = batch.size(); d-- > 0; k /= static_cast<std::size_t>(batch[d])) {
        at[d] = k % static_cast<std::size_t>(batch[d]);
    }
    return at;
}

// The position of flat system k in the batch, as numpy prints an index.
std::string system_index(const std::vector<npy_intp> &batch, std::size_t k) {
    const std::vector<std::size_t> at = place_of(batch, k);
    std::string s;
    for (std::size_t d = 0; d < at.size(); ++d) s += (d ? ", " : "") + std::to_string(at[d]);
    return at.size() == 1 ? s : "(" + s + ")";
}

// Raises type(message); for a system of a stack, the exception's `system`
// attribute is its index as a tuple (numkern.dask adds a block's offset to
// it), else None.
void raise_at(PyObject *type, const std::string &message, const std::vector<npy_intp> *batch,
              std::size_t k) {
    ref value(PyObject_CallFunction(type, "s", message.c_str()));
    if (!value) return;
    ref where;
    if (batch != nullptr) {
        const std::vector<std::size_t> at = place_of(*batch, k);
        where = ref(PyTuple_New(static_cast<Py_ssize_t>(at.size())));
        if (!where) return;
        for (std::size_t d = 0; d < at.size(); ++d) {
            PyObject *i = PyLong_FromSize_t(at[d]);
            if (i == nullptr) return;
            PyTuple_SET_ITEM(where.get(), static_cast<Py_ssize_t>(d), i);
        }
    } else {
        where = share(Py_None);
    }
    if (PyObject_SetAttrString(value.get(), "system", where.get()) < 0) return;
    PyErr_SetObject(type, value.get());
}

}  // namespace

void translate(std::exception_ptr error, const std::vector<npy_intp> *batch) {
    try {
        std::rethrow_exception(error);
    } catch (const python_error &) {
    } catch (const numkern::singular_error &e) {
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

}  // namespace numkern_python
