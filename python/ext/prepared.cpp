// prepared.cpp: the PreparedCall type, one object over a variant of plans.
#include "prepared.hpp"
#include "gil.hpp"

#include <cstddef>
#include <memory>
#include <structmember.h>
#include <type_traits>

namespace numkern_python {

namespace {

// Set by make_prepared_type during module initialisation, which has to come before the first
// prepared_call, since that allocates from it.
PyTypeObject *PreparedType = nullptr;

// Owns its plan and holds a strong reference to both keep and out, so the addresses in the plan
// stay valid for as long as the object lives.
struct prepared_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    any_plan *plan;  // on the heap: the object stays a plain C layout
    bool release;
    PyObject *keep;  // the arrays behind the plan's addresses
    PyObject *out;
};

// calculate_g's plan takes s on every run; the others take nothing.
template <class Plan>
constexpr bool runs_with_s = std::is_same_v<Plan, numkern::g_plan>;

// Runs the plan the variant holds. The argument rule is chosen at compile time from the plan's
// type, and each branch returns false with a Python exception set when it fails.
PyObject *prepared_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const bool ok = std::visit(
        [&](const auto &plan) {
            if constexpr (runs_with_s<std::decay_t<decltype(plan)>>) {
                // Keyword values follow the positional ones in args, so args[0] is s either way:
                // run(2.0) counts 1 + 0 and run(s=2.0) counts 0 + 1. run(2.0, s=3.0) counts 2 and
                // is refused.
                if (nargs + nkw != 1 || (nkw == 1 && PyUnicode_CompareWithASCIIString(
                                                         PyTuple_GET_ITEM(kwnames, 0), "s") != 0)) {
                    PyErr_SetString(PyExc_TypeError, "run(s) takes exactly one argument, s");
                    return false;
                }
                double s = 0.0;
                // The interpreter reaches this function through a C pointer, so python_error must
                // not escape it. The conversion also needs the GIL, hence its place before
                // run_call.
                try {
                    s = scalar_value("s", args[0]);
                } catch (const python_error &) {
                    return false;
                }
                return run_call(p->release, [&] { plan.run(s); });
            } else {
                if (nargs + nkw != 0) {
                    PyErr_SetString(PyExc_TypeError, "run() takes no arguments");
                    return false;
                }
                return run_call(p->release, [&] { plan.run(); });
            }
        },
        *p->plan);
    if (!ok) return nullptr;
    // Each run returns a new reference to the same array, so a result kept from one run is
    // overwritten by the next.
    Py_INCREF(p->out);
    return p->out;
}

// The type is read before the memory is freed and released last, because an instance of a heap
// type holds a reference to its type. The plan goes before the arrays it points into.
void prepared_dealloc(PyObject *self) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    PyTypeObject *type = Py_TYPE(self);
    delete p->plan;
    Py_XDECREF(p->keep);
    Py_XDECREF(p->out);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject *prepared_out(PyObject *self, void *) {
    auto *p = reinterpret_cast<prepared_object *>(self);
    Py_INCREF(p->out);
    return p->out;
}

PyGetSetDef prepared_getset[] = {
    {"out", prepared_out, nullptr, "The array every run writes (and returns).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A prepared call runs on the caller's own arrays, refilled in place; a
// copy in another process would hold copies of them that the caller's loop
// never refills, so it is refused rather than silently detached.
PyObject *prepared_reduce(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError,
                    "cannot pickle a numkern.PreparedCall: it runs on the caller's own arrays, "
                    "which a copy in another process would not share; send the arrays and "
                    "prepare the call there");
    return nullptr;
}

PyMethodDef prepared_methods[] = {
    {"__reduce__", prepared_reduce, METH_NOARGS,
     "Refused: a prepared call holds the caller's arrays."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Takes over plan and keep but only borrows out, for which it adds a reference of its own. An
// empty keep means the caller's tuple could not be made, and that Python error is passed on.
PyObject *prepared_call(any_plan plan, ref keep, PyObject *out, bool release_gil) {
    if (!keep) return nullptr;
    // The unique_ptr frees the plan if the allocation below fails; ownership moves to the object
    // only once it exists.
    auto owned = std::make_unique<any_plan>(std::move(plan));
    auto *p = PyObject_New(prepared_object, PreparedType);
    if (p == nullptr) return nullptr;
    // PyObject_New does not zero the fields after the header, so each one must be set here. A
    // field left out would hold garbage when prepared_dealloc or a run reads it.
    p->vectorcall = prepared_vectorcall;
    p->plan = owned.release();
    p->release = release_gil;
    p->keep = keep.release();
    Py_INCREF(out);
    p->out = out;
    return reinterpret_cast<PyObject *>(p);
}

PyTypeObject *make_prepared_type() {
    // Tells Python where in the object to find the vectorcall pointer; a type made from a spec
    // gives that offset through this specially named read-only member.
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET,
         static_cast<Py_ssize_t>(offsetof(prepared_object, vectorcall)), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    // PyVectorcall_Call sends ordinary tp_call calls to the same per-object function, so both
    // routes apply the same argument checks.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("A checked call, ready to run on the arrays it was made "
                                       "for, with no further checks.")},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_dealloc, reinterpret_cast<void *>(prepared_dealloc)},
        {Py_tp_getset, prepared_getset},
        {Py_tp_members, members},
        {Py_tp_methods, prepared_methods},
        {0, nullptr}};
    // Instantiation from Python is disallowed because it would bypass prepared_call, the one place
    // that gives an object its plan and arrays.
    static PyType_Spec spec = {"numkern.PreparedCall", sizeof(prepared_object), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    // On failure this stores and returns nullptr with the error set, and module initialisation
    // stops there.
    PreparedType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    return PreparedType;
}

}  // namespace numkern_python
