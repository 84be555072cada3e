// dispatch.cpp: a Dask array given to a Library method. Converting it to
// a numpy array would compute it on the spot and bring the whole result
// back to the caller, so a call that holds one goes to numkern.dask's twin
// instead and returns a lazy result, as numpy's own functions do for Dask
// arrays.
#include "dispatch.hpp"

#include <cstring>
#include <vector>

namespace numkern_python {

// A class named Array whose module is Dask's (dask.array.Array or one
// derived from it), found by names so that Dask need not be imported to ask.
bool is_dask_array(PyObject *o) {
    PyObject *mro = Py_TYPE(o)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (std::strcmp(base->tp_name, "Array") != 0 || base->tp_dict == nullptr) continue;
        PyObject *module = PyDict_GetItemString(base->tp_dict, "__module__");  // borrowed
        if (module == nullptr || !PyUnicode_Check(module)) continue;
        const char *text = PyUnicode_AsUTF8(module);
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        if (std::strncmp(text, "dask.", 5) == 0) return true;
    }
    return false;
}

PyObject *to_dask(const char *name, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) {
    const ref module(PyImport_ImportModule("numkern.dask"));
    if (!module) return nullptr;
    const ref route(PyObject_GetAttrString(module.get(), "_from_numpy_layer"));
    if (!route) return nullptr;
    const ref kernel(PyUnicode_FromString(name));
    if (!kernel) return nullptr;
    // _from_numpy_layer(library, name, /, *args, **kwargs): the call's own
    // arguments, keywords included, follow the library and the name.
    std::vector<PyObject *> all{self, kernel.get()};
    all.insert(all.end(), args, args + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
    return PyObject_Vectorcall(route.get(), all.data(), static_cast<size_t>(nargs) + 2, kwnames);
}

}  // namespace numkern_python
