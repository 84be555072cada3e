// numkern._numkern: the compiled Python layer over libnumkern.so.
//
// Calls go through the checked C++ layer of numkern.hpp and
// numkern_batch.hpp: every check of lengths, 32-bit limits, aliasing and
// delay indices is made there, and its exceptions become Python's here.
// What is Python's own stays in this extension: dtypes, dimensions,
// conversion of array-likes, broadcasting of stacked systems, the workers
// keyword and the GIL.
//
//   errors.*, gil.hpp                C++ errors into Python's; the GIL around a call
//   args.*, arrays.cpp               parsing, the resolvers, conversions
//   stacks.*                         the stack description every solve binds through
//   library.cpp                      the Library type
//   prepared.cpp                     PreparedCall, over a variant of plans
//   solve.cpp, delay.cpp, g.cpp      one binding per kernel, with its docstrings
//   checks.cpp                       the module's private functions
//   factor.cpp                       the factor's steps (numkern/_factor.py)
//   kernels.def                      one row per kernel; this file's tables
#define NUMKERN_PYTHON_IMPORTS_ARRAY
#include "args.hpp"

#include "dispatch.hpp"
#include "library.hpp"
#include "prepared.hpp"

namespace numkern_python {
namespace {

#define NK_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The methods' names, for the calls handed to numkern.dask.
namespace names {
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) \
    constexpr char name[] = #name;                           \
    constexpr char prepare[] = #prepare;
#include "kernels.def"
}  // namespace names

// Every method first looks for a Dask array among its arguments.
#define NK_METHOD(f, prepared, name) NK_FASTCALL((dispatching<bindings::f<prepared>, names::name>))

PyMethodDef library_methods[] = {
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning)                                 \
    {#name, NK_METHOD(name, false, name), METH_FASTCALL | METH_KEYWORDS, docs::name},        \
        {#prepare, NK_METHOD(name, true, prepare), METH_FASTCALL | METH_KEYWORDS, docs::prepare},
#include "kernels.def"
    {"__reduce__", library_reduce, METH_NOARGS,
     "Pickles the default library as the receiving process's own, any other by its path."},
    {nullptr, nullptr, 0, nullptr}};

PyObject *init() {
    import_array1(nullptr);

    PyTypeObject *library_type = make_library_type(library_methods);
    if (library_type == nullptr) return nullptr;
    PyTypeObject *prepared_type = make_prepared_type();
    if (prepared_type == nullptr) return nullptr;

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
    if (PyModule_AddFunctions(m, factor_methods) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(library_type);
    Py_INCREF(prepared_type);
    Py_INCREF(LibraryNotFoundError);
    Py_INCREF(workers_var);
    if (PyModule_AddObject(m, "Library", reinterpret_cast<PyObject *>(library_type)) < 0 ||
        PyModule_AddObject(m, "PreparedCall", reinterpret_cast<PyObject *>(prepared_type)) < 0 ||
        PyModule_AddObject(m, "LibraryNotFoundError", LibraryNotFoundError) < 0 ||
        PyModule_AddObject(m, "workers_var", workers_var) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace
}  // namespace numkern_python

PyMODINIT_FUNC PyInit__numkern(void) { return numkern_python::init(); }
