// library.cpp: the Library type. It loads a library file with dlopen
// (RTLD_LOCAL, so another library's symbols of the same names cannot take
// its place) and resolves the kernels' C functions by name.
#include "library.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace numkern_python {

namespace {

[[noreturn]] void not_found(const std::string &message) { fail(LibraryNotFoundError, message); }

// The address of `name` in the library, or not_found (closing the handle).
void *symbol(void *handle, const char *resolved, const char *name) {
    void *fn = dlsym(handle, name);
    if (fn == nullptr) {
        dlclose(handle);
        not_found(std::string("numkern: ") + resolved + " does not export " + name);
    }
    return fn;
}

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
    // The library counts as loaded once its handle is set, last.
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) \
    lib->name = reinterpret_cast<fn_type>(symbol(handle, resolved, #name));
#include "kernels.def"
    PyObject *p = PyUnicode_DecodeFSDefault(resolved);
    if (p == nullptr) {
        dlclose(handle);
        throw python_error{};
    }
    lib->path = p;
    lib->handle = handle;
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
    if (lazy) {
        // A relative path is taken from the current folder now: loaded
        // later, after a chdir, it would name another file.
        const ref given(fspath);
        ref os_path(PyImport_ImportModule("os.path"));
        fspath = os_path ? PyObject_CallMethod(os_path.get(), "abspath", "O", given.get()) : nullptr;
        if (fspath == nullptr) return nullptr;
    }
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

PyGetSetDef library_getset[] = {
    {"path", library_path, nullptr, "The absolute path of the loaded library file.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Pickling: numkern._reduce_library decides, from the library and the
// file it names (loaded or not yet), how another process gets the same
// kernels: the default library as the receiver's own default, any other by
// its absolute path.
PyObject *library_reduce(PyObject *self, PyObject *) {
    auto *lib = reinterpret_cast<library_object *>(self);
    const ref package(PyImport_ImportModule("numkern"));
    if (!package) return nullptr;
    const ref reduce(PyObject_GetAttrString(package.get(), "_reduce_library"));
    if (!reduce) return nullptr;
    PyObject *path = lib->path ? lib->path : lib->lazy_path;
    return PyObject_CallFunctionObjArgs(reduce.get(), self, path,
                                        lib->handle ? Py_True : Py_False, nullptr);
}

// The package's default library is made at import and loaded on its first
// call, so that importing numkern never fails and never loads anything.
library_object *loaded(PyObject *self) {
    auto *lib = reinterpret_cast<library_object *>(self);
    if (lib->handle == nullptr) load_into(lib, lib->lazy_path);
    return lib;
}

PyTypeObject *make_library_type(PyMethodDef *methods) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>(
                        "Library(path, *, lazy=False)\n--\n\n"
                        "The three kernels of one libnumkern.so file, loaded by its absolute path "
                        "(on first use when lazy).")},
        {Py_tp_new, reinterpret_cast<void *>(library_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(library_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(library_repr)},
        {Py_tp_methods, nullptr},
        {Py_tp_getset, library_getset},
        {0, nullptr}};
    slots[4].pfunc = methods;
    static PyType_Spec spec = {"numkern.Library", sizeof(library_object), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
}

}  // namespace numkern_python
