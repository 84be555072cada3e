// library.hpp: the Library type (one library file's kernels) and the
// bindings that are its methods, one file per kernel.
#ifndef NUMKERN_PYTHON_LIBRARY_HPP
#define NUMKERN_PYTHON_LIBRARY_HPP

#include "args.hpp"
#include "gil.hpp"
#include "numkern_batch.hpp"

namespace numkern_python {

struct library_object {
    PyObject_HEAD
    void *handle;
    PyObject *path;  // str, or nullptr until a lazy library is loaded
    PyObject *lazy_path;
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) fn_type name;
#include "kernels.def"
};

// The library behind a method's self, loaded now if it was made lazy.
library_object *loaded(PyObject *self);

// Library.__reduce__: how a library pickles (numkern._reduce_library).
PyObject *library_reduce(PyObject *self, PyObject *);

// The Library type, with these methods.
PyTypeObject *make_library_type(PyMethodDef *methods);

// The elements of work from which a kernel's calls release the GIL.
namespace release_gil {
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) \
    constexpr std::size_t name = tuning.release_gil;
#include "kernels.def"
}  // namespace release_gil

// Shape rules of the bindings that numkern.dask applies before it has the
// elements (checks.cpp exposes them to Python).
// solve_tridiagonal: solve_stack_shape, in stacks.hpp.
// delay_line: the buffer's stride, from its shape and the stride given
// (nullptr for none).
int64_t buffer_stride(int ndim, const npy_intp *dims, const int64_t *stride, npy_intp lines);
// delay_line: indices of any integer dtype (o, a 1-D array) refused where
// int32 cannot hold them, written to `to` (unless nullptr) as int32; a
// message names index i as [offset + i].
void narrow_indices(const char *name, PyObject *o, npy_intp offset, int32_t *to);

// The module's own functions, all private: checks.cpp's (the extension's
// checks, for set_workers, the factor and numkern.dask) and factor.cpp's
// (the factor's steps, behind numkern.TridiagonalFactor).
extern PyMethodDef module_methods[];
extern PyMethodDef factor_methods[];

// Their docstrings, each kernel's in its binding's file, in numpydoc sections;
// the first lines give the signature that help() and inspect.signature show.
namespace docs {
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) \
    extern const char *const name;                                 \
    extern const char *const prepare;
#include "kernels.def"
}  // namespace docs

// The methods of Library: each kernel's checked call (prepared = false) and
// prepared one (true), instantiated in its binding's file.
namespace bindings {
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) \
    template <bool prepared>                                   \
    PyObject *name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
#include "kernels.def"
}  // namespace bindings

}  // namespace numkern_python

#endif
