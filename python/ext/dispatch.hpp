// dispatch.hpp: Library methods given a Dask array hand the call to
// numkern.dask (dispatch.cpp).
#ifndef NUMKERN_PYTHON_DISPATCH_HPP
#define NUMKERN_PYTHON_DISPATCH_HPP

#include "args.hpp"

namespace numkern_python {

// Whether o, an object of a class defined in Python, is a Dask array.
bool is_dask_array(PyObject *o);

// Whether any argument of a vectorcall is a Dask array. Numpy arrays,
// numbers and lists are of types built into C, which a flag tells apart
// from classes defined in Python; only those go on to compare names.
inline bool holds_dask_array(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    for (Py_ssize_t i = 0; i < total; ++i) {
        if (PyType_HasFeature(Py_TYPE(args[i]), Py_TPFLAGS_HEAPTYPE) &&
            is_dask_array(args[i])) [[unlikely]] {
            return true;
        }
    }
    return false;
}

// The call of method `name` of library `self` with these arguments, made
// by numkern.dask._from_numpy_layer.
PyObject *to_dask(const char *name, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames);

// A method that checks its arguments for Dask arrays before its binding.
template <PyObject *(*binding)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
          const char *name>
PyObject *dispatching(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    if (holds_dask_array(args, nargs, kwnames)) return to_dask(name, self, args, nargs, kwnames);
    return binding(self, args, nargs, kwnames);
}

}  // namespace numkern_python

#endif
